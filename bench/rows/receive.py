"""The receive path at a fixed load against the bare receive loop (bench/recv_path.cpp)."""
import json
import os
import statistics
import subprocess

from benchlib import Figure, RowResult

RATE = 100000  # datagrams a second, from SOURCES cameras at 8 kHz
SOURCES = 8
GOAL_RATIO = 1.25
# (format, clock start in seconds, label): the float step from 61 us to 128 s.
CASES = [
    ("compact", 1000, "compact at 1000 s"),
    ("compact", 86400, "compact at 1 day"),
    ("compact", 30 * 86400, "compact at 30 days"),
    ("compact", 1.7e9, "compact at 1.7e9 s"),
    ("precise", 1000, "precise"),
]


def run_path(binary, mode, fmt, clock, seconds, recv_cpu, load_cpu):
    # A network namespace of its own: loopback for this run alone.
    script = ('ip link set lo up && exec "$@"')
    out = subprocess.run(
        ["unshare", "--net", "sh", "-c", script, "sh", str(binary), mode, fmt, f"{clock:.0f}",
         str(RATE), f"{seconds:g}", str(SOURCES), str(recv_cpu), str(load_cpu)],
        check=True, capture_output=True, text=True, timeout=seconds + 30).stdout
    return json.loads(out)


def recv_path(bench):
    """CPU per datagram of one receive thread against the bare loop on the same
    core, the bare loop before and after; the receive thread's allocations."""
    binary = bench.build / "bench" / "recv_path"
    if not binary.exists():
        why = "not built"
        return RowResult([Figure("-", "receiver CPU per datagram / bare recvmmsg loop", why, "-",
                                 "-")], skipped=why)
    cpus = sorted(os.sched_getaffinity(0))
    recv_cpu, load_cpu = (cpus[-2], cpus[-1]) if len(cpus) > 1 else (cpus[0], cpus[0])
    seconds = bench.pick(5, 2, 0.3)
    runs, parts, worst = {}, [], 0.0
    allocations = datagrams = 0
    counted = True  # a sanitizer build counts none
    # A smoke run only shows that both formats go through.
    cases = [CASES[0], CASES[-1]] if bench.mode == "smoke" else CASES
    for fmt, clock, label in cases:
        before = run_path(binary, "bare", fmt, clock, seconds, recv_cpu, load_cpu)
        receiver = run_path(binary, "receiver", fmt, clock, seconds, recv_cpu, load_cpu)
        after = run_path(binary, "bare", fmt, clock, seconds, recv_cpu, load_cpu)
        bare = statistics.mean([before["cpu_ns_per_datagram"], after["cpu_ns_per_datagram"]])
        ratio = receiver["cpu_ns_per_datagram"] / bare
        worst = max(worst, ratio)
        counted = counted and receiver["allocations"] >= 0
        allocations += max(0, receiver["allocations"])
        datagrams += receiver["received"]
        runs[label] = {"bare_before": before, "receiver": receiver, "bare_after": after,
                       "ratio": ratio}
        parts.append(f"{label} {ratio:.2f} ({receiver['cpu_ns_per_datagram']:.0f} vs "
                     f"{before['cpu_ns_per_datagram']:.0f}/{after['cpu_ns_per_datagram']:.0f} ns"
                     f", lost {receiver['sent'] - receiver['received']})")
    met = "met" if worst <= GOAL_RATIO else f"missed by {worst - GOAL_RATIO:.2f}"
    how = (f"bench/recv_path: {SOURCES} cameras at 8 kHz from their clock start, {RATE // 1000}k "
           f"34-byte (38 precise) datagrams/s over loopback in a namespace of its own, sendmmsg "
           f"bursts each ms from core {load_cpu}; one receive thread (brenmar-recv's, records "
           f"handed to the main thread as to the writers) against the bare recvmmsg loop of "
           f"bench/recvmmsg_ref recv, both on core {recv_cpu}, the bare loop before and after; "
           f"{seconds:g} s each after 1 s of warm-up; CPU = the receive thread's schedstat / "
           f"datagrams received")
    figures = [
        Figure("-", "receiver CPU per datagram / bare recvmmsg loop, 100k datagrams/s",
               "; ".join(parts), f"<= {GOAL_RATIO} ({met}: worst {worst:.2f})", how),
        Figure("-", "heap allocations on the receive thread",
               (f"{allocations} over {datagrams} datagrams "
                f"({allocations / max(1, datagrams):.4f} per datagram)" if counted
                else "not counted (a sanitizer build)"),
               "none per datagram" + (" (met)" if counted and allocations == 0 else ""),
               "same runs, after the warm-up (every source admitted): malloc, calloc, realloc "
               "and the aligned allocations on every thread but the load's, counted by "
               "bench/recv_path itself"),
    ]
    return RowResult(figures, {"runs": runs, "worst_ratio": worst, "allocations": allocations})


