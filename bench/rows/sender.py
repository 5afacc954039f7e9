"""The sender thread's cost beside the stream: its idle polling loop, and the heap
allocations it makes while streaming."""
import json
import pathlib
import subprocess
import time

from benchlib import Figure, PauseReference, RowResult, Scenario, replay_env, scratch_dir
from harness.procfs import proc_cpu_ns, task_cpu_ns, wakeups
from rows.stream import measure_window, reference_window


# ---------------------------------------------------------------- idle

def idle(bench):
    window = bench.pick(5.0, 3.0, 1.0)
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
    seconds = bench.pick(4.0, 2.0, 1.0)
    if not bench.alloc_count.exists():
        return RowResult([Figure("-", "allocations in the sender loop", "not built", "none",
                                 "-")], skipped=f"{bench.alloc_count} not built")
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
        "and last send (sendto, sendmmsg) or usleep; call sites by backtrace + addr2line, a "
        "site counts as the "
        "simulator's when dev_open/dev_ioctl/dev_close is on its stack; G_SLICE=always-malloc)")],
        {"head": head, "by_origin": by_origin, "sites": examples})


# ---------------------------------------------------------------- CPU per datagram

SENDER_CPU_GOAL = 0.7


def sender_cpu(bench):
    """The daemon's CPU per datagram at 8 kHz + 4 kHz against the bare sendto loop's."""
    warmup, window = bench.pick((1.0, 10.0), (0.5, 3.0), (0.2, 0.5))
    ref_warmup, ref_window = bench.pick((0.5, 2.0), (0.3, 1.0), (0.1, 0.3))
    refs = [reference_window(bench, ref_warmup, ref_window)]
    env = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "4000"}
    with Scenario(bench, env=env) as sc:
        rx = sc.start_receiver()
        sender = sc.start_streaming()
        w = measure_window(sc.pid, [sender], rx.pid, warmup, window, 0)
        sc.stop_streaming()
        rx.stop_with_summary()
    refs.append(reference_window(bench, ref_warmup, ref_window))
    rate = w["out"] / w["t"]
    paced = reference_window(bench, warmup, window, rate=rate)
    paced_ns = paced["cpu"] / max(1, paced["out"])
    ref_each = [r["cpu"] / max(1, r["out"]) for r in refs]
    ref_ns = sum(ref_each) / len(ref_each)
    daemon_ns = w["proc_cpu"] / max(1, w["out"])
    thread_ns = w["cpu"] / max(1, w["out"])
    ratio = daemon_ns / ref_ns
    gap = "met" if ratio <= SENDER_CPU_GOAL else f"gap {ratio - SENDER_CPU_GOAL:.2f}"
    return RowResult([Figure(
        2, "CPU per datagram at 8 kHz + 4 kHz, daemon / bare sendto",
        f"{ratio:.2f} ({daemon_ns:.0f} ns whole daemon, {thread_ns:.0f} ns its sender thread, "
        f"{w['out'] / w['t']:.0f} datagrams/s; bare sendto loop {ref_each[0]:.0f} ns before, "
        f"{ref_each[1]:.0f} ns after; the same loop paced as the daemon is, at its rate: "
        f"{paced_ns:.0f} ns, daemon / paced {daemon_ns / paced_ns:.2f})",
        f"<= {SENDER_CPU_GOAL} ({gap})",
        f"the daemon streaming the simulated sensors at 8 kHz + 4 kHz to brenmar-recv, "
        f"{window:g} s window after {warmup:g} s; CPU = schedstat run time of every thread of "
        f"the daemon (simulated devices included) / Udp OutDatagrams of its namespace; the "
        f"bare loop (bench/sendto_ref send, 34 bytes, flat out) in a camera namespace of its "
        f"own before and after, {ref_window:g} s windows; paced = bench/sendto_ref paced "
        f"(usleep(250), then a sendto for each datagram due at the daemon's rate), a window "
        f"as long as the daemon's, to show what the pauses and the receiver's wake-ups cost "
        f"any sender at this rate")],
        {"daemon": w, "references": refs, "paced": paced, "ratio": ratio})
