"""Recording on the camera, end to end: the daemon on the simulated camera
records to a disk folder of its storage root, logs.cgi lists, serves and
deletes the logs, and brenmar-recv reads them back."""
import json
import subprocess
import time

import pytest

from harness.clients import Camera
from harness.paths import build_dir
from harness.processes import wait_until

LOGS = "/local/brenmar/logs.cgi"
RATES = "gyro_enabled=1&gyro_rate_div=0&accel_enabled=1&accel_rate_div=0"
FAST = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "4000"}


def recv_binary():
    return build_dir() / "tools" / "recv" / "brenmar-recv"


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


def open_log(path, tmp_path):
    """brenmar-recv --open: (exit status, summary, CSV rows by sensor, stderr)."""
    csv_path = tmp_path / (path.stem + ".csv")
    run = subprocess.run([str(recv_binary()), "--open", str(path), "--json", "--csv", str(csv_path)],
                         capture_output=True, text=True, timeout=120)
    rows = {"gyro": [], "accel": []}
    if csv_path.exists():
        lines = csv_path.read_text().splitlines()
        header = lines[0].split(",")
        for line in lines[1:]:
            row = dict(zip(header, line.split(",")))
            rows[row["sensor"]].append(row)
    summary = json.loads(run.stdout) if run.stdout.strip() else None
    return run.returncode, summary, rows, run.stderr


def test_record_only_keeps_every_record_the_camera_delivered(make_camera, tmp_path):
    cam = recording_camera(make_camera, tmp_path)
    assert cam.http.request(f"{RATES}&cmd=start&disk_id=sd0") == (200, b"")
    time.sleep(5)
    assert cam.http.request("cmd=stop") == (200, b"")
    gyro, accel = delivered(cam)
    assert gyro > 5 * 8000 * 0.9 and accel > 5 * 4000 * 0.9, (gyro, accel)
    [entry] = log_list(cam)
    assert entry["state"] == "whole" and entry["disk"] == "sd0"
    assert (entry["gyro_records"], entry["accel_records"], entry["dropped"]) == (gyro, accel, 0)
    path = download(cam, tmp_path, entry["uuid"])
    assert path.stat().st_size == entry["bytes"]
    status, summary, rows, err = open_log(path, tmp_path)
    assert status == 0, err
    assert "whole" in err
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


class StreamCounter:
    """Counts the records of the datagrams that reach the receiver socket, on a thread."""

    def __init__(self, cam):
        import threading
        self.sock = cam.receiver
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
    # The camera kept reading through the cut: its FIFO did not overrun.
    overruns = json.loads(cam.stats.read_text())["streams"]["gyro_raw"]["overruns"]
    assert overruns < gyro * 0.001, overruns
    assert "Wait a while and try again" in cam.output()


CUT_SECONDS = 10