CAPACITY_RATES = [200000, 300000, 400000, 500000, 600000, 700000, 800000, 900000, 1000000,
                  1100000, 1200000, 1400000, 1700000, 2000000]
CAPACITY_GOAL = 0.8
LOAD_CORES = 3
CAMERA_DATAGRAMS_PER_S = 8000  # 8 kHz gyroscope, the 1 kHz accelerometer in the same datagrams


def step_up(binary, mode, seconds, recv_cpu, load_cpus, rates, threads=1, runs=None,
            tries=1):
    """The highest rate taken whole, stepping up; and what ended the steps. runs, where
    given, gets every step's output. tries: a step that loses is run again up to that
    many times in all, and the steps end only when none of them took it whole."""
    best, why = 0, "every step taken whole"
    for rate in rates:
        for attempt in range(tries):
            out = subprocess.run(
                ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                 str(binary), mode, "compact", "1000", str(rate), f"{seconds:g}", "32",
                 str(recv_cpu), ",".join(str(c) for c in load_cpus), str(threads)],
                check=True, capture_output=True, text=True, timeout=seconds + 30).stdout
            run = json.loads(out)
            if runs is not None:
                runs.append({"rate": rate, "try": attempt + 1, **run})
            expected = rate * (seconds + 1)
            if run["sent_total"] < 0.98 * expected:
                why = f"the load was the limit at {rate // 1000}k"
                return best, why
            whole = run["received_total"] == run["sent_total"] and run["kernel_drops"] == 0
            if whole:
                break
        if not whole:
            why = (f"{run['sent_total'] - run['received_total']} of {run['sent_total']} lost at "
                   f"{rate // 1000}k" + (f", {tries} times" if tries > 1 else ""))
            break
        best = rate
    return best, why


def recv_capacity(bench):
    """Zero-loss capacity of one receive thread against the bare loop on the same core."""
    binary = bench.build / "bench" / "recv_path"
    if not binary.exists():
        why = "not built"
        return RowResult([Figure("-", "receive thread zero-loss capacity on 1 core", why, "-",
                                 "-")], skipped=why)
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < LOAD_CORES + 1:
        why = f"needs {LOAD_CORES + 1} cores"
        return RowResult([Figure("-", "receive thread zero-loss capacity on 1 core", why, "-",
                                 "-")], skipped=why)
    recv_cpu, load_cpus = cpus[-(LOAD_CORES + 1)], cpus[-LOAD_CORES:]
    seconds = bench.pick(3, 2, 0.3)
    rates = CAPACITY_RATES if bench.mode != "smoke" else CAPACITY_RATES[:1]
    bare, bare_why = step_up(binary, "bare", seconds, recv_cpu, load_cpus, rates)
    receiver, receiver_why = step_up(binary, "receiver", seconds, recv_cpu, load_cpus, rates)
    ratio = receiver / bare if bare else float("nan")
    met = "met" if ratio >= CAPACITY_GOAL else f"missed by {CAPACITY_GOAL - ratio:.2f}"
    # A bare loop that took every step was not at its limit: the ratio is a bound.
    bound = "at most " if bare_why.startswith("every") else ""
    if bound:
        met = "not shown: the bare loop's limit not reached"
    cameras = receiver // CAMERA_DATAGRAMS_PER_S
    return RowResult([
        Figure("-", "receive thread zero-loss capacity on 1 core, 34-byte datagrams",
               f"brenmar-recv's receive thread {receiver // 1000}k datagrams/s ({receiver_why}); "
               f"bare recvmmsg loop {bare // 1000}k datagrams/s ({bare_why}); "
               f"ratio {bound}{ratio:.2f}; "
               f"{cameras} cameras at 8 kHz + 1 kHz",
               f">= {CAPACITY_GOAL} ({met})",
               f"bench/recv_path: 32 cameras over loopback in a namespace of its own, the load "
               f"from {LOAD_CORES} threads on cores {','.join(str(c) for c in load_cpus)} "
               f"(sendmmsg bursts each ms; on loopback the kernel's receive work runs on the "
               f"sending core, so this is the receive thread's own share), the receive thread "
               f"(records handed to the main thread) or the bare loop on core {recv_cpu}; rates "
               f"stepped up ({seconds:g} s each after 1 s) until one is not taken whole")],
        {"bare": bare, "receiver": receiver, "ratio": ratio, "bare_why": bare_why,
         "receiver_why": receiver_why})


