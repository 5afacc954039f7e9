"""Recording on the camera, end to end: the daemon on the simulated camera
records to a disk folder of its storage root, logs.cgi lists, serves and
deletes the logs, and brenmar-recv reads them back."""
import csv
import json
import time

import pytest

from harness import receiver
from harness.clients import HTTP_PORT
from harness.processes import wait_until

LOGS = "/local/brenmar/logs.cgi"
RATES = "gyro_enabled=1&gyro_rate_div=0&accel_enabled=1&accel_rate_div=0"
FAST = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "4000"}
SO_RCVBUFFORCE = 33  # Linux; Python's socket module does not name it
# Kept short for CI's wall time; the figures hold for longer runs alike.
RECORD_ONLY_SECONDS = 10


def recording_camera(make_camera, tmp_path, disk="sd0", make_disk=True, env=None, **kwargs):
    root = tmp_path / "storage"
    root.mkdir(exist_ok=True)
    if make_disk:
        (root / disk).mkdir()
    stats = tmp_path / "camsim-stats.json"
    cam = make_camera(env={"CAMSIM_STORAGE_ROOT": str(root), "CAMSIM_STATS": str(stats), **FAST,
                           **(env or {})}, **kwargs)
    cam.root, cam.disk_dir, cam.stats = root, root / disk, stats
    return cam


def logs(cam, query=None):
    status, body = cam.http.request(query, path=LOGS)
    return status, body


def log_list(cam, query=None):
    status, body = logs(cam, query)
    assert status == 200, body
    return json.loads(body)["logs"]


def delivered(cam):
    streams = json.loads(cam.stats.read_text())["streams"]
    return streams["gyro_raw"]["delivered"], streams["accel_raw"]["delivered"]


def download(cam, tmp_path, uuid):
    status, body = logs(cam, f"cmd=download&uuid={uuid}")
    assert status == 200, body
    path = tmp_path / f"{uuid}.blog"
    path.write_bytes(body)
    return path


def csv_rows(path):
    rows = {"gyro": [], "accel": []}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            rows[row["sensor"]].append(row)
    return rows


def open_log(path, tmp_path):
    """brenmar-recv --open: (exit status, summary, CSV rows by sensor, stderr)."""
    # A recording never overwrites a file: each run gets a CSV of its own.
    runs = len(list(tmp_path.glob(path.stem + "-*.csv")))
    csv_path = tmp_path / f"{path.stem}-{runs}.csv"
    run = receiver.run("--open", str(path), "--json", "--csv", str(csv_path), timeout=120)
    rows = csv_rows(csv_path) if csv_path.exists() else None
    summary = json.loads(run.stdout) if run.stdout.strip() else None
    return run.returncode, summary, rows, run.stderr


def fetch(cam, *args):
    """brenmar-recv --fetch from the receiver's side of the link."""
    url = f"http://{cam.host.CAMERA_IP}:{HTTP_PORT}{LOGS}"
    return cam.host.on_receiver(receiver.run, "--fetch", url, *args, timeout=120)


