"""Recording on the camera: the CPU that recording at 8 kHz + 4 kHz costs the
sender and the writer thread, against streaming alone, and what the writer
puts on the disk; and the CPU of serving range downloads of the log beside
the stream, with the stream's loss meanwhile."""
import json
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import tempfile
import time

from benchlib import BOTH_SENSORS, Figure, RowResult, Scenario
from harness.camera_host import CameraHost
from harness.clients import HTTP_PORT, HttpControl
from harness.pacing import sleep_until
from harness.processes import wait_until
from harness.procfs import stat_fields, task_comm, task_cpu_ns, tasks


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


# ---------------------------------------------------------------- range downloads from the log

RANGE_RECORDS = 4096
RANGE_HEAD = struct.Struct("<4sBBHIIII")


def process_cpu_ns(pid):
    """utime + stime of the whole process, its ended threads included (the
    logs.cgi request threads end with their request)."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) * 1_000_000_000 // os.sysconf("SC_CLK_TCK")


def range_window(bench, window, per_second):
    """One daemon streaming precise and recording at 8 kHz + 4 kHz; over window,
    its CPU and, with per_second > 0, a client on the receiver's side asking
    gyroscope ranges of 4096 records at that rate (from the log's start on,
    again from 0 at what is written). Then the stream's loss."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="brenmar-bench-storage-"))
    try:
        (root / "sd0").mkdir()
        env = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "4000",
               "CAMSIM_STORAGE_ROOT": str(root)}
        with Scenario(bench, env=env) as sc:
            rx = sc.start_receiver()
            sender = sc.start_streaming(
                f"{BOTH_SENSORS}&record_format=precise&write_interval_seconds=1&disk_id=sd0")
            client = HttpControl(sc.host.receiver_ns, CameraHost.CAMERA_IP, HTTP_PORT)
            try:
                def recording():
                    status, body = client.request(path="/local/brenmar/status.cgi")
                    return json.loads(body)["recording"] if status == 200 else None

                # The writer names the log once it made it.
                if not wait_until(lambda: recording() is not None, timeout=20):
                    raise RuntimeError("status.cgi names no recording")
                uuid = recording()["uuid"]

                def ask(first):
                    status, body = client.request(
                        f"cmd=records&uuid={uuid}&sensor=gyro&from={first}"
                        f"&to={first + RANGE_RECORDS - 1}", path="/local/brenmar/logs.cgi")
                    if status != 200:
                        raise RuntimeError(f"logs.cgi records: {status} {body!r}")
                    return RANGE_HEAD.unpack_from(body)

                # Enough on the card for two ranges before the window (gyroscope
                # and accelerometer records, 19 bytes each), asking for none.
                def written():
                    size = sum(f.stat().st_size for f in (root / "sd0").rglob("*.blog"))
                    return size >= 2 * RANGE_RECORDS * 3 // 2 * 19 + 2 * 4096

                if not wait_until(written, timeout=30):
                    raise RuntimeError("the log did not grow")
                asked = records = 0
                latencies = []
                cursor = 0
                a_cpu, a_sender = process_cpu_ns(sc.pid), task_cpu_ns(sc.pid, sender)
                t0 = time.monotonic_ns()
                end = t0 + int(window * 1e9)
                deadline = t0
                while per_second > 0 and deadline < end:
                    sleep_until(deadline)
                    sent = time.monotonic_ns()
                    head = ask(cursor)
                    latencies.append(time.monotonic_ns() - sent)
                    asked += 1
                    records += head[6]
                    cursor += RANGE_RECORDS
                    if cursor + RANGE_RECORDS - 1 > head[5]:
                        cursor = 0
                    deadline += int(1e9 / per_second)
                sleep_until(end)
                t1 = time.monotonic_ns()
                b_cpu, b_sender = process_cpu_ns(sc.pid), task_cpu_ns(sc.pid, sender)
            finally:
                client.close()
            sc.stop_streaming()
            time.sleep(0.2)
            summary = rx.stop_with_summary()
            stats = sc.stats()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    lost = overruns = 0
    for stream, sensor in (("gyro_raw", "gyro"), ("accel_raw", "accel")):
        s = stats["streams"][stream]
        lost += max(0, s["delivered"] - summary["sensors"][sensor]["count"])
        overruns += s["overruns"]
    seconds = (t1 - t0) / 1e9
    latencies.sort()
    return {"cpu": (b_cpu - a_cpu) / seconds, "sender_cpu": (b_sender - a_sender) / seconds,
            "asked": asked, "records": records, "lost": lost, "overruns": overruns,
            "kernel_drops": summary["kernel_drops"], "seconds": seconds,
            "latency_p50_ms": latencies[len(latencies) // 2] / 1e6 if latencies else None,
            "latency_max_ms": latencies[-1] / 1e6 if latencies else None}


def range_download(bench):
    """The camera's CPU while it serves range downloads of its log, against
    streaming and recording alone, and the stream's loss meanwhile."""
    window = bench.pick(10.0, 3.0, 1.0)
    per_second = 10
    alone = range_window(bench, window, 0)
    served = range_window(bench, window, per_second)
    if served["asked"] == 0:
        raise RuntimeError("no range was asked")

    def pct(v):
        return f"{100 * v / 1e9:.1f}%"

    how = (f"{window:g} s windows, each on a daemon of its own streaming precise and recording at "
           f"8 kHz + 4 kHz (write_interval_seconds=1): alone, then with a client on the "
           f"receiver's side asking logs.cgi cmd=records for {RANGE_RECORDS} gyroscope records "
           f"{per_second} times a second (paced to deadlines, one kept-alive connection; from the "
           "log's start on, again from 0 at what is written); CPU = utime + stime of the whole "
           "daemon (the ended request threads included, 10 ms ticks) and the sender thread's "
           "schedstat, per second of wall time; lost = delivered by the simulator "
           "(CAMSIM_STATS) - received by brenmar-recv; overruns = samples the simulated FIFO dropped "
           "because the sender read them too late")
    return RowResult([
        Figure("-", f"camera CPU serving {RANGE_RECORDS}-record ranges at {per_second}/s "
               "(daemon; sender)",
               f"with ranges: {pct(served['cpu'])}; {pct(served['sender_cpu'])}; streaming and "
               f"recording alone: {pct(alone['cpu'])}; {pct(alone['sender_cpu'])} "
               f"({served['asked']} ranges, {served['records']} records, reply p50 "
               f"{served['latency_p50_ms']:.1f} ms, max {served['latency_max_ms']:.1f} ms)",
               "-", how),
        Figure("-", "stream loss while serving ranges",
               f"{served['lost']} lost on the way, {served['overruns']} FIFO overruns, "
               f"{served['kernel_drops']} kernel drops (alone: {alone['lost']}, "
               f"{alone['overruns']}, {alone['kernel_drops']})",
               f"0 ({'met' if served['lost'] + served['overruns'] == 0 else 'missed'})",
               "same windows"),
    ], {"alone": alone, "served": served, "per_second": per_second})
