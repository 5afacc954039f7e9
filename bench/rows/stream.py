"""The stream from the daemon: throughput against a bare sendto loop, a run without
loss at full rate (loss, latency, the sender's CPU, the footprint), latency at 1 kHz."""
import shutil
import signal
import subprocess
import time

from benchlib import (
    Figure, PauseReference, RowResult, Scenario, fmt_ns, latency_from_csv, latency_summary,
    latency_text, percentile, replay_env, scratch_dir, start_receiver, streaming_footprint,
    write_replay)
from harness.camera_host import CameraHost
from harness.clients import MOTION_PORT
from harness.processes import wait_until
from harness.procfs import proc_cpu_ns, task_cpu_ns, udp_counters


# ---------------------------------------------------------------- throughput

def measure_window(sender_pid, cpu_tids, receiver_pid, warmup, seconds, before_start):
    """Counters over a window; cpu_tids None means the whole process."""
    def snap():
        return {
            "t": time.monotonic(),
            "cpu": (proc_cpu_ns(sender_pid) if cpu_tids is None
                    else sum(task_cpu_ns(sender_pid, t) for t in cpu_tids)),
            "proc_cpu": proc_cpu_ns(sender_pid),
            "out": udp_counters(sender_pid)["OutDatagrams"],
            "in": udp_counters(receiver_pid)["InDatagrams"],
            "rcvbuf_errors": udp_counters(receiver_pid)["RcvbufErrors"],
        }
    time.sleep(warmup)
    a = snap()
    time.sleep(seconds)
    b = snap()
    d = {k: b[k] - a[k] for k in a}
    d["since_start_out"] = b["out"] - before_start
    return d


def reference_window(bench, warmup, window, rate=0):
    """The bare limit: a loop that only calls sendto, in a camera namespace of its own;
    with a rate, paced as the daemon's sender is (bench/sendto_ref paced)."""
    host = CameraHost()
    mode = ["paced", CameraHost.RECEIVER_IP, str(MOTION_PORT), "34", str(rate)] if rate else \
        ["send", CameraHost.RECEIVER_IP, str(MOTION_PORT), "34"]
    try:
        with start_receiver(bench, host) as rx:
            ref = subprocess.Popen([*host.camera_prefix, str(bench.sendto_ref), *mode],
                                   stderr=subprocess.PIPE)
            ref.stderr.readline()  # "sending"
            w = measure_window(ref.pid, None, rx.pid, warmup, window, 0)
            ref.send_signal(signal.SIGTERM)
            ref.wait()
            w["receiver"] = rx.stop_with_summary()
            return w
    finally:
        host.close()