def test_record_only_keeps_every_record_the_camera_delivered(make_camera, tmp_path):
    cam = recording_camera(make_camera, tmp_path)
    assert cam.http.request(f"{RATES}&cmd=start&disk_id=sd0") == (200, b"")
    time.sleep(RECORD_ONLY_SECONDS)
    assert cam.http.request("cmd=stop") == (200, b"")
    gyro, accel = delivered(cam)
    assert gyro > RECORD_ONLY_SECONDS * 8000 * 0.9, gyro
    assert accel > RECORD_ONLY_SECONDS * 4000 * 0.9, accel
    [entry] = log_list(cam)
    assert entry["state"] == "whole" and entry["disk"] == "sd0"
    assert (entry["gyro_records"], entry["accel_records"], entry["dropped"]) == (gyro, accel, 0)
    out = tmp_path / "fetched"
    out.mkdir()
    run = fetch(cam, "--all", "--out", str(out))
    assert run.returncode == 0, run.stderr
    assert "whole" in run.stderr
    uuid = entry["uuid"]
    assert (out / f"{uuid}.blog").read_bytes() == download(cam, tmp_path, uuid).read_bytes()
    rows = csv_rows(out / f"{uuid}.csv")
    summary = json.loads((out / f"{uuid}.json").read_text())
    assert (out / f"{uuid}.gcsv").read_text().startswith("GYROFLOW IMU LOG")
    for name, count, period_us in (("gyro", gyro, 125), ("accel", accel, 250)):
        seqs = [int(r["seq"]) for r in rows[name]]
        assert seqs == list(range(count)), name
        # The driver's own times, to the microsecond: one period apart, or
        # whole periods where the camera's FIFO overran.
        us = [round(float(r["t"]) * 1e6) for r in rows[name]]
        steps = {b - a for a, b in zip(us, us[1:])}
        assert all(s > 0 and s % period_us == 0 for s in steps), (name, sorted(steps)[:5])
        figures = summary["sensors"][name]
        assert figures["count"] == count and figures["precise"] == count
        assert figures["lost"] == 0 and figures["reordered"] == 0 and figures["duplicated"] == 0

    run = fetch(cam, "--uuid", "00000000-0000-4000-8000-000000000000", "--out", str(out))
    assert run.returncode == 1 and "Error: 2000 Log not found" in run.stderr


class StreamCounter:
    """Counts the records of the datagrams that reach the receiver socket, on a thread."""

    def __init__(self, cam):
        import threading
        import socket
        self.sock = cam.receiver
        # Room for seconds of datagrams: this thread shares the test's interpreter.
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 * 1024 * 1024)
        self.sock.settimeout(0.2)
        self.records = {"G": 0, "A": 0}
        self.arrivals = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        import socket
        while not self._stop:
            try:
                data = self.sock.recv(2048)
            except socket.timeout:
                continue
            self.arrivals.append(time.monotonic())
            for offset in range(0, len(data), 17):
                self.records[chr(data[offset])] += 1

    def stop(self):
        time.sleep(0.5)  # what is still on its way
        self._stop = True
        self._thread.join()
        return self.records["G"], self.records["A"]

    def longest_silence(self):
        return max(b - a for a, b in zip(self.arrivals, self.arrivals[1:]))


def record_and_stream(cam, seconds, faults_after_start=None):
    counter = StreamCounter(cam)
    query = f"{RATES}&cmd=start&disk_id=sd0&target_ip={cam.host.RECEIVER_IP}"
    assert cam.http.request(query) == (200, b"")
    if faults_after_start:
        faults_after_start()
    time.sleep(seconds)
    assert cam.http.request("cmd=stop") == (200, b"")
    return counter.stop(), counter


def link(cam, state):
    cam.host.run_camera(["ip", "link", "set", f"bmc{cam.host.suffix}", state], check=True)


def test_a_cut_link_leaves_a_gap_in_the_stream_and_none_in_the_log(make_camera, tmp_path):
    cam = recording_camera(make_camera, tmp_path)

    def cut():
        time.sleep(1)
        link(cam, "down")
        time.sleep(CUT_SECONDS)
        link(cam, "up")

    (streamed_gyro, streamed_accel), counter = record_and_stream(cam, 1, cut)
    gyro, accel = delivered(cam)
    assert counter.longest_silence() >= CUT_SECONDS * 0.9
    assert streamed_gyro < gyro - CUT_SECONDS * 8000 * 0.9
    [entry] = log_list(cam)
    assert (entry["gyro_records"], entry["accel_records"], entry["dropped"]) == (gyro, accel, 0)
    # The camera kept reading through the cut. Held back with the sends, the
    # reads would let its FIFO overrun for most of the cut (a slow build
    # overruns a little all the same).
    overruns = json.loads(cam.stats.read_text())["streams"]["gyro_raw"]["overruns"]
    assert overruns < CUT_SECONDS * 8000 * 0.25, overruns
    assert "Wait a while and try again" in cam.output()


