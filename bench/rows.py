"""The benchmark rows. Each sets up what it measures (a camera host of its own,
the daemon, a receiver, a reference loop beside it), takes it down again and
returns a RowResult: its lines of the table and its raw figures. A row that
yields several lines got them all from one run."""
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from benchlib import (
    BOTH_SENSORS, Figure, PageClient, PauseReference, RowResult, Scenario, fmt_ns,
    latency_from_csv, latency_summary, latency_text, percentile, replay_env, rsyslog_available,
    scratch_dir, start_receiver, streaming_footprint, try_call, web_get, write_replay)
from harness.camera_host import CameraHost
from harness.namespaces import become_private_root
from harness.clients import ENDPOINT, HTTP_PORT, MOTION_PORT, control_request
from harness.processes import wait_until
from harness.procfs import proc_cpu_ns, task_cpu_ns, udp_counters, wakeups
from harness.receiver import Receiver


# ---------------------------------------------------------------- codec

def codec(bench):
    if not bench.bench_codec.exists():
        return RowResult([Figure(1, "encode / decode cost", "not built (libbenchmark-dev missing)",
                                 "-", "-")])
    reps = 3 if bench.quick else 5
    out = subprocess.run([str(bench.bench_codec), "--benchmark_format=json",
                          f"--benchmark_repetitions={reps}", "--benchmark_min_time=0.2",
                          "--benchmark_enable_random_interleaving=true"],
                         check=True, capture_output=True, text=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            runs.setdefault(b["run_name"], []).append(b["cpu_time"])
    med = {name: sorted(v)[len(v) // 2] for name, v in runs.items()}
    spread = {name: (min(v), max(v)) for name, v in runs.items()}
    copy = med["BM_CopyRecord"]
    how = (f"Google Benchmark (bench_codec): median CPU time of {reps} interleaved repetitions "
           f"(min-max), 1024 varying samples; beside it in the same run a 17-byte memcpy "
           f"= {copy:.2f} ns")
    figures = []
    for measure, cases in (
            ("encode / decode cost per record, compact (17 bytes)",
             (("BM_EncodeGyro", "encode gyro", 1), ("BM_EncodeAccel", "encode accel", 1),
              ("BM_DecodeRecord", "receiver decode", 1),
              ("BM_ClassifyDatagram", "receiver check + decode of a 34-byte datagram", 2))),
            ("encode / decode cost per record, precise (19 bytes)",
             (("BM_EncodePreciseGyro", "encode gyro", 1),
              ("BM_EncodePreciseAccel", "encode accel", 1),
              ("BM_DecodePreciseRecord", "receiver decode with scaling and exact time", 1),
              ("BM_ClassifyPreciseDatagram", "receiver check + decode of a 38-byte datagram",
               2)))):
        parts = []
        for name, label, per in cases:
            lo, hi = spread[name]
            parts.append(f"{label} {med[name] / per:.1f} ns/record "
                         f"({lo / per:.1f}-{hi / per:.1f}, {med[name] / per / copy:.1f}x copy)")
        figures.append(Figure(1, measure, "; ".join(parts), "-", how))
    return RowResult(figures, {"median_ns": med, "min_max_ns": spread})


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


def reference_window(bench, warmup, window):
    """The bare limit: a loop that only calls sendto, in a camera namespace of its own."""
    host = CameraHost()
    try:
        with start_receiver(bench, host) as rx:
            ref = subprocess.Popen([*host.camera_prefix, str(bench.sendto_ref), "send",
                                    CameraHost.RECEIVER_IP, str(MOTION_PORT), "34"],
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
    warmup, window = (0.3, 1.0) if bench.quick else (0.5, 2.0)
    before_ref = reference_window(bench, warmup, window)
    ref_rate = before_ref["out"] / before_ref["t"]

    # The daemon replaying one long file on both sensors: 34 bytes on every pass.
    lines = max(200000, int(ref_rate * (warmup + window + 3.0) * 1.2))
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
    seconds = 5.0 if bench.quick else 10.0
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


# ---------------------------------------------------------------- idle

def idle(bench):
    window = 3.0 if bench.quick else 5.0
    with scratch_dir() as empty_dir:
        silent = empty_dir / "silent.csv"
        silent.write_text("# no samples\n")
        with Scenario(bench, env=replay_env(silent)) as sc:
            pause = PauseReference(bench, sc.host)
            sender = sc.start_streaming()
            time.sleep(0.5)

            def window_of(tids_sender):
                def snap():
                    return (time.monotonic(), proc_cpu_ns(sc.pid), wakeups(sc.pid),
                            sum(task_cpu_ns(sc.pid, t) for t in tids_sender),
                            wakeups(sc.pid, tids_sender) if tids_sender else 0,
                            proc_cpu_ns(pause.pid), wakeups(pause.pid))
                a = snap()
                time.sleep(window)
                b = snap()
                dt = b[0] - a[0]
                return {"cpu_pct": (b[1] - a[1]) / dt / 1e7, "wakeups_s": (b[2] - a[2]) / dt,
                        "sender_cpu_pct": (b[3] - a[3]) / dt / 1e7,
                        "sender_wakeups_s": (b[4] - a[4]) / dt,
                        "pause_cpu_pct": (b[5] - a[5]) / dt / 1e7,
                        "pause_wakeups_s": (b[6] - a[6]) / dt}

            logging = window_of([sender])
            sc.stop_streaming()
            time.sleep(0.5)
            quiet = window_of([])
            pause.stop()
    lg = logging
    idle_gap = "met" if lg["cpu_pct"] < 2 else f"gap {lg['cpu_pct'] - 2:.2f} points"
    return RowResult([
        Figure(5, "idle polling loop (logging, no sample arriving)",
               f"daemon {lg['cpu_pct']:.2f}% of one core (sender thread "
               f"{lg['sender_cpu_pct']:.2f}%), {lg['wakeups_s']:.0f} wake-ups/s; bare "
               f"usleep(250) loop beside it: {lg['pause_cpu_pct']:.2f}%, "
               f"{lg['pause_wakeups_s']:.0f}/s (daemon / bare: "
               f"{lg['sender_cpu_pct'] / max(lg['pause_cpu_pct'], 1e-9):.1f}x CPU)",
               f"< 2% ({idle_gap})",
               f"{window:g} s window, both sensors enabled on empty replay files; CPU = "
               "schedstat, wake-ups = voluntary_ctxt_switches over all threads; the bare loop "
               "(bench/sendto_ref pause 250) runs in the same window"),
        Figure(5, "daemon not logging",
               f"{quiet['cpu_pct']:.3f}% of one core, {quiet['wakeups_s']:.1f} wake-ups/s",
               "-", "same daemon after cmd=stop, same window length"),
    ], {"logging": logging, "not_logging": quiet})


# ---------------------------------------------------------------- allocations

# Every request of the daemon to a device goes through this seam (platform/devices.h).
DEVICE_SEAM = ("dev_open", "dev_ioctl", "dev_close")


def resolve_frames(bench, frames):
    """[object, address, symbol] -> [(function, object)], inline frames expanded for the daemon."""
    names = []
    for obj, address, symbol in frames:
        if obj == "":  # the executable
            out = subprocess.run(["addr2line", "-f", "-C", "-i", "-e", str(bench.brenmar),
                                  address], capture_output=True, text=True).stdout.split("\n")
            # With -i the innermost inline frame comes first: function, file:line pairs.
            names += [(out[i].split("(")[0], "brenmar") for i in range(0, len(out) - 1, 2)]
        else:
            names.append((symbol or "?", pathlib.Path(obj).name))
    return names


def alloc_goal(by_origin):
    if by_origin["daemon"] == 0 and by_origin["simulator"] == 0:
        return "none in the loop (met: none at all on the sender thread)"
    if by_origin["daemon"] == 0:
        return "none in the loop (met for the daemon's code; the simulator allocates)"
    return f"none in the loop (missed: {by_origin['daemon']} in the daemon's code)"


def alloc(bench):
    seconds = 2.0 if bench.quick else 4.0
    if not bench.alloc_count.exists():
        return RowResult([Figure("-", "allocations in the sender loop", "not built", "none",
                                 "-")])
    with scratch_dir() as workdir:
        report = workdir / "alloc.jsonl"
        # A backtrace per allocation costs tens of microseconds here: at 1 kHz + 1 kHz
        # the sender still keeps up and pauses, so every path of the loop runs.
        env = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "1000", "G_SLICE": "always-malloc"}
        with Scenario(bench, env=env, prefix_env={"LD_PRELOAD": str(bench.alloc_count),
                                                  "BENCH_ALLOC_REPORT": str(report)}) as sc:
            rx = sc.start_receiver()
            sc.start_streaming("gyro_enabled=1&accel_enabled=1&gyro_rate_div=7&accel_rate_div=0")
            time.sleep(seconds)
            sc.stop_streaming()
            rx.stop_with_summary()
            sc.daemon.stop(timeout=20)  # the module writes its report at exit
        lines = [json.loads(line) for line in report.read_text().splitlines()]
    head, sites = lines[0], lines[1:]
    by_origin = {"daemon": 0, "simulator": 0}
    examples = {}
    for site in sites:
        frames = resolve_frames(bench, site["frames"])
        in_sim = any(fn in DEVICE_SEAM for fn, _ in frames)
        origin = "simulator" if in_sim else "daemon"
        by_origin[origin] += site["loop"]
        ours = [fn for fn, obj in frames if obj == "brenmar"]
        key = " <- ".join(ours[:4]) or frames[0][0]
        examples.setdefault(origin, {}).setdefault(key, 0)
        examples[origin][key] += site["loop"]
    passes = head["sends"] + head["pauses"]
    top_sim = sorted(examples.get("simulator", {}).items(), key=lambda kv: -kv[1])[:2]
    return RowResult([Figure(
        "-", "heap allocations on the sender thread while streaming",
        f"daemon code: {by_origin['daemon']}; simulated devices (platform/devices/sim): "
        f"{by_origin['simulator']} ({by_origin['simulator'] / max(1, passes):.1f} per pass) "
        f"over {head['sends']} sends + {head['pauses']} idle passes; start-up {head['startup']}, "
        f"exit path {head['exit']}"
        + (f"; top simulator sites: {'; '.join(f'{k} ({v})' for k, v in top_sim)}"
           if top_sim else ""),
        alloc_goal(by_origin),
        f"{seconds:g} s at 1 kHz + 1 kHz under LD_PRELOAD=bench/alloc_count.so (counts malloc, "
        "calloc, realloc, memalign on the thread the daemon starts itself, between its first "
        "and last sendto/usleep; call sites by backtrace + addr2line, a site counts as the "
        "simulator's when dev_open/dev_ioctl/dev_close is on its stack; G_SLICE=always-malloc)")],
        {"head": head, "by_origin": by_origin, "sites": examples})


# ---------------------------------------------------------------- control

def wrk(host, url, seconds):
    r = host.run_receiver(["wrk", "-t2", "-c8", f"-d{seconds}s", "--latency", url],
                          capture_output=True, text=True, timeout=seconds + 30)
    out = r.stdout

    def unit(v):
        for suffix, scale in (("us", 1e3), ("ms", 1e6), ("s", 1e9)):
            if v.endswith(suffix):
                return float(v[:-len(suffix)]) * scale
        return float(v)
    rps = float(next(line.split()[1] for line in out.splitlines()
                     if line.startswith("Requests/sec:")))
    dist = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] in ("50%", "90%", "99%"):
            dist[parts[0]] = unit(parts[1])
    return {"rps": rps, "latency": dist}


def control_syslog():
    """Where the control rows' daemon logs: a real rsyslogd where there is one."""
    return "rsyslog" if rsyslog_available() else "quiet"


SYSLOG_HOW = {
    "rsyslog": "the daemon's syslog to a real rsyslogd (Debian's, imuxsock on the /dev/log "
               "of a mount namespace of its own, every line written to a file: "
               "tests/harness/syslog_daemon.py)",
    "quiet": "rsyslogd is not installed: the daemon's syslog falls back to a console that "
             "is /dev/null in its mount namespace",
}


def http_control(bench):
    """control.cgi under load against the HTTP host alone, with the daemon's syslog going
    to a real syslog daemon, and with syslog on the console (benchlib.daemon_syslog)."""
    if not shutil.which("wrk"):
        return RowResult([Figure(7, "HTTP control.cgi without a command", "wrk not installed",
                                 "-", "-")])
    seconds = 2 if bench.quick else 3
    base = f"http://{CameraHost.CAMERA_IP}:{HTTP_PORT}"
    kind = control_syslog()
    lines = None
    with Scenario(bench, env={"CAMSIM_ACCEL_HZ": "4000"}, syslog=kind) as sc:
        plain = wrk(sc.host, base + ENDPOINT, seconds)
        if sc.syslog is not None:
            lines = sc.syslog_lines()
        # Refused by the HTTP host itself (bad escape) before the endpoint sees it.
        host_only = wrk(sc.host, base + "/local/brenmar/%zz", seconds)
    with Scenario(bench, syslog="console") as as_is:
        console = wrk(as_is.host, base + ENDPOINT, seconds)
    logged = (f"; rsyslogd wrote {lines} lines of the daemon "
              f"({lines / max(1, plain['rps'] * seconds):.1f} a request)" if lines is not None
              else "")
    return RowResult([Figure(
        7, "HTTP control.cgi without a command",
        f"{plain['rps']:.0f} requests/s = {plain['rps'] / host_only['rps']:.2f}x the HTTP "
        f"host alone ({host_only['rps']:.0f}/s); latency p50 {fmt_ns(plain['latency']['50%'])}"
        f", p99 {fmt_ns(plain['latency']['99%'])}{logged}; with syslog falling back to this "
        f"machine's console: {console['rps']:.0f}/s, p50 {fmt_ns(console['latency']['50%'])}",
        "-", f"wrk -t2 -c8 -d{seconds}s --latency from 198.18.0.1, keep-alive; "
        + SYSLOG_HOW[kind] + "; host alone = a request with a bad escape, answered 400 by the "
        "host before the endpoint (same daemon); console = another daemon with no syslog "
        "daemon at all, so that glibc writes each line to /dev/console")],
        {"syslog": kind, "control": plain, "host_only": host_only, "console": console,
         "syslog_lines": lines})


def dbus_control(bench):
    import gi  # here, so that the camera host is made before any GLib thread exists
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    from harness.private_bus import BUS_NAME, INTERFACE, OBJECT_PATH, PrivateBus

    calls = 1000 if bench.quick else 3000
    with PrivateBus(build_dir=bench.build) as bus, \
            Scenario(bench, env={"CAMSIM_ACCEL_HZ": "4000"}, bus_env=bus.env):
        conn = Gio.DBusConnection.new_for_address_sync(
            bus.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

        def call(interface, method, reply):
            return conn.call_sync(BUS_NAME, OBJECT_PATH, interface, method, None,
                                  GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 5000, None)

        if not wait_until(lambda: try_call(lambda: call(INTERFACE, "GetWriteInterval", "(i)")),
                          timeout=10):
            raise RuntimeError("the daemon did not answer on the private bus")

        def timed(interface, method, reply):
            times = []
            for _ in range(calls):
                t = time.perf_counter_ns()
                call(interface, method, reply)
                times.append(time.perf_counter_ns() - t)
            times.sort()
            return {"per_s": calls / (sum(times) / 1e9), "p50": percentile(times, 50),
                    "p99": percentile(times, 99)}

        ping = timed("org.freedesktop.DBus.Peer", "Ping", None)
        get = timed(INTERFACE, "GetWriteInterval", "(i)")
        conn.close_sync(None)
    return RowResult([Figure(
        7, "D-Bus GetWriteInterval",
        f"{get['per_s']:.0f} calls/s = {get['per_s'] / ping['per_s']:.2f}x Peer.Ping on the "
        f"same daemon ({ping['per_s']:.0f}/s); p50 {fmt_ns(get['p50'])}, p99 {fmt_ns(get['p99'])}",
        "-", f"{calls} sequential calls each from one Gio client (Python) through a private "
        "dbus-daemon (scripts/private-bus config); Ping is answered by GDBus itself")],
        {"GetWriteInterval": get, "Ping": ping})


def start_to_first(bench):
    cycles = 10 if bench.quick else 20

    def start_cycles():
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((CameraHost.RECEIVER_IP, MOTION_PORT))
        sock.settimeout(5)

        def request(query):
            return control_request(CameraHost.CAMERA_IP, HTTP_PORT, query)[0]

        first, replies, plain = [], [], []
        request(BOTH_SENSORS)
        for _ in range(cycles):
            t = time.perf_counter_ns()
            request("")
            plain.append(time.perf_counter_ns() - t)
            t = time.perf_counter_ns()
            request(f"cmd=start&target_ip={CameraHost.RECEIVER_IP}")
            replies.append(time.perf_counter_ns() - t)
            sock.recv(64)
            first.append(time.perf_counter_ns() - t)
            request("cmd=stop")
            sock.settimeout(0.05)
            try:
                while True:
                    sock.recv(64)
            except socket.timeout:
                pass
            sock.settimeout(5)
        sock.close()
        return sorted(first), sorted(replies), sorted(plain)

    kind = control_syslog()
    with Scenario(bench, env={"CAMSIM_ACCEL_HZ": "4000"}, syslog=kind) as sc:
        first, replies, plain = sc.host.on_receiver(start_cycles)
    return RowResult([Figure(
        7, "HTTP cmd=start to the first datagram",
        f"p50 {fmt_ns(percentile(first, 50))}, max {fmt_ns(first[-1])} = "
        f"{percentile(first, 50) / percentile(plain, 50):.1f}x a plain request "
        f"(p50 {fmt_ns(percentile(plain, 50))}); start reply itself p50 "
        f"{fmt_ns(percentile(replies, 50))}",
        "-", f"{cycles} start/stop cycles, one new HTTP connection each, from 198.18.0.1; "
        "synthetic 8 kHz + 4 kHz; first datagram on a UDP socket at 198.18.0.1:5000; "
        + SYSLOG_HOW[kind])],
        {"syslog": kind, "first_ns": first, "reply_ns": replies, "plain_ns": plain})


# ---------------------------------------------------------------- live page

WEB_PAGES = 2


def web(bench):
    """The live page with two pages open at 8 kHz + 1 kHz: how long a sample waits from its
    arrival to its frame leaving the receiver, and what is lost on the way."""
    seconds = 10.0 if bench.quick else 30.0
    env = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "1000"}
    with Scenario(bench, env=env) as sc:
        rx = sc.start_receiver(["--web", f"{CameraHost.RECEIVER_IP}:0"])
        port = rx.web_port
        pages = [PageClient(sc.host, port) for _ in range(WEB_PAGES)]
        try:
            if not wait_until(lambda: all(p.status for p in pages), timeout=10):
                raise RuntimeError("the pages got no status: " + rx.stderr)
            cpu0 = proc_cpu_ns(rx.pid)
            sc.start_streaming("gyro_enabled=1&accel_enabled=1&gyro_rate_div=0&accel_rate_div=0")
            t0 = time.monotonic()
            time.sleep(seconds)
            sc.stop_streaming()
            time.sleep(0.5)  # the last frames go out and are acknowledged
            cpu = (proc_cpu_ns(rx.pid) - cpu0) / (time.monotonic() - t0)
            stats = web_get(sc.host, port, "/stats.json")
        finally:
            for p in pages:
                p.close()
        summary = rx.stop_with_summary()
        camsim = sc.stats()
    waits = stats["web"]["frame_latency"]
    by_id = {p["id"]: p for p in stats["web"]["pages"]}
    delivered = sum(camsim["streams"][s]["delivered"] for s in ("gyro_raw", "accel_raw"))
    received = sum(summary["sensors"][s]["count"] for s in ("gyro", "accel"))
    page_parts = []
    for k, (client, status) in enumerate(zip(pages, sorted(by_id.values(),
                                                           key=lambda p: p["id"]))):
        page_parts.append(f"page {k + 1}: {client.frames} frames, {client.samples} samples, "
                          f"{status['frames_dropped']} frames dropped by the receiver "
                          f"({client.skipped} missing by sequence)"
                          + (f", ended early: {client.error}" if client.error else ""))
    return RowResult([Figure(
        "-", f"live page: sample arrival to its frame leaving, {WEB_PAGES} pages at "
             "8 kHz + 1 kHz",
        f"p50 {fmt_ns(waits['p50_us'] * 1e3)}, p99 {fmt_ns(waits['p99_us'] * 1e3)}, max "
        f"{fmt_ns(waits['max_us'] * 1e3)} (n={waits['count']}, over 1 s {waits['over_1s']}); "
        f"loss: simulator delivered {delivered}, receiver records {received}, lost "
        f"{delivered - received}, kernel drops {summary['kernel_drops']}; "
        + "; ".join(page_parts) + f"; receiver CPU {cpu / 1e7:.1f}% of one core",
        "-",
        f"{seconds:g} s, gyro_rate_div=0 and accel_rate_div=0 on the simulated camera; "
        f"brenmar-recv --web at 198.18.0.1 with {WEB_PAGES} pages, each a WebSocket client of "
        "/stream in Python (bench/benchlib.py PageClient) that acknowledges every frame as it "
        "reads it; wait = the receiver's own figure in /stats.json (web.frame_latency: "
        "CLOCK_MONOTONIC when the frame is handed to the pages - the datagram's kernel "
        "arrival time, per sample, 10 us steps); lost = simulator delivered (CAMSIM_STATS) - "
        "records received; frames dropped = the receiver's per-page count; CPU = schedstat "
        "of brenmar-recv over the run")],
        {"seconds": seconds, "frame_latency": waits, "pages": stats["web"]["pages"],
         "clients": [{"frames": p.frames, "samples": p.samples, "skipped": p.skipped,
                      "error": p.error} for p in pages],
         "delivered": delivered, "received": received, "kernel_drops": summary["kernel_drops"],
         "receiver_cpu_pct": cpu / 1e7})


# In table order; `--only` takes these names (and `control` for the last three).

# ---------------------------------------------------------------- fleet

FLEET_SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "scripts" / "camera-fleet"
FLEET_LOAD_SOURCES = 32


def fleet_sizes():
    """1, 4, 16 and as many cameras as the cores allow (about four per core at 8 + 1 kHz)."""
    most = min(250, 4 * len(os.sched_getaffinity(0)))
    return sorted({1, 4, 16, max(16, most)})


class FleetUp:
    """scripts/camera-fleet up … down, with the suffix and folder of this run."""

    def __init__(self, bench, n, daemons=True):
        become_private_root()  # root, or a user namespace of our own
        self.suffix = f"{os.getpid()}x{os.urandom(2).hex()}"
        self._dir = tempfile.TemporaryDirectory(prefix=f"brenmar-fleet-{n}-")
        self.dir = pathlib.Path(self._dir.name)
        argv = [str(FLEET_SCRIPT), "up", "--build", str(bench.build), "--dir", str(self.dir)]
        out = subprocess.run([*argv, *([] if daemons else ["--no-daemons"]), str(n)],
                             env={**os.environ, "FLEET_SUFFIX": self.suffix}, check=True,
                             capture_output=True, text=True, timeout=600).stdout
        info = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.receiver_ns = info["RECEIVER_NS"]
        self.receiver_ip = info["RECEIVER_IP"]
        self.cameras = info["CAMERAS"].split()

    def control(self, what):
        subprocess.run([str(FLEET_SCRIPT), what, self.suffix], check=True, timeout=120)

    def delivered(self):
        total = 0
        for ip in self.cameras:
            stats = json.loads((self.dir / f"cam-{ip}.stats.json").read_text())["streams"]
            total += stats["gyro_raw"]["delivered"] + stats["accel_raw"]["delivered"]
        return total

    def receiver(self, bench):
        """brenmar-recv --json on the fleet's receiver address, port 5000."""
        return Receiver("--json", address=self.receiver_ip, port=MOTION_PORT,
                        netns=self.receiver_ns, build_dir=bench.build)

    def reference(self, argv):
        """A reference loop in the receiver's namespace."""
        return subprocess.Popen(["ip", "netns", "exec", self.receiver_ns, *argv],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def close(self):
        subprocess.run([str(FLEET_SCRIPT), "down", self.suffix], check=True, timeout=600)
        self._dir.cleanup()


def fleet_stream(bench, n, seconds):
    """n cameras at the default rates into one brenmar-recv (default threads)."""
    fleet = FleetUp(bench, n)
    try:
        with fleet.receiver(bench) as rx:
            fleet.control("start")
            time.sleep(seconds)
            fleet.control("stop")
            time.sleep(0.5)
            cpu = proc_cpu_ns(rx.pid)
            summary = rx.stop_with_summary(timeout=60)
        delivered = fleet.delivered()
    finally:
        fleet.close()
    return {"cameras": n, "delivered": delivered, "received": summary["records"],
            "datagrams": summary["datagrams"], "kernel_drops": summary["kernel_drops"],
            "sources": len(summary["sources"]), "threads": summary["threads"],
            "cpu_ns": cpu, "cpu_ns_per_datagram": cpu / max(1, summary["datagrams"])}


FLEET_LOAD_PROCESSES = 4


def recv_under_load(bench, fleet):
    """brenmar-recv for one capacity step; the callable returned ends it with its summary."""
    rx = fleet.receiver(bench)

    def finish():
        with rx:
            return rx.stop_with_summary(timeout=60)
    return finish


def reference_under_load(bench, fleet):
    """bench/recvmmsg_ref recv for one capacity step, as recv_under_load."""
    ref = fleet.reference([str(bench.build / "bench" / "recvmmsg_ref"), "recv",
                           fleet.receiver_ip, str(MOTION_PORT)])
    ref.stderr.readline()  # listening

    def finish():
        ref.send_signal(signal.SIGTERM)
        return json.loads(ref.communicate(timeout=60)[0])
    return finish


def capacity(bench, fleet, source_ips, start, rates, seconds):
    """The highest rate (datagrams/s) the receiver that start(bench, fleet) starts took
    whole, stepping up through rates; and whether every step was taken whole (then the
    load, not the receiver, was the limit)."""
    best, tried, whole = 0, [], True
    share = len(source_ips) // FLEET_LOAD_PROCESSES
    for rate in rates:
        finish = start(bench, fleet)
        loads = [subprocess.Popen(
            ["ip", "netns", "exec", fleet.load_ns, str(fleet.load_binary), "flood",
             fleet.receiver_ip, "5000", str(rate / FLEET_LOAD_PROCESSES), str(seconds),
             *source_ips[k * share:(k + 1) * share]],
            stdout=subprocess.PIPE, text=True) for k in range(FLEET_LOAD_PROCESSES)]
        sent = [json.loads(p.communicate(timeout=seconds + 30)[0]) for p in loads]
        total = sum(x["sent"] for x in sent)
        time.sleep(0.3)
        summary = finish()
        got, drops = summary["datagrams"], summary["kernel_drops"]
        reached = total / max(x["seconds"] for x in sent)
        tried.append({"rate": rate, "sent": total, "reached_per_s": reached,
                      "received": got, "kernel_drops": drops})
        if got != total or drops:
            whole = False
            break
        best = max(best, reached)
    return best, whole, tried


def fleet(bench):
    """Receiver cost per camera, and its zero-loss capacity against a bare recvmmsg loop."""
    seconds = 2.0 if bench.quick else 10.0
    runs = [fleet_stream(bench, n, seconds) for n in fleet_sizes()]
    one = runs[0]["cpu_ns_per_datagram"]
    parts = [f"{r['cameras']} cameras: {r['sources']} sources, lost "
             f"{r['delivered'] - r['received']} of {r['delivered']}, kernel drops "
             f"{r['kernel_drops']}, CPU {r['cpu_ns_per_datagram']:.0f} ns/datagram "
             f"(x{r['cpu_ns_per_datagram'] / one:.2f})" for r in runs]

    # Capacity: one namespace with many source addresses, as fast as the veth allows.
    ref = bench.build / "bench" / "recvmmsg_ref"
    load = FleetUp(bench, 1, daemons=False)
    try:
        load.load_ns = f"brenmar-fleet-0-{load.suffix}"
        load.load_binary = ref
        ips = [f"198.18.200.{i + 1}" for i in range(FLEET_LOAD_SOURCES)]
        for ip in ips:
            subprocess.run(["ip", "-n", load.load_ns, "addr", "add", f"{ip}/16", "dev", "eth0"],
                           check=True)
        steps = [100_000, 200_000, 400_000, 800_000, 0] if bench.quick else \
            [50_000, 100_000, 200_000, 300_000, 400_000, 600_000, 800_000, 1_200_000, 0]
        window = 1.0 if bench.quick else 3.0
        recv_best, recv_whole, recv_tried = capacity(bench, load, ips, recv_under_load, steps,
                                                     window)
        ref_best, ref_whole, ref_tried = capacity(bench, load, ips, reference_under_load, steps,
                                                  window)
    finally:
        load.close()
    most = runs[-1]["cameras"]
    return RowResult([
        Figure("-", f"fleet: 1 to {most} cameras at 8 kHz + 1 kHz into one receiver",
               "; ".join(parts),
               "no loss; CPU per datagram near one camera's",
               f"scripts/camera-fleet N (each camera its own namespace and daemon, one bridge), "
               f"{seconds:g} s of streaming, brenmar-recv --json with its default threads; lost = "
               f"simulator delivered (CAMSIM_STATS) - records received; CPU = the receiver's "
               f"schedstat over the run / datagrams, x = ratio to one camera"),
        Figure("-", "fleet: receiver zero-loss capacity",
               f"brenmar-recv {recv_best / 1e3:.0f}k datagrams/s"
               f"{' (no loss at any step: the load was the limit)' if recv_whole else ''}, "
               f"bare recvmmsg loop {ref_best / 1e3:.0f}k datagrams/s"
               f"{' (no loss at any step: the load was the limit)' if ref_whole else ''}",
               "-",
               f"{FLEET_LOAD_PROCESSES} bench/recvmmsg_ref flood processes from "
               f"{FLEET_LOAD_SOURCES} source addresses in one namespace over the bridge, 34-byte datagrams, rates stepped up ({window:g} s "
               f"each; 0 = as fast as the veth takes them) until one is not taken whole; the "
               f"same steps against bench/recvmmsg_ref recv (one socket, recvmmsg of 64) in the "
               f"same run"),
    ], {"streams": runs, "capacity": {"brenmar_recv": recv_tried, "recvmmsg_ref": ref_tried}})

ROWS = {
    "codec": codec,
    "throughput": throughput,
    "noloss": noloss,
    "latency": latency,
    "idle": idle,
    "alloc": alloc,
    "http": http_control,
    "start": start_to_first,
    "web": web,
    "fleet": fleet,
    "dbus": dbus_control,  # last: its D-Bus client leaves a GLib thread in this process
}
GROUPS = {"control": ["http", "start", "dbus"]}