def throughput(bench):
    warmup, window = bench.pick((0.5, 2.0), (0.3, 1.0), (0.1, 0.3))
    before_ref = reference_window(bench, warmup, window)
    ref_rate = before_ref["out"] / before_ref["t"]

    # The daemon replaying one long file on both sensors: 34 bytes on every pass, with
    # room for its start.
    lines = max(bench.pick(200000, 200000, 50000),
                int(ref_rate * (warmup + window + bench.pick(3.0, 3.0, 1.0)) * 1.2))
    with scratch_dir() as replay_dir:
        replay = replay_dir / "replay.csv"
        write_replay(replay, lines)
        with Scenario(bench, env=replay_env(replay)) as sc:
            rx = sc.start_receiver()
            before = udp_counters(sc.pid)["OutDatagrams"]
            sender = sc.start_streaming()
            d_w = measure_window(sc.pid, [sender], rx.pid, warmup, window, before)
            sc.stop_streaming()
            d_w["receiver"] = rx.stop_with_summary()
    # Again after the daemon, so that a machine that got busier or quieter shows.
    after_ref = reference_window(bench, warmup, window)

    def rate(w, key="out"):
        return w[key] / w["t"]

    def cpu_per(w, key="cpu"):
        return w[key] / max(1, w["out"])

    refs = (before_ref, after_ref)
    ref_rate = sum(rate(w) for w in refs) / 2
    ref_rx_rate = sum(rate(w, "in") for w in refs) / 2
    ref_cpu = sum(cpu_per(w) for w in refs) / 2
    ratios = sorted(rate(d_w) / rate(w) for w in refs)
    ratio = rate(d_w) / ref_rate
    exhausted = d_w["since_start_out"] >= lines
    how = (f"34-byte datagrams over the camera veth, {window:g} s windows after {warmup:g} s: "
           "bare loop, daemon, bare loop again; sent = Udp OutDatagrams of the camera "
           "namespace, received = InDatagrams at 198.18.0.1 (brenmar-recv listening); "
           f"CPU = schedstat run time. The daemon replays {lines} lines on both sensors; "
           "the reference is bench/sendto_ref, a bare sendto loop")
    if exhausted:
        how += "; WARNING: the replay ran out inside the window"
    return RowResult([
        Figure(2, "sender throughput, daemon / bare sendto",
               f"{ratio:.2f} (against the bare loop before / after: {ratios[0]:.2f}-"
               f"{ratios[1]:.2f}; {rate(d_w) / 1e3:.0f}k vs {ref_rate / 1e3:.0f}k datagrams/s "
               f"sent, received {rate(d_w, 'in') / 1e3:.0f}k vs {ref_rx_rate / 1e3:.0f}k/s)",
               f">= 0.9 ({'met' if ratio >= 0.9 else f'gap {0.9 - ratio:.2f}'})", how),
        Figure(2, "CPU per datagram, daemon / bare sendto",
               f"{cpu_per(d_w, 'proc_cpu') / ref_cpu:.2f} ({cpu_per(d_w, 'proc_cpu'):.0f} ns "
               f"whole daemon, {cpu_per(d_w):.0f} ns its sender thread, vs {ref_cpu:.0f} ns)",
               "-", "same windows; daemon CPU summed over all its threads"),
    ], {"reference_before": before_ref, "daemon": d_w, "reference_after": after_ref,
        "ratio": ratio, "replay_lines": lines, "replay_exhausted": exhausted})


# ---------------------------------------------------------------- streaming without loss

def noloss(bench):
    """One long run at 8 kHz + 4 kHz: loss, latency, the sender's CPU and the footprint."""
    seconds = bench.no_loss_seconds
    env = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "4000"}
    with Scenario(bench, env=env) as sc:
        csv = sc.dir / "records.csv"
        rx = sc.start_receiver(["--csv", str(csv), "--arrival-times"])
        pause = PauseReference(bench, sc.host)
        sender = sc.start_streaming()
        t0 = time.monotonic()
        time.sleep(seconds / 2)
        mid = streaming_footprint(sc.pid)
        wait_until(lambda: time.monotonic() - t0 >= seconds, timeout=seconds + 5, interval=0.2)
        end = streaming_footprint(sc.pid)
        cpu_sender = task_cpu_ns(sc.pid, sender)
        pauses = pause.stop()
        sc.stop_streaming()
        time.sleep(0.2)
        summary = rx.stop_with_summary()
        stats = sc.stats()
        lat = latency_from_csv(csv, stats["clock_zero_monotonic_ns"])

    parts = []
    lost_total = over_total = 0
    for stream, sensor in (("gyro_raw", "gyro"), ("accel_raw", "accel")):
        s = stats["streams"][stream]
        got = summary["sensors"][sensor]["count"]
        left = s["produced"] - s["overruns"] - s["delivered"]
        lost = s["delivered"] - got
        lost_total += max(0, lost) + s["overruns"]
        over_total += s["overruns"]
        parts.append(f"{sensor}: produced {s['produced']}, overruns {s['overruns']}, "
                     f"received {got}, lost {lost}, left in FIFO at stop {left}, "
                     f"gaps {summary['sensors'][sensor]['gaps']}")
    malformed = summary["malformed"]["total"]
    drops = summary["kernel_drops"]
    ok = lost_total == 0 and malformed == 0 and drops == 0
    missed = f"missed: {over_total} overruns, {lost_total} lost"
    return RowResult([
        Figure(3, f"no loss at 8 kHz + 4 kHz for {seconds:g} s",
               "; ".join(parts) + f"; malformed {malformed}, kernel drops {drops}",
               f"0 overruns, 0 lost ({'met' if ok else missed})",
               "simulator counts (CAMSIM_STATS, written at unsubscribe) against brenmar-recv "
               "--json at 198.18.0.1; lost = delivered by the simulator - received"),
        Figure(4, "latency at 8 kHz gyro (+ 4 kHz accel)",
               "gyro " + latency_text(lat["gyro"]) + "; accel " + latency_text(lat["accel"])
               + f"; floor beside it, the wait for a bare usleep(250) loop's next wake-up: p50 "
               f"{pauses['wait_p50_us']} us, p99 {fmt_ns(pauses['wait_p99_us'] * 1e3)} (its "
               f"pauses: p50 {pauses['p50_us']} us, p99 {pauses['p99_us']} us, max "
               f"{pauses['max_us'] / 1000:.2f} ms)",
               "p99 < 1 ms ("
               + ("met" if lat["gyro"] and percentile(lat["gyro"], 99) < 1e6 else "missed") + ")",
               "same run: brenmar-recv --csv --arrival-times (kernel receive time, "
               "CLOCK_MONOTONIC) - (simulator clock_zero_monotonic_ns + the receiver's best "
               "time of the record, within 0.1 us of the sample time on a fresh clock); the "
               "bare pause loop (bench/sendto_ref pause 250) ran in the camera namespace for the whole run, its waits weighted "
               "by pause length as samples are"),
        Figure(6, "sender thread CPU while streaming 8 kHz + 4 kHz",
               f"{cpu_sender / 1e9 / seconds * 100:.1f}% of one core",
               "-", "schedstat of the sender thread over the no-loss run"),
        footprint_figure(bench, end),
    ], {"seconds": seconds, "receiver": summary, "camsim": stats,
        "latency_ns": latency_summary(lat), "pause_reference": pauses,
        "sender_cpu_ns": cpu_sender, "footprint": {"mid": mid, "end": end}})


