"""A fleet on one machine: scripts/camera-fleet brings up four simulated
cameras at different rates, one brenmar-recv with two receive threads takes
them all, and every camera's figures and files are its own."""
import json
import os
import pathlib
import secrets
import subprocess
import time

import pytest

from harness.namespaces import become_private_root
from harness.paths import build_dir
from harness.processes import wait_until
from harness.records import compact

FLEET = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "camera-fleet"

RATES = ["8000:1000", "4000:500", "2000:250", "1000:125"]


class Fleet:
    def __init__(self, n, workdir, rates):
        become_private_root()
        self.suffix = f"{os.getpid()}x{secrets.token_hex(2)}"
        self.dir = workdir / "fleet"
        out = subprocess.run(
            [str(FLEET), "up", "--build", str(build_dir()), "--dir", str(self.dir),
             "--rates", ",".join(rates), str(n)],
            env={**os.environ, "FLEET_SUFFIX": self.suffix}, check=True, capture_output=True,
            text=True, timeout=120).stdout
        info = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.receiver_ns = info["RECEIVER_NS"]
        self.receiver_ip = info["RECEIVER_IP"]
        self.cameras = {}  # address: (gyro Hz, accel Hz, stats file)
        for line in (self.dir / "fleet.txt").read_text().splitlines():
            ip, gyro, accel, stats = line.split()
            self.cameras[ip] = (int(gyro), int(accel), pathlib.Path(stats))

    def control(self, what):
        subprocess.run([str(FLEET), what, self.suffix], check=True, timeout=60)

    def delivered(self, ip):
        streams = json.loads(self.cameras[ip][2].read_text())["streams"]
        return streams["gyro_raw"]["delivered"], streams["accel_raw"]["delivered"]

    def overruns(self, ip):
        """Samples the camera's FIFO dropped before the daemon read them."""
        streams = json.loads(self.cameras[ip][2].read_text())["streams"]
        return streams["gyro_raw"]["overruns"], streams["accel_raw"]["overruns"]

    def close(self):
        subprocess.run([str(FLEET), "down", self.suffix], check=True, timeout=120)
        names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        assert self.suffix not in names, "namespaces left behind"


@pytest.fixture
def fleet(tmp_path):
    made = []

    def make(n, rates=RATES):
        made.append(Fleet(n, tmp_path, rates))
        return made[-1]

    yield make
    for f in made:
        f.close()


def csv_rows(path):
    lines = path.read_text().splitlines()
    assert lines[0] == "sensor,t,x,y,z,t_wire,seq,source"
    return [line.split(",") for line in lines[1:]]


def single_camera_times(start_receiver, rows, csv):
    """The best times a one-camera receiver gives the same compact records,
    sent to it one per datagram in the order recorded."""
    recv = start_receiver("--threads", "1", "--count", str(len(rows)), "--csv", str(csv))
    for i, r in enumerate(rows):
        kind = b"G" if r[0] == "gyro" else b"A"
        recv.send(compact(kind, float(r[5]), float(r[2]), float(r[3]), float(r[4])))
        if i % 256 == 255:
            time.sleep(0.002)  # within the loopback queue
    assert recv.wait(60) == 0, recv.stderr
    return {s: [r[1] for r in csv_rows(csv) if r[0] == s] for s in ("gyro", "accel")}


def test_four_cameras_two_threads_each_camera_its_own(fleet, start_receiver, tmp_path):
    f = fleet(4)
    recv = start_receiver("--threads", "2", "--json", "--csv", str(tmp_path / "run-{source}.csv"),
                          "--gcsv", str(tmp_path / "run-{source}.gcsv"), address=f.receiver_ip,
                          port=5000, netns=f.receiver_ns)
    try:
        f.control("start")
        time.sleep(2.0)
        f.control("stop")
        # Every camera wrote its counters when it stopped.
        assert wait_until(lambda: all(c[2].exists() for c in f.cameras.values()), timeout=10)
        time.sleep(0.5)
    finally:
        summary = recv.stop_with_summary()
    assert summary["threads"] == 2
    assert summary["kernel_drops"] == 0 and summary["malformed"]["total"] == 0
    # Four cameras on consecutive addresses, all from port 5000: two a thread.
    assert [t["sources"] for t in summary["per_thread"]] == [2, 2]
    for t, figures in enumerate(summary["per_thread"]):
        assert figures["datagrams"] == sum(s["datagrams"] for s in summary["sources"]
                                           if s["thread"] == t)
    by_address = {}
    for s in summary["sources"]:
        by_address.setdefault(s["address"], []).append(s)
    assert sorted(by_address) == sorted(f.cameras), summary["sources"]
    for ip, (gyro_hz, accel_hz, _) in f.cameras.items():
        (source,) = by_address[ip]
        gyro, accel = f.delivered(ip)
        g, a = source["sensors"]["gyro"], source["sensors"]["accel"]
        # What the simulator delivered, every record of it, no datagram lost.
        assert (g["count"], a["count"]) == (gyro, accel), ip
        # Gaps only where the camera's own FIFO overran (a busy host), at most that many.
        gyro_overruns, accel_overruns = f.overruns(ip)
        assert g["missing"] <= gyro_overruns and a["missing"] <= accel_overruns, ip
        assert g["median_period_s"] == pytest.approx(1 / gyro_hz, rel=0.01), ip
        assert a["median_period_s"] == pytest.approx(1 / accel_hz, rel=0.01), ip
        # The camera's own files, and nothing of the others in them.
        rows = csv_rows(tmp_path / f"run-{source['source']}.csv")
        assert {r[7] for r in rows} == {source["source"]}
        assert sum(r[0] == "gyro" for r in rows) == gyro
        assert sum(r[0] == "accel" for r in rows) == accel
        gcsv = (tmp_path / f"run-{source['source']}.gcsv").read_text().splitlines()
        assert len(gcsv) - 9 == gyro  # the header has nine lines with its timestamp
    assert summary["sensors"]["gyro"]["count"] == sum(f.delivered(ip)[0] for ip in f.cameras)
    # The slowest camera's file is what a one-camera receiver makes of its records.
    slowest = min(f.cameras, key=lambda ip: f.cameras[ip][0])
    rows = csv_rows(tmp_path / f"run-{by_address[slowest][0]['source']}.csv")
    alone = single_camera_times(start_receiver, rows, tmp_path / "alone.csv")
    for sensor in ("gyro", "accel"):
        assert [r[1] for r in rows if r[0] == sensor] == alone[sensor], sensor