CUT_SECONDS = 10


def test_a_killed_recording_reads_back_cut_and_a_damaged_block_is_found(
        make_camera, start_daemon, tmp_path):
    import signal
    cam = recording_camera(make_camera, tmp_path, receiver=False)
    assert cam.http.request(f"{RATES}&cmd=start&disk_id=sd0&write_interval_seconds=1") == (200, b"")
    time.sleep(2.5)
    cam.daemon.proc.send_signal(signal.SIGKILL)
    cam.daemon.proc.wait(10)
    cam = recording_camera(make_camera, tmp_path, make_disk=False, receiver=False)
    [entry] = log_list(cam)
    assert entry["state"] == "cut" and entry["damaged_blocks"] == 0
    assert entry["gyro_records"] > 8000, entry
    path = download(cam, tmp_path, entry["uuid"])
    status, summary, rows, err = open_log(path, tmp_path)
    assert status == 0, err
    assert "cut" in err
    assert [int(r["seq"]) for r in rows["gyro"]] == list(range(entry["gyro_records"]))

    # One changed byte in the middle of the file on the disk: that block only is lost.
    [entry_file] = (cam.disk_dir / "brenmar-logs" / entry["uuid"]).iterdir()
    data = bytearray(entry_file.read_bytes())
    data[len(data) // 2] ^= 0x01
    entry_file.write_bytes(bytes(data))
    [damaged] = log_list(cam)
    assert damaged["damaged_blocks"] == 1
    assert cam.output().count("2002 Log format is corrupt") == 1
    assert log_list(cam) == [damaged]  # read once: the file did not change since
    lost = (entry["gyro_records"] + entry["accel_records"]
            - damaged["gyro_records"] - damaged["accel_records"])
    assert 1 <= lost <= 256
    status, summary, rows, err = open_log(download(cam, tmp_path, entry["uuid"]), tmp_path)
    assert status == 1
    assert "2002 Log format is corrupt" in err
    assert len(rows["gyro"]) + len(rows["accel"]) == entry["gyro_records"] + entry["accel_records"] - lost
    assert summary["sensors"]["gyro"]["lost"] + summary["sensors"]["accel"]["lost"] == lost


def test_disk_limit_stops_the_recording_or_rotates_the_oldest_log(make_camera, tmp_path):
    cam = recording_camera(make_camera, tmp_path)
    limit = "storage_limit_mb=1"
    assert cam.http.request(f"{RATES}&{limit}&cmd=start&disk_id=sd0") == (200, b"")
    assert wait_until(lambda: "4001 The maximum storage size was reached" in cam.output(), 30), \
        cam.output()
    assert cam.http.request("cmd=stop") == (200, b"")
    [first] = log_list(cam)
    assert first["state"] == "whole" and first["bytes"] <= 1024 * 1024
    assert cam.output().count("4001") == 1

    # With rotation the first log makes room for the second.
    assert cam.http.request(f"{RATES}&{limit}&storage_rotate=1&cmd=start&disk_id=sd0") == (200, b"")
    assert wait_until(lambda: "deleting the oldest log" in cam.output(), 30), cam.output()
    assert cam.http.request("cmd=stop") == (200, b"")
    [second] = log_list(cam)
    assert second["uuid"] != first["uuid"] and second["state"] == "whole"
    assert cam.output().count("4001") == 1


def test_a_full_disk_ends_the_recording_with_a_file_error(make_camera, tmp_path):
    disk = tmp_path / "storage" / "sd0"
    # A small tmpfs on the disk folder, in a mount namespace of the daemon's own.
    mount = ["unshare", "-m", "--propagation", "private", "sh", "-c",
             f"mount -t tmpfs -o size=256k tmpfs {disk} && exec \"$@\"", "sh"]
    cam = recording_camera(make_camera, tmp_path, prefix=mount)
    assert cam.http.request(f"{RATES}&cmd=start&disk_id=sd0") == (200, b"")
    assert wait_until(lambda: "5000 File IO error" in cam.output(), 30), cam.output()
    assert "No space left on device" in cam.output()
    assert cam.http.request("cmd=stop") == (200, b"")
    assert cam.daemon.proc.poll() is None
    [entry] = log_list(cam)
    assert entry["state"] == "cut" and entry["damaged_blocks"] == 0 and entry["gyro_records"] > 0


# A slow disk falls behind by about 4500 records a second at these rates: the
# ring (16384 records) overflows after some 4 s.
@pytest.mark.parametrize("fault,seconds", [("disk-gone", 2), ("disk-slow", 6)])
def test_disk_faults_leave_the_stream_alone(make_camera, tmp_path, fault, seconds):
    cam = recording_camera(make_camera, tmp_path, faults=fault)
    (streamed_gyro, streamed_accel), _ = record_and_stream(cam, seconds)
    gyro, accel = delivered(cam)
    assert (streamed_gyro, streamed_accel) == (gyro, accel), cam.output()[-3000:]
    [entry] = log_list(cam)
    recorded = entry["gyro_records"] + entry["accel_records"]
    if fault == "disk-gone":
        assert "5000 File IO error" in cam.output() and "Input/output error" in cam.output()
        assert entry["state"] == "cut" and 0 < recorded < gyro + accel
    else:
        # The ring overflows behind a disk that takes 200 ms a write: the
        # recording drops records, and says how many.
        assert entry["state"] == "whole" and entry["dropped"] > 0
        assert recorded + entry["dropped"] == gyro + accel
        # The statistics on the bus say the same.
        (counts,) = cam.dbus.call("GetAll", "s", "com.orvane.brenmar.Statistics",
                                  interface="org.freedesktop.DBus.Properties")
        assert (counts["RecordedRecords"], counts["RecordingDrops"]) == (recorded, entry["dropped"])


def test_a_disk_that_appears_late_is_recorded_to_within_the_wait_interval(make_camera, tmp_path):
    cam = recording_camera(make_camera, tmp_path, make_disk=False)
    assert cam.http.request(f"{RATES}&wait_interval_seconds=1&cmd=start&disk_id=sd0") == (200, b"")
    assert wait_until(lambda: "4000 Disk is not available" in cam.output(), 10), cam.output()
    time.sleep(2.5)
    assert cam.output().count("4000") == 1  # once per outage, not once per try
    cam.disk_dir.mkdir()
    appeared = time.monotonic()
    assert wait_until(lambda: "recording to" in cam.output(), 5)
    assert time.monotonic() - appeared < 1.5
    time.sleep(1)
    assert cam.http.request("cmd=stop") == (200, b"")
    gyro, accel = delivered(cam)
    [entry] = log_list(cam)
    assert entry["state"] == "whole" and entry["gyro_records"] > 8000
    # What came before the disk is counted as dropped, not lost without a word.
    assert entry["gyro_records"] + entry["accel_records"] + entry["dropped"] == gyro + accel


def error(code, text):
    return 400, f"Error: {code} {text}".encode()


def test_logs_endpoint_replies(make_camera, tmp_path):
    cam = recording_camera(make_camera, tmp_path, receiver=False)
    assert cam.http.request(f"{RATES}&cmd=start&disk_id=sd0") == (200, b"")
    time.sleep(0.5)
    assert cam.http.request("cmd=stop") == (200, b"")
    [done] = log_list(cam)
    assert cam.http.request(f"{RATES}&cmd=start&disk_id=sd0") == (200, b"")
    assert wait_until(lambda: len(log_list(cam)) == 2, 5)
    recording = next(log for log in log_list(cam) if log["uuid"] != done["uuid"])
    assert recording["state"] == "recording"
    today = done["first"][:10]
    unknown = "00000000-0000-4000-8000-000000000000"
    cases = [
        ("cmd=download", error(3000, "Missing UUID")),
        ("cmd=delete&uuid=", error(3000, "Missing UUID")),
        (f"cmd=download&uuid={unknown}", error(2000, "Log not found")),
        # A uuid names a folder: nothing else is looked for.
        ("cmd=download&uuid=../../../../etc/passwd", error(2000, "Log not found")),
        (f"cmd=download&uuid={done['uuid'].upper()}", error(2000, "Log not found")),
        (f"cmd=download&uuid={done['uuid']}&entry=1", error(2001, "Log entry not found")),
        (f"cmd=download&uuid={done['uuid']}&entry=-1", error(2001, "Log entry not found")),
        (f"cmd=delete&uuid={recording['uuid']}", error(3001, "Operation not allowed for this type of log")),
        ("date=2026-02-30", error(3003, "Wrong date format, expected (yyyy-mm-dd)")),
        ("date=20261220", error(3003, "Wrong date format, expected (yyyy-mm-dd)")),
        ("cmd=bogus", (501, b"")),  # as control.cgi answers an unknown command
    ]
    for query, reply in cases:
        assert logs(cam, query) == reply, query
    assert [log["uuid"] for log in log_list(cam, f"date={today}")] == [done["uuid"],
                                                                     recording["uuid"]]
    assert log_list(cam, "date=2001-01-01") == []
    assert log_list(cam, "cmd=list") == log_list(cam)
    status, whole = logs(cam, f"cmd=download&uuid={done['uuid']}&entry=0")
    assert status == 200 and len(whole) == done["bytes"]
    assert logs(cam, f"cmd=delete&uuid={done['uuid']}") == (200, b"")
    assert [log["uuid"] for log in log_list(cam)] == [recording["uuid"]]
    assert not (cam.disk_dir / "brenmar-logs" / done["uuid"]).exists()
    assert cam.http.request("cmd=stop") == (200, b"")


def test_the_storage_root_set_over_dbus_holds_the_disks_and_a_sigterm_closes_the_log(
        make_camera, tmp_path):
    root = tmp_path / "elsewhere"
    (root / "usb1").mkdir(parents=True)
    cam = recording_camera(make_camera, tmp_path, receiver=False)
    assert cam.dbus.call("SetStorageRoot", "s", str(root)) == ()
    assert cam.http.request(f"{RATES}&cmd=start&disk_id=usb1") == (200, b"")
    time.sleep(1)
    assert cam.dbus.value("Running") is True
    assert cam.daemon.stop() == 0
    [folder] = (root / "usb1" / "brenmar-logs").iterdir()
    assert not (cam.disk_dir / "brenmar-logs").exists()

    cam = recording_camera(make_camera, tmp_path, make_disk=False, receiver=False)
    cam.dbus.call("SetStorageRoot", "s", str(root))
    [entry] = log_list(cam)
    # Ended by the shutdown, the recording was closed whole.
    assert (entry["uuid"], entry["disk"], entry["state"]) == (folder.name, "usb1", "whole")


@pytest.mark.parametrize("disk_id", ["d1:x", ""])
def test_a_disk_id_that_names_no_disk_leaves_the_stream_alone(make_camera, tmp_path, disk_id):
    cam = recording_camera(make_camera, tmp_path)
    query = f"{RATES}&cmd=start&target_ip={cam.host.RECEIVER_IP}&disk_id={disk_id}"
    assert cam.http.request(query) == (200, b"")
    assert cam.dbus.value("Running") is True
    assert len(cam.receive(20, timeout=5)) == 20
    assert cam.http.request("cmd=stop") == (200, b"")
    assert ("2003 Failed to create log or log entry" in cam.output()) == (disk_id != "")
    assert log_list(cam) == []
    # Without a target there is nothing to start.
    assert cam.http.request(f"cmd=start&disk_id={disk_id or 'd1:x'}") == (200, b"")
    assert cam.dbus.value("Running") is False