def footprint_figure(bench, end):
    sizes = [f"host {bench.brenmar.stat().st_size / 1024:.0f} KiB ({text_size(bench.brenmar)})"]
    cam = bench.camera_binary
    if cam.exists():
        sizes.append(f"camera {cam.stat().st_size / 1024:.0f} KiB ({text_size(cam)})")
    else:
        sizes.append("camera build not present (make camera OVHTTP_DIR=...)")
    return Figure(
        6, "footprint while streaming",
        f"peak RSS {end['VmHWM']}, RSS {end['VmRSS']}, threads {end['Threads']}; binary "
        + ", ".join(sizes),
        "-", "/proc/PID/status (VmHWM, Threads) at the end of the no-loss run; binary file "
        "size and text+data+bss from size(1); host build is " + bench.build_type())


def text_size(path):
    for tool in ("size", "mipsel-linux-gnu-size"):
        if shutil.which(tool) is None:
            continue
        r = subprocess.run([tool, str(path)], capture_output=True, text=True)
        if r.returncode == 0:
            text, data, bss = r.stdout.splitlines()[1].split()[:3]
            return f"text {int(text) // 1024} KiB, data+bss {(int(data) + int(bss)) // 1024} KiB"
    return "size unknown"


def latency(bench):
    seconds = bench.pick(10.0, 5.0, 1.0)
    # Gyroscope 8000 Hz / (1 + 7) and accelerometer 1000 Hz.
    env = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "1000"}
    with Scenario(bench, env=env) as sc:
        csv = sc.dir / "records.csv"
        rx = sc.start_receiver(["--csv", str(csv), "--arrival-times"])
        sc.start_streaming("gyro_enabled=1&accel_enabled=1&gyro_rate_div=7&accel_rate_div=0")
        time.sleep(seconds)
        sc.stop_streaming()
        time.sleep(0.2)
        rx.stop_with_summary()
        lat = latency_from_csv(csv, sc.stats()["clock_zero_monotonic_ns"])
    return RowResult([Figure(
        4, "latency at 1 kHz (gyro and accel)",
        "gyro " + latency_text(lat["gyro"]) + "; accel " + latency_text(lat["accel"]),
        "-", f"as above, {seconds:g} s run, gyro divider 7 of 8000 Hz, accel 1000 Hz")],
        {"seconds": seconds, "latency_ns": latency_summary(lat)})
