"""brenmar-recv --mcap: files that the ecosystem's readers (@mcap/core indexed
and streamed, with CRCs; @foxglove/rosmsg2-serialization) read whole, whose
messages are the CSV of the same run in SI units with every record once; a
file cut short still reads to its last chunk; the file rules and limits of
the other recordings hold. (--fetch and --from-nats: test_fetch.py and
test_nats.py.)"""
import json
import os
import signal
import socket
import subprocess
import time

from harness import mcap, receiver
from harness.camera_logs import FIXED_UUID, WALL_US, fixed_log
from harness.clients import http_exchange
from harness.pacing import send_paced
from harness.paths import recv_binary
from harness.receiver import LOOPBACK, Receiver
from harness.records import compact, precise

LOG_SOURCE = f"cam-9 log {FIXED_UUID}"
ANY_PORT = ["--address", LOOPBACK, "--port", "0", "--count", "1"]


def datagram(seq, camera=0):
    sec, usec = 500 + seq // 1000, (seq % 1000) * 1000
    return (precise(b"G", seq, sec, usec, seq % 997 - 498, 131 * camera, -7)
            + precise(b"A", seq, sec, usec + 500, 4096, seq % 4096 - 2048, -camera))


def compact_datagram(seq, camera=0):
    t = 1000.0 + seq / 1000
    return (compact(b"G", t, (seq % 997 - 498) / 131, camera, -7 / 131)
            + compact(b"A", t, 1.0, (seq % 4096 - 2048) / 4096, -camera / 4096))


class Cameras:
    """Cameras on loopback, each a socket of its own; a datagram is a
    gyroscope and an accelerometer record, 1 ms of sensor time."""

    def __init__(self, recv, cameras=2, make=datagram):
        self.recv = recv
        self.make = make
        self.socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(cameras)]
        for s in self.socks:
            s.bind((LOOPBACK, 0))
        self.sources = [f"{LOOPBACK}:{s.getsockname()[1]}" for s in self.socks]
        self.sent = [0] * cameras

    def send(self, count, rate=1000):
        """count datagrams of each camera, one after the other, at rate a second."""
        for camera, sock in enumerate(self.socks):
            first = self.sent[camera]
            self.sent[camera] += send_paced(sock, (LOOPBACK, self.recv.port),
                                            lambda i, c=camera: self.make(first + i, c),
                                            count, rate)

    def close(self):
        for s in self.socks:
            s.close()


