"""Backfill from the camera's log: a camera streaming precise records at 8 + 4 kHz and
recording them, brenmar-recv --backfill publishing into a 3-node JetStream cluster, the
camera's link cut. Measured: the time from the link's return to a stream with nothing
pending, the camera's CPU while it serves the backfill (the sender and the logs.cgi
reads) against streaming alone, and what the live stream lost meanwhile."""
import csv
import json
import pathlib
import shutil
import tempfile
import time
import urllib.request

from benchlib import BOTH_SENSORS, Figure, RowResult, Scenario
from harness import camsim
from harness.camera_host import CameraHost
from harness.clients import HTTP_PORT
from harness.nats_cluster import NatsCluster
from harness.procfs import cpu_seconds, task_cpu_ns

FAST = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "4000"}
SENSORS = ("gyro", "accel")
PERIOD_US = {"gyro": 125, "accel": 250}
POLL = 0.05
SETTLE_S = 1.0


def backfill_figures(sc, url):
    """The receiver's backfill figures of the camera, per sensor (/stats.json)."""
    def get():
        with urllib.request.urlopen(url + "stats.json", timeout=5) as reply:
            return json.loads(reply.read())
    stats = sc.host.on_receiver(get)
    (camera,) = [c for c in stats["backfill"] if c["camera"] == CameraHost.CAMERA_IP]
    return camera


def cpu(sc, sender):
    """(wall, the daemon process's CPU s, the sender thread's CPU s) now. The process's
    figure keeps the time of threads that ended (the logs.cgi requests' own)."""
    return time.monotonic(), cpu_seconds(sc.pid), task_cpu_ns(sc.pid, sender) / 1e9


def share(a, b):
    """Process and sender CPU between two cpu() readings, per second of wall time."""
    wall = b[0] - a[0]
    return (b[1] - a[1]) / wall, (b[2] - a[2]) / wall


def live_records(csv_path):
    """(seq, driver time in us) of the live records (the receiver's --csv), per sensor."""
    got = {name: [] for name in SENSORS}
    with open(csv_path, newline="") as f:
        for row in csv.DictReader(f):
            sec, usec = row["t"].split(".")
            got[row["sensor"]].append((int(row["seq"]), int(sec) * 1000000 + int(usec)))
    return got


