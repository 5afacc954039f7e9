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
    print(entry)