THREAD_COUNTS = [1, 2, 4, 8]
THREAD_RATES = CAPACITY_RATES + [2400000, 2800000, 3400000, 4000000, 5000000, 6000000]
THREAD_GOAL = 0.8  # K threads take at least 0.8 K times what one takes
THREAD_LOAD_CORES = 6
# One receive thread stalled for a few tens of ms by other work on a shared machine
# loses a step; with eight the odds of that grow eightfold. A step counts as lost only
# when a second run loses it too, for every K alike.
THREAD_TRIES = 2


def busiest_share(run):
    """The share of the datagrams that the busiest socket of the group took."""
    taken = [s["received"] for s in run.get("per_socket", [])]
    return max(taken) / sum(taken) if taken and sum(taken) else float("nan")


def recv_threads(bench):
    """Zero-loss capacity of K receive threads (one socket each) against one."""
    binary = bench.build / "bench" / "recv_path"
    title = "K receive threads zero-loss capacity / one thread, 34-byte datagrams"
    if not binary.exists():
        why = "not built"
        return RowResult([Figure("-", title, why, "-", "-")], skipped=why)
    cpus = sorted(os.sched_getaffinity(0))
    load = min(THREAD_LOAD_CORES, max(1, len(cpus) - 2))
    load_cpus = cpus[-load:]
    # recv_path pins thread i to RECV_CPU + i: the K cores right below the load's, ours all.
    def recv_cpu(k):
        return load_cpus[0] - k
    counts = [k for k in THREAD_COUNTS
              if all(c in cpus and c not in load_cpus for c in range(recv_cpu(k), load_cpus[0]))]
    if bench.mode == "smoke":
        counts = counts[:2]
    if len(counts) < 2:
        why = f"needs {THREAD_LOAD_CORES + 2} cores"
        return RowResult([Figure("-", title, why, "-", "-")], skipped=why)
    seconds = bench.pick(3, 2, 0.3)
    results, parts = {}, []
    worst = None  # (share of K x one thread, K, whether the load ended its steps)
    start = 0
    for k in counts:
        rates = THREAD_RATES[start:] if bench.mode != "smoke" else THREAD_RATES[:1]
        runs = []
        best, why = step_up(binary, "receiver", seconds, recv_cpu(k), load_cpus, rates, k, runs,
                            THREAD_TRIES)
        share = busiest_share(runs[-1]) if runs else float("nan")
        one = results[counts[0]]["best"] if results else best
        ratio = best / one if one else float("nan")
        # Steps the load could not keep up with, or all taken: the threads' limit lies higher.
        bound = why.startswith("the load") or why.startswith("every")
        results[k] = {"best": best, "why": why, "busiest_share": share, "ratio": ratio,
                      "of_k": ratio / k, "lower_bound": bound, "steps": runs}
        if k > 1 and (worst is None or ratio / k < worst[0]):
            worst = (ratio / k, k, bound)
        of_k = f"; {'at least ' if bound else ''}{ratio / k:.2f} of {k} x" if k > 1 else ""
        parts.append(f"K={k} {best // 1000}k ({ratio:.2f}x one thread{of_k}; {why}; busiest "
                     f"socket {100 * share:.0f} % of the datagrams, fair {100 / k:.0f} %)")
        # More threads take at least what fewer took: start a step below it.
        start = max(0, max(i for i, r in enumerate(THREAD_RATES) if r <= best or i == 0) - 1)
    share, k, bound = worst
    if share >= THREAD_GOAL:
        met = f"met: worst K={k} {share:.2f}"
    elif bound:
        met = (f"not shown: the load was the limit at K={k} (at least {share:.2f}, "
               f"gap at most {THREAD_GOAL - share:.2f})")
    else:
        met = f"missed: worst K={k} {share:.2f}, gap {THREAD_GOAL - share:.2f}"
    if results[counts[0]]["why"].startswith("every"):
        met = "not shown: one thread's limit not reached"
    return RowResult([
        Figure("-", title, "; ".join(parts),
               f">= {THREAD_GOAL} K x one thread up to 8 ({met})",
               f"bench/recv_path THREADS: 32 cameras on consecutive ports of one address over "
               f"loopback in a namespace of its own, one SO_REUSEPORT socket a receive thread "
               f"on the K cores below {load_cpus[0]}, the load from {load} threads on cores "
               f"{','.join(str(c) for c in load_cpus)} (sendmmsg bursts each ms); rates stepped "
               f"up ({seconds:g} s each after 1 s) until one is not taken whole in {THREAD_TRIES} "
               f"runs; the busiest "
               f"socket's share at that step (the group's steering program puts each camera on "
               f"one socket)")],
        {"threads": results})