def skipped_samples(records, zero_s, start_s, end_s, period_us):
    """Samples the camera's FIFO dropped between consecutive live records stamped
    between two wall times: the driver's times of neighbours more than a period apart."""
    by_seq = {seq: us for seq, us in records if start_s <= zero_s + us / 1e6 <= end_s}
    return sum(max(0, (by_seq[s + 1] - by_seq[s]) // period_us - 1)
               for s in by_seq if s + 1 in by_seq)


def missing_between(records, zero_s, start_s, end_s):
    """Seqs missing among the live records the camera stamped between two wall
    times (CLOCK_REALTIME, which the simulated camera's clock counts from zero_s)."""
    inside = {seq for seq, us in records if start_s <= zero_s + us / 1e6 <= end_s}
    return max(inside) - min(inside) + 1 - len(inside) if inside else 0


def backfill(bench):
    cut = bench.pick(10.0, 10.0, 1.0)
    window = bench.pick(5.0, 3.0, 1.0)
    root = pathlib.Path(tempfile.mkdtemp(prefix="brenmar-bench-storage-"))
    (root / "sd0").mkdir()
    try:
        with Scenario(bench, env={**FAST, "CAMSIM_STORAGE_ROOT": str(root)}) as sc:
            cluster = NatsCluster(sc.dir, netns=sc.host.receiver_ns).start()
            try:
                return measure(bench, sc, cluster, cut, window)
            finally:
                cluster.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def measure(bench, sc, cluster, cut, window):
    live_csv = sc.dir / "live.csv"
    control = f"http://{CameraHost.CAMERA_IP}:{HTTP_PORT}/local/brenmar/control.cgi"
    rx = sc.start_receiver(["--nats", cluster.urls, "--camera", control, "--backfill",
                            "--web", "127.0.0.1:0", "--csv", str(live_csv)])
    sender = sc.start_streaming(f"record_format=precise&{BOTH_SENSORS}&disk_id=sd0")
    time.sleep(1.0)  # the receiver has the camera's status and its log's uuid
    a = cpu(sc, sender)
    time.sleep(window)
    alone = share(a, cpu(sc, sender))

    sc.host.cut_link(cut)
    back = cpu(sc, sender)
    back_wall = time.time()
    deadline = back[0] + 120 + 10 * cut
    while True:
        camera = backfill_figures(sc, rx.url)
        if all(camera[s]["pending"] == 0 and camera[s]["backfilled"] > 0 for s in SENSORS):
            break
        if time.monotonic() > deadline:
            raise RuntimeError(f"the backfill did not complete: {camera}")
        time.sleep(POLL)
    done = cpu(sc, sender)
    done_wall = time.time()
    serving = share(back, done)
    took = done[0] - back[0]

    time.sleep(1.0)  # live records after the fill, to see the live path's loss to the end
    sc.stop_streaming()
    time.sleep(0.5)
    delivered = camsim.delivered(sc.stats_path)
    overruns = {name: sc.stats()["streams"][stream]["overruns"]
                for name, stream in camsim.STREAMS.items()}
    zero_s = sc.stats()["clock_zero_realtime_ns"] / 1e9
    camera = backfill_figures(sc, rx.url)
    rx.stop_with_summary()
    # Counted more than once: backfilled although it had come live.
    again = {s: camera[s]["live"] + camera[s]["backfilled"] - delivered[s] for s in SENSORS}
    if any(n < 0 for n in again.values()) or any(camera[s]["unrecoverable"] for s in SENSORS):
        raise RuntimeError(f"the stream is not whole: delivered {delivered}, {camera}")
    live = live_records(live_csv)
    # While the backfill runs: from the end of the settle time the receiver gives a
    # hole (and the sender's own pause after failed sends) to complete.
    start_s = back_wall + SETTLE_S
    lost = {s: missing_between(live[s], zero_s, start_s, done_wall) for s in SENSORS}
    skipped = {s: skipped_samples(live[s], zero_s, start_s, done_wall, PERIOD_US[s])
               for s in SENSORS}
    cut_records = sum(camera[s]["backfilled"] for s in SENSORS)

    def pct(v):
        return f"{100 * v:.1f}%"

    how = (f"a {cut:g} s cut (the receiver's end of the veth down) while the camera streams "
           "precise records at 8 kHz + 4 kHz and records them; brenmar-recv --nats (3 nodes) "
           "--camera --backfill at the default --backfill-rate; /stats.json polled every "
           f"{POLL * 1000:.0f} ms")
    return RowResult([
        Figure("-", f"backfill: link's return to a complete stream ({cut:g} s cut)",
               f"{took:.2f} s for {cut_records} backfilled records (the receiver's gap end to fill: "
               f"{camera['fill_last_s']} s)"
               + (f"; backfilled although live: {sum(again.values())}" if any(again.values())
                  else ""), "-",
               how + "; complete: nothing pending for either sensor, every delivered record "
               "live or backfilled"),
        Figure("-", "backfill: camera CPU serving it (daemon process; sender thread)",
               f"serving: {pct(serving[0])}; {pct(serving[1])}; streaming and recording alone: "
               f"{pct(alone[0])}; {pct(alone[1])}", "-",
               f"process utime + stime (the ended logs.cgi request threads included) and the "
               f"sender's schedstat, per second of wall time: {window:g} s before the cut "
               "against the time from the link's return to complete"),
        Figure("-", "backfill: live loss during a backfill",
               f"{sum(lost.values())} records (gyro {lost['gyro']}, accel {lost['accel']}); "
               f"camera FIFO overruns meanwhile {sum(skipped.values())} (the whole run, "
               f"start included: {sum(overruns.values())})", "0",
               f"from {SETTLE_S:g} s after the link's return to complete: live records the "
               "camera stamped then that the receiver's --csv lacks, and samples the "
               "camera's FIFO dropped (live neighbours' driver times more than a period "
               "apart); the whole run's overruns: the simulator's counters"),
    ], {"cut_s": cut, "complete_s": took, "cut_records": cut_records,
        "fill_last_s": camera["fill_last_s"], "cpu_alone": alone, "cpu_serving": serving,
        "live_lost": lost, "overruns_meanwhile": skipped, "overruns": overruns, "delivered": delivered,
        "backfilled_again": again})
