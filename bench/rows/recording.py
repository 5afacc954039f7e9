"""Recording on the camera: the CPU that recording at 8 kHz + 4 kHz costs the
sender and the writer thread, against streaming alone, and what the writer
puts on the disk."""
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

from benchlib import BOTH_SENSORS, Figure, RowResult, Scenario
from harness.camera_host import CameraHost
from harness.processes import wait_until
from harness.procfs import task_comm, task_cpu_ns, tasks


# ---------------------------------------------------------------- recording on the camera

def recording_window(sc, disk, query, window, writer_expected=True):
    """Starts a run, then its sender's and writer's CPU and the log's growth over window."""
    sc.control("")  # lets the HTTP host make its worker threads first
    before = set(tasks(sc.pid))
    sc.control(f"{BOTH_SENSORS}&write_interval_seconds=1&{query}&cmd=start")
    assert wait_until(lambda: len(set(tasks(sc.pid)) - before) >= (2 if writer_expected else 1),
                      timeout=20), sc.daemon.stderr
    new = set(tasks(sc.pid)) - before
    writer = [t for t in new if task_comm(sc.pid, t) == "brenmar-rec"]
    sender = [t for t in new if t not in writer]
    def size():
        return sum(f.stat().st_size for f in disk.rglob("*.blog"))

    def io(tid, key):
        try:
            text = pathlib.Path(f"/proc/{sc.pid}/task/{tid}/io").read_text()
        except FileNotFoundError:
            return 0
        return int(dict(line.split(": ") for line in text.splitlines())[key])

    time.sleep(0.5)
    a = {"t": time.monotonic(), "sender": sum(task_cpu_ns(sc.pid, t) for t in sender),
         "writer": sum(task_cpu_ns(sc.pid, t) for t in writer), "bytes": size(),
         "writes": sum(io(t, "syscw") for t in writer)}
    time.sleep(window)
    b = {"t": time.monotonic(), "sender": sum(task_cpu_ns(sc.pid, t) for t in sender),
         "writer": sum(task_cpu_ns(sc.pid, t) for t in writer), "bytes": size(),
         "writes": sum(io(t, "syscw") for t in writer)}
    syncs = None
    if writer and shutil.which("strace"):
        # Counted apart, as strace slows the calls it counts.
        trace = subprocess.Popen(["strace", "-qq", "-c", "-e", "trace=fdatasync", "-p",
                                  str(writer[0])], stderr=subprocess.PIPE, text=True)
        time.sleep(min(window, 3.0))
        trace.send_signal(signal.SIGINT)
        counted = trace.communicate(timeout=10)[1]
        calls = [line.split() for line in counted.splitlines() if line.endswith("fdatasync")]
        syncs = (int(calls[0][3]) if calls else 0) / min(window, 3.0)
    sc.stop_streaming()
    d = {k: b[k] - a[k] for k in a}
    return {"sender_cpu": d["sender"] / d["t"], "writer_cpu": d["writer"] / d["t"],
            "bytes_per_s": d["bytes"] / d["t"], "writes_per_s": d["writes"] / d["t"],
            "syncs_per_s": syncs}


def recording(bench):
    """The CPU that recording at 8 kHz + 4 kHz costs, against streaming alone."""
    window = bench.pick(10.0, 3.0, 1.0)
    runs = {}
    # The simulated camera's disks: a folder of the row's own.
    root = pathlib.Path(tempfile.mkdtemp(prefix="brenmar-bench-storage-"))
    try:
        (root / "sd0").mkdir()
        env = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "4000",
               "CAMSIM_STORAGE_ROOT": str(root)}
        with Scenario(bench, env=env) as sc:
            rx = sc.start_receiver()
            target = f"target_ip={CameraHost.RECEIVER_IP}"
            disk = root / "sd0"
            runs["stream"] = recording_window(sc, disk, target, window, writer_expected=False)
            runs["both"] = recording_window(sc, disk, f"{target}&disk_id=sd0", window)
            runs["record"] = recording_window(sc, disk, "disk_id=sd0", window)
            rx.stop_with_summary()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    def pct(v):
        return f"{100 * v / 1e9:.1f}%"

    both, alone, rec = runs["both"], runs["stream"], runs["record"]
    syncs = "n/a (no strace)" if both["syncs_per_s"] is None else f"{both['syncs_per_s']:.2f}"
    how = (f"{window:g} s windows at 8 kHz + 4 kHz on one daemon: streaming alone, streaming and "
           "recording, recording alone (write_interval_seconds=1); CPU = schedstat run time of "
           "the sender and the writer (brenmar-rec) thread per second of wall time; bytes = "
           "growth of the log's files; writes = the writer's write calls (/proc io syscw); "
           "syncs = its fdatasync calls, counted by strace -c in a window of their own")
    return RowResult([
        Figure("-", "recording CPU at 8 kHz + 4 kHz (sender + writer thread)",
               f"stream and record: {pct(both['sender_cpu'])} + {pct(both['writer_cpu'])}; "
               f"stream alone: {pct(alone['sender_cpu'])}; record alone: "
               f"{pct(rec['sender_cpu'])} + {pct(rec['writer_cpu'])}", "-", how),
        Figure("-", "recording to disk, stream and record",
               f"{both['bytes_per_s'] / 1e3:.0f} kB/s, {both['writes_per_s']:.1f} writes/s, "
               f"{syncs} syncs/s", "-", "same windows"),
    ], runs)