def test_a_fixed_log_opened_into_mcap_is_its_csv_and_gcsv_in_si_units(tmp_path):
    log = tmp_path / "fixed.blog"
    log.write_bytes(fixed_log())
    run = receiver.run("--open", str(log), "--mcap", "run.mcap", "--csv", "run.csv", "--gcsv",
                       "run.gcsv", "--frame-id", "imu_link", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    [result] = mcap.read(tmp_path / "run.mcap")
    mcap.assert_whole(result)
    mcap.assert_matches_csv(result, tmp_path / "run.csv", tmp_path / "run.gcsv",
                            frame_id="imu_link")
    ix = result["indexed"]
    assert [c["topic"] for c in ix["channels"]] == [mcap.topic(LOG_SOURCE, w)
                                                    for w in ("imu", "gyro", "accel")]
    # The fixed log: 2000 gyroscope, 400 accelerometer records, 0.4 s of them
    # missing; its rows without the accelerometer say so.
    assert ix["statistics"]["per_channel"] == {"1": 2000, "2": 2000, "3": 400}
    imu = result["streamed"]["messages"][mcap.topic(LOG_SOURCE, "imu")]
    assert sum(1 for m in imu if m[13] == -1) == sum(
        1 for row in mcap.gcsv_rows(tmp_path / "run.gcsv") if len(row) == 4) > 0
    # log_time: the camera's wall clock when it wrote each block down.
    times = [int(m[0]) for ms in result["streamed"]["messages"].values() for m in ms]
    assert min(times) == WALL_US * 1000 and max(times) < (WALL_US + 3_000_000) * 1000
    assert ix["statistics"]["start"] == str(min(times))
    assert ix["statistics"]["end"] == str(max(times))
    # The schemas are the ROS 2 definitions with every type they use.
    imu_schema = next(s["data"] for s in ix["schemas"] if s["name"] == "sensor_msgs/msg/Imu")
    for used in ("std_msgs/Header", "builtin_interfaces/Time", "geometry_msgs/Quaternion",
                 "geometry_msgs/Vector3"):
        assert f"\nMSG: {used}\n" in imu_schema


def test_an_mcap_on_standard_output_is_all_there_is_on_it(tmp_path):
    log = tmp_path / "fixed.blog"
    log.write_bytes(fixed_log())
    run = subprocess.run([str(recv_binary()), "--open", str(log), "--mcap", "/dev/stdout",
                          "--csv", str(tmp_path / "run.csv"), "--json"],
                         capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    (tmp_path / "piped.mcap").write_bytes(run.stdout)
    [result] = mcap.read(tmp_path / "piped.mcap")
    mcap.assert_whole(result)
    mcap.assert_matches_csv(result, tmp_path / "run.csv")
    # The summary went to standard error instead.
    summary = json.loads(run.stderr.decode().strip().splitlines()[-1])
    assert summary["records"] == 2400


def test_a_live_run_of_two_cameras_in_one_file_and_a_file_each(tmp_path):
    args = ["--mcap", str(tmp_path / "all.mcap"), "--csv", str(tmp_path / "all.csv"),
            "--json", "--threads", "1"]
    with Receiver(*args) as recv, Receiver(
            "--mcap", str(tmp_path / "cam-{source}.mcap"),
            "--gcsv", str(tmp_path / "cam-{source}.gcsv"),
            "--csv", str(tmp_path / "cam-{source}.csv"), "--threads", "1") as each:
        started_ns = time.time_ns()
        cameras = [Cameras(recv), Cameras(each)]
        try:
            for c in cameras:
                c.send(1500, rate=2000)
            recv.stop()
            each.stop()
        finally:
            for c in cameras:
                c.close()
    [whole] = mcap.read(tmp_path / "all.mcap")
    mcap.assert_whole(whole)
    mcap.assert_matches_csv(whole, tmp_path / "all.csv")
    assert whole["indexed"]["statistics"]["messages"] == len(
        mcap.csv_records(tmp_path / "all.csv")) * 3 // 2
    # Live arrivals are UNIX times of this host.
    times = [int(m[0]) for ms in whole["streamed"]["messages"].values() for m in ms]
    assert started_ns - 10**9 < min(times) <= max(times) < time.time_ns()
    # More than a second of arrivals: more than one chunk.
    assert whole["indexed"]["chunks"] >= 2

    for source in cameras[1].sources:
        [one] = mcap.read(tmp_path / f"cam-{source}.mcap")
        mcap.assert_whole(one)
        mcap.assert_matches_csv(one, tmp_path / f"cam-{source}.csv",
                                tmp_path / f"cam-{source}.gcsv")


def test_compact_records_carry_their_reconstructed_times(tmp_path):
    with Receiver("--mcap", str(tmp_path / "c.mcap"), "--csv", str(tmp_path / "c.csv"),
                  "--gcsv", str(tmp_path / "c.gcsv"), "--threads", "1") as recv:
        cameras = Cameras(recv, 1, make=compact_datagram)
        try:
            cameras.send(1500, rate=2000)
        finally:
            cameras.close()
        recv.stop()
    [result] = mcap.read(tmp_path / "c.mcap")
    mcap.assert_whole(result)
    mcap.assert_matches_csv(result, tmp_path / "c.csv", tmp_path / "c.gcsv")
    assert len(mcap.csv_records(tmp_path / "c.csv")) == 3000


def test_a_recording_cut_by_a_crash_reads_to_its_last_chunk(tmp_path):
    path = tmp_path / "cut.mcap"
    recv = Receiver("--mcap", str(path), "--threads", "1")
    cameras = Cameras(recv, 1)
    try:
        cameras.send(3500)  # 3.5 s: three chunks closed by their span
        recv.send_signal(signal.SIGKILL)
        recv.wait()
    finally:
        cameras.close()
        recv.close()
    [cut] = mcap.read(path)
    assert "indexed_error" in cut  # no summary, no footer
    st = cut["streamed"]
    assert st["error"] is None and not st["done"] and not st["footer"]
    gyro = st["messages"][mcap.topic(cameras.sources[0], "gyro")]
    accel = st["messages"][mcap.topic(cameras.sources[0], "accel")]
    assert len(gyro) >= 2000 and len(accel) >= 2000
    # Every one sent, once, in order: the first seconds of the run.
    for seq, m in enumerate(gyro):
        assert (m[3], m[4]) == (500 + seq // 1000, (seq % 1000) * 1000000)
        assert mcap.close(m[6], (seq % 997 - 498) / 131 * mcap.RAD_PER_DEG, 1e-6)

    # A whole file cut anywhere: what a reader gets is what came before.
    log = tmp_path / "fixed.blog"
    log.write_bytes(fixed_log())
    run = receiver.run("--open", str(log), "--mcap", "whole.mcap", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    data = (tmp_path / "whole.mcap").read_bytes()
    [whole] = mcap.read(tmp_path / "whole.mcap")
    full = whole["streamed"]["messages"]
    cuts = [len(data) * k // 7 for k in range(1, 7)] + [len(data) - 1]
    for n, at in enumerate(cuts):
        (tmp_path / f"cut-{n}.mcap").write_bytes(data[:at])
    got = mcap.read(*(tmp_path / f"cut-{n}.mcap" for n in range(len(cuts))))
    counts = []
    for at, result in zip(cuts, got):
        st = result["streamed"]
        assert st["error"] is None and not st["done"], (at, st["error"])
        for name, messages in st["messages"].items():
            assert messages == full[name][:len(messages)], (at, name)
        counts.append(sum(len(m) for m in st["messages"].values()))
    assert counts == sorted(counts) and counts[0] < counts[-1] == whole["indexed"]["statistics"][
        "messages"]


def test_the_file_rules_and_limits_of_the_other_recordings_hold(tmp_path):
    # A name that exists is not written over: bad usage, the file as it was.
    taken = tmp_path / "taken.mcap"
    taken.write_text("keep\n")
    run = receiver.run("--mcap", str(taken), *ANY_PORT)
    assert run.returncode == 2 and "exists" in run.stderr, run.stderr
    assert taken.read_text() == "keep\n"
    # Nor a symbolic link to elsewhere.
    (tmp_path / "link.mcap").symlink_to(tmp_path / "elsewhere.mcap")
    run = receiver.run("--mcap", str(tmp_path / "link.mcap"), *ANY_PORT)
    assert run.returncode == 2 and not (tmp_path / "elsewhere.mcap").exists(), run.stderr
    # The free-space floor: refused before a byte is written.
    run = receiver.run("--mcap", str(tmp_path / "floor.mcap"), "--record-min-free", "100T",
                       *ANY_PORT)
    assert run.returncode == 1 and "less than the floor" in run.stderr, run.stderr
    assert not (tmp_path / "floor.mcap").exists()
    for bad, said in ((["--mcap", ""], "--mcap needs a file name"),
                      (["--frame-id", "a b"], "--frame-id must be"),
                      (["--record-formats", "csv,png"], "'png' is no format"),
                      (["--record-formats", ","], "at least one format")):
        run = receiver.run(*bad, *ANY_PORT)
        assert run.returncode == 2 and said in run.stderr, (bad, run.stderr)

    # The size cap: the recording ends on a whole chunk, the receiver goes on.
    capped = tmp_path / "capped.mcap"
    with Receiver("--mcap", str(capped), "--record-max-bytes", "1M", "--record-min-free", "0",
                  "--threads", "1") as recv:
        cameras = Cameras(recv, 1)
        try:
            while "the recording ended" not in recv.stderr:
                cameras.send(2000, rate=4000)
        finally:
            cameras.close()
        assert "size cap of 1.0 MiB" in recv.stderr
        size = capped.stat().st_size
        cameras = Cameras(recv, 1)
        try:
            cameras.send(1000, rate=4000)
        finally:
            cameras.close()
        recv.stop()
    assert 0 < size <= 1 << 20 and capped.stat().st_size == size
    [result] = mcap.read(capped)
    st = result["streamed"]
    assert st["error"] is None and st["messages"], st["error"]


def test_the_page_records_mcap_when_told_to(tmp_path):
    record_dir = tmp_path / "rec"
    record_dir.mkdir()
    with Receiver("--web", "127.0.0.1:0", "--record-dir", str(record_dir), "--record-formats",
                  "csv,mcap", "--threads", "1") as recv:

        def page(body):
            status, _, reply = http_exchange(
                LOOPBACK, recv.web_port, "/record", method="POST", body=body,
                headers={"Origin": f"http://{LOOPBACK}:{recv.web_port}",
                         "Content-Type": "application/x-www-form-urlencoded"})
            return status, json.loads(reply)

        status, state = page("action=start")
        assert status == 200 and state["active"], state
        assert state["gcsv"] is None and state["mcap"].endswith(".mcap"), state
        cameras = Cameras(recv, 1)
        try:
            cameras.send(800)
        finally:
            cameras.close()
        status, state = page("action=stop")
        assert status == 200 and not state["active"], state
        # Offered for download as the bytes they are.
        name = os.path.basename(state["mcap"])
        status, headers, body = http_exchange(
            LOOPBACK, recv.web_port, f"/recordings/{name}",
            headers={"Origin": f"http://{LOOPBACK}:{recv.web_port}"})
        assert status == 200 and headers["Content-Type"] == "application/octet-stream", status
        assert body == open(state["mcap"], "rb").read()
        recv.stop()
    assert sorted(p.suffix for p in record_dir.iterdir()) == [".csv", ".mcap"]
    [result] = mcap.read(state["mcap"])
    mcap.assert_whole(result)
    mcap.assert_matches_csv(result, state["csv"])
