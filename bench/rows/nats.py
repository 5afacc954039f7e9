"""The fleet's JetStream hand-off, measured: what one receiver takes without loss
on one core of its own, with and without publishing into a 3-replica stream,
against a bare recvmmsg loop on the same core; arrival-to-acknowledgement
latency; how fast --from-nats reads a camera back; and the cameras per receiver
that follow. The load (bench/recvmmsg_ref flood) and the cluster run on other
cores, so that the receiver, not the generator, is what is measured. And a
fleet from scripts/camera-fleet: cameras, two receivers and a cluster at once."""
import json
import os
import pathlib
import signal
import struct
import subprocess
import tempfile
import time

from benchlib import (
    BOTH_SENSORS, GENERATOR_SHORT, Figure, Generators, RowResult, Scenario, capacity_steps,
    limit_text)
from harness.clients import MOTION_PORT
from harness.namespaces import become_private_root
from harness.nats_cluster import NatsClient, NatsCluster
from harness.paths import SOURCE_DIR
from harness.receiver import Receiver
from rows.fleet import FleetUp, fleet_sizes

LOAD_SOURCES = 32
LOAD_PROCESSES = 6
RECEIVER_CORES = 1
# A camera at the default rates, 8 kHz gyroscope + 1 kHz accelerometer: one
# datagram a gyroscope sample, the accelerometer riding along on every eighth.
CAMERA_DATAGRAMS_PER_S = 8000
CAMERA_RECORDS_PER_S = 9000


def cpu_split():
    """(receiver cores, the rest) of the CPUs this process may use."""
    cpus = sorted(os.sched_getaffinity(0))
    return cpus[:RECEIVER_CORES], cpus[RECEIVER_CORES:]


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


class Load:
    """The capacity fleet (rows.FleetUp without daemons) with LOAD_SOURCES addresses, and
    its generators, one to a core of cores."""

    def __init__(self, bench, cores):
        self.fleet = FleetUp(bench, 1, daemons=False)
        self.ns = f"brenmar-fleet-0-{self.fleet.suffix}"
        self.ips = [f"198.18.200.{i + 1}" for i in range(LOAD_SOURCES)]
        for ip in self.ips:
            subprocess.run(["ip", "-n", self.ns, "addr", "add", f"{ip}/16", "dev", "eth0"],
                           check=True)
        self.binary = bench.build / "bench" / "recvmmsg_ref"
        self.generators = Generators(self.binary, self.ns, self.fleet.receiver_ip, MOTION_PORT,
                                     self.ips, cores)

    def flood(self, rate, seconds, processes=LOAD_PROCESSES, ips=None):
        return self.generators.run(rate, seconds, processes, ips)

    def close(self):
        self.fleet.close()


def receiver(bench, load, cores, *args):
    r = Receiver("--json", "--threads", str(RECEIVER_CORES), *args,
                 address=load.fleet.receiver_ip, port=MOTION_PORT, netns=load.fleet.receiver_ns,
                 build_dir=bench.build)
    for task in os.listdir(f"/proc/{r.pid}/task"):
        os.sched_setaffinity(int(task), cores)
    return r


def step_up(bench, load, rates, seconds, start):
    """capacity_steps with start() -> finish(sent) -> (whole, figures) a step."""
    def step(rate, generators):
        finish = start()
        sent, took = load.flood(rate, seconds, generators)
        time.sleep(0.3)
        whole, figures = finish(sent)
        return sent, took, whole, figures
    first = min(LOAD_PROCESSES, load.generators.most)
    # Smoke: one doubling at most, enough to show that it works.
    most = bench.pick(load.generators.most, load.generators.most,
                      min(load.generators.most, 2 * first))
    # Between two rates 100k apart, two halvings: the ratio of the two capacities to 25k.
    return capacity_steps(rates, step, first, most, refine=bench.pick(2, 1, 0))


def nats(bench):
    seconds = bench.pick(3.0, 1.0, 0.5)
    rates = bench.pick(
        [50_000, 100_000, 150_000, 200_000, 250_000, 300_000, 350_000, 400_000, 450_000,
         500_000, 550_000, 600_000, 700_000, 800_000, 0],
        [100_000, 200_000, 300_000, 400_000, 450_000, 500_000, 600_000, 700_000, 0],
        [100_000])
    cores, others = cpu_split()
    load = Load(bench, others)
    folder = tempfile.TemporaryDirectory(prefix="brenmar-bench-nats-")
    cluster = NatsCluster(folder.name, netns=load.fleet.receiver_ns, cpus=others).start()
    results = {}
    try:
        def plain():
            rx = receiver(bench, load, cores)

            def finish(sent):
                with rx:
                    s = rx.stop_with_summary(timeout=60)
                return s["datagrams"] == sent and not s["kernel_drops"], {
                    "received": s["datagrams"], "kernel_drops": s["kernel_drops"]}
            return finish

        def published():
            rx = receiver(bench, load, cores, "--nats", cluster.urls, "--nats-linger", "30")

            def finish(sent):
                with rx:
                    s = rx.stop_with_summary(timeout=90)
                n = s["nats"]
                whole = (s["datagrams"] == sent and not s["kernel_drops"]
                         and n["records_acked"] == s["records"] and not n["records_dropped"])
                return whole, {"received": s["datagrams"], "kernel_drops": s["kernel_drops"],
                               "records": s["records"], "acked": n["records_acked"],
                               "dropped": n["records_dropped"],
                               "p50_s": n["ack_latency_p50_s"], "p99_s": n["ack_latency_p99_s"]}
            return finish

        def bare():
            ref = subprocess.Popen(
                ["ip", "netns", "exec", load.fleet.receiver_ns, "taskset", "-c", cpu_list(cores),
                 str(load.binary), "recv", load.fleet.receiver_ip, str(MOTION_PORT)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            ref.stderr.readline()  # listening

            def finish(sent):
                ref.send_signal(signal.SIGTERM)
                r = json.loads(ref.communicate(timeout=60)[0])
                return r["datagrams"] == sent and not r["kernel_drops"], r
            return finish

        for name, start in (("plain", plain), ("nats", published), ("bare", bare)):
            results[name] = step_up(bench, load, rates, seconds, start)

        # Latency at a steady fleet-like load, and a camera read back.
        steady = bench.pick(100_000, 100_000, 20_000)
        rx = receiver(bench, load, cores, "--nats", cluster.urls, "--nats-linger", "30")
        with rx:
            load.flood(steady, 2 * seconds)
            time.sleep(0.3)
            summary = rx.stop_with_summary(timeout=90)
        # One camera with many records, to read back.
        rx = receiver(bench, load, cores, "--nats", cluster.urls, "--nats-linger", "30")
        with rx:
            load.flood(steady, 2 * seconds, 1, ips=load.ips[:1])
            time.sleep(0.3)
            big = rx.stop_with_summary(timeout=90)
        camera = max(big["sources"], key=lambda s: s["records"])
        t0 = time.monotonic()
        read = subprocess.run(
            ["ip", "netns", "exec", load.fleet.receiver_ns, str(bench.recv), "--from-nats",
             cluster.urls, "--source", camera["source"], "--json"],
            capture_output=True, text=True, timeout=120)
        read_s = time.monotonic() - t0
        back = json.loads(read.stdout) if read.returncode == 0 else {"records": 0}
    finally:
        cluster.close()
        folder.cleanup()
        load.close()

    def capacity_text(name):
        return f"{results[name]['best'] / 1e3:.0f}k datagrams/s ({limit_text(results[name])})"

    plain_best, nats_best, bare_best = (results[k]["best"] for k in ("plain", "nats", "bare"))
    ratio = nats_best / plain_best if plain_best else 0.0
    n = summary["nats"]
    cameras = plain_best / CAMERA_DATAGRAMS_PER_S
    cameras_nats = nats_best / CAMERA_DATAGRAMS_PER_S
    cores_text = f"{RECEIVER_CORES} core{'s' if RECEIVER_CORES > 1 else ''} ({cpu_list(cores)})"
    return RowResult([
        Figure("-", f"receiver zero-loss capacity on {cores_text}, 34-byte datagrams",
               f"brenmar-recv {capacity_text('plain')}; into a 3-replica stream "
               f"{capacity_text('nats')} (ratio {ratio:.2f}); bare recvmmsg loop on the same "
               f"{cores_text} {capacity_text('bare')}",
               "-",
               f"the receiver (--threads {RECEIVER_CORES}) and the bare loop pinned to "
               f"{cores_text}; bench/recvmmsg_ref flood processes (sendmmsg bursts, sleeping "
               f"to deadlines between them) from {LOAD_SOURCES} addresses, each on a core of "
               f"its own among the others, {LOAD_PROCESSES} to begin with, and the 3 "
               f"nats-server nodes on the other cores; rates stepped up ({seconds:g} s each; "
               f"0 = as fast as the generators go) until one is not taken whole (with NATS: "
               f"every record acknowledged, none dropped), then halved (twice in a full "
               f"run) between the last rate taken whole and that one; a step the generators "
               f"reached below {GENERATOR_SHORT:.0%} of its rate runs again with twice the "
               f"generators, "
               f"until the receiver is the limit or no core is left for another"),
        Figure("-", "cameras per receiver at 8 kHz + 1 kHz",
               f"{cameras:.0f} on {cores_text} without NATS, {cameras_nats:.0f} "
               f"publishing to NATS", "-",
               f"zero-loss capacity / {CAMERA_DATAGRAMS_PER_S} datagrams/s a camera"),
        Figure("-", "arrival to acknowledgement, 3-replica stream",
               f"p50 {n['ack_latency_p50_s'] * 1e3:.1f} ms, p99 "
               f"{n['ack_latency_p99_s'] * 1e3:.1f} ms ({n['records_acked']} records, "
               f"{n['batches_acked']} messages, {n['retries']} retries)" if
               n["ack_latency_p50_s"] is not None else "no acknowledgement",
               "-",
               f"{steady / 1e3:.0f}k datagrams/s ({2 * steady / 1e3:.0f}k records/s) from "
               f"{LOAD_SOURCES} sources for {2 * seconds:g} s; from each record's kernel receive "
               f"time to the acknowledgement of its message (messages close at 50 ms)"),
        Figure("-", "--from-nats read-back of one camera",
               f"{back['records'] / read_s / 1e3:.0f}k records/s ({back['records']} records "
               f"in {read_s:.2f} s, whole process)", "-",
               f"brenmar-recv --from-nats --json of one camera that sent {steady / 1e3:.0f}k "
               f"datagrams/s for {2 * seconds:g} s (start, connection and summary included)"),
    ], {"capacity": results,
        "ratio": ratio, "steady": summary.get("nats"), "read_back": {
            "records": back["records"], "seconds": read_s}})


def cpu_idle_share(before, after):
    """The share of the machine's CPU time that was idle between two /proc/stat readings."""
    delta = [b - a for a, b in zip(before, after)]
    return (delta[3] + delta[4]) / max(1, sum(delta))  # idle + iowait


def proc_stat():
    with open("/proc/stat") as f:
        return [int(v) for v in f.readline().split()[1:]]


def nats_fleet(bench):
    """scripts/camera-fleet --receivers 2 --nats-nodes 3 with as many cameras as this
    machine simulates: every record a camera delivered, taken and acknowledged?"""
    become_private_root()
    n = bench.pick(fleet_sizes()[-1], 16, 4)
    receivers = 2
    seconds = bench.pick(10.0, 3.0, 1.0)
    script = SOURCE_DIR / "scripts" / "camera-fleet"
    suffix = f"{os.getpid()}x{os.urandom(2).hex()}"
    folder = tempfile.TemporaryDirectory(prefix=f"brenmar-nats-fleet-{n}-")
    fleet_dir = pathlib.Path(folder.name)
    try:
        subprocess.run([str(script), "up", "--build", str(bench.build), "--dir", str(fleet_dir),
                        "--receivers", str(receivers), "--nats-nodes", "3", str(n)],
                       env={**os.environ, "FLEET_SUFFIX": suffix}, check=True,
                       capture_output=True, text=True, timeout=600)
        stat0 = proc_stat()
        subprocess.run([str(script), "start", suffix], check=True, timeout=120)
        time.sleep(seconds)
        subprocess.run([str(script), "stop", suffix], check=True, timeout=120)
        stat1 = proc_stat()
        time.sleep(0.5)
        lines = (fleet_dir / "receivers.txt").read_text().splitlines()
        for line in lines:
            os.kill(int(line.split()[1]), signal.SIGINT)
        summaries = []
        for line in lines:
            path = fleet_dir / f"recv-{line.split()[0]}.json"
            deadline = time.monotonic() + 60
            while not path.read_text().strip().endswith("}") and time.monotonic() < deadline:
                time.sleep(0.1)
            summaries.append(json.loads(path.read_text()))
        delivered = overruns = 0
        for line in (fleet_dir / "fleet.txt").read_text().splitlines():
            streams = json.loads(pathlib.Path(line.split()[3]).read_text())["streams"]
            for s in ("gyro_raw", "accel_raw"):
                delivered += streams[s]["delivered"]
                overruns += streams[s]["overruns"]
    finally:
        subprocess.run([str(script), "down", suffix], check=False, timeout=600)
        folder.cleanup()
    received = sum(s["records"] for s in summaries)
    acked = sum(s["nats"]["records_acked"] for s in summaries)
    dropped = sum(s["nats"]["records_dropped"] for s in summaries)
    drops = sum(s["kernel_drops"] for s in summaries)
    idle = cpu_idle_share(stat0, stat1)
    limit = ("the machine is the limit: the simulated cameras' FIFOs overran"
             if overruns else "the machine had no idle CPU left" if idle < 0.05 else
             "neither receivers nor machine at their limit")
    return RowResult([
        Figure("-", f"fleet: {n} cameras, {receivers} receivers, a 3-node cluster",
               f"delivered {delivered}, received {received} (lost {delivered - received}), "
               f"acknowledged {acked}, dropped {dropped}, kernel drops {drops}; camera FIFO "
               f"overruns {overruns}; machine idle {idle * 100:.0f}% ({limit})", "no loss",
               f"scripts/camera-fleet --receivers {receivers} --nats-nodes 3 {n} (cameras at "
               f"8 kHz + 1 kHz, camera j to receiver j mod {receivers}), {seconds:g} s; "
               f"delivered and overruns from CAMSIM_STATS, received and acknowledged from the "
               f"receivers' --json; idle from /proc/stat over the streaming"),
    ], {"cameras": n, "receivers": summaries, "delivered": delivered, "overruns": overruns,
        "idle": idle})


def read_back_peak_rss(binary, url, camera):
    """--from-nats --json of camera: (its summary, its peak resident memory in bytes)."""
    reader = subprocess.Popen([str(binary), "--from-nats", url, "--source", camera, "--json"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    out = reader.stdout.read()
    _, status, usage = os.wait4(reader.pid, 0)
    reader.returncode = os.waitstatus_to_exitcode(status)
    if reader.returncode != 0:
        raise RuntimeError(f"--from-nats ended with {reader.returncode}")
    return json.loads(out), usage.ru_maxrss * 1024


def nats_read_memory(bench):
    """The reader's peak memory against what it reads: one camera's stream of
    messages of 4096 precise records each, stored directly, read back whole."""
    per_message = 4096
    sizes = bench.pick([1000, 4000], [500, 2000], [20, 80])
    record = struct.Struct("<dqBIffff")
    camera = "198.18.0.50:5000"
    name = camera.encode()
    folder = tempfile.TemporaryDirectory(prefix="brenmar-bench-nats-memory-")
    cluster = NatsCluster(folder.name).start()
    peaks = []
    try:
        with NatsClient(cluster.url(0)) as nc:
            nc.request("$JS.API.STREAM.CREATE.BRENMAR",
                       {"name": "BRENMAR", "subjects": ["brenmar.>"], "num_replicas": 3,
                        "storage": "file"})
            stored = 0
            for size in sizes:
                for b in range(stored, size):
                    body = bytearray(b"BRN1G" + struct.pack("<BHQQB", 0, per_message, 1, b + 1,
                                                            len(name))
                                     + name + bytes(per_message * record.size))
                    at = 25 + len(name)
                    for i in range(per_message):
                        seq = b * per_message + i
                        record.pack_into(body, at, 1000 + seq / 8000, 0, ord("P"), seq, 0.0,
                                         1.0, -2.0, 0.5)
                        at += record.size
                    nc.publish("brenmar.198_18_0_50.5000.gyro", bytes(body),
                               {"Nats-Msg-Id": f"memory-{b}"})
                stored = size
                back, peak = read_back_peak_rss(bench.build / "tools" / "recv" / "brenmar-recv",
                                                cluster.url(0), camera)
                if back["records"] != size * per_message:
                    raise RuntimeError(f"read {back['records']} of {size * per_message} records")
                peaks.append((back["records"], peak))
    finally:
        cluster.close()
        folder.cleanup()
    text = ", ".join(f"{peak / 2**20:.0f} MiB for {records / 1e6:.1f} M records"
                     for records, peak in peaks)
    return RowResult([
        Figure("-", "--from-nats peak memory against what it reads", text,
               "bounded: no growth with the records read",
               f"one camera's stream in a 3-node cluster, messages of {per_message} precise "
               f"records (37 bytes each) published directly, read back whole with --json; "
               f"peak resident memory of the reader from wait4"),
    ], {"peaks": [{"records": r, "max_rss_bytes": p} for r, p in peaks]})


def nats_layout(bench):
    """The two message layouts on the same records (bench/nats_layout): bytes per record
    in the stream's messages and the CPU of publishing and reading a record, for a steady
    camera at 8 + 1 kHz and a noisy one."""
    measure = "NATS message layouts: bytes and CPU per record, plain against packed"
    binary = bench.build / "bench" / "nats_layout"
    if not binary.exists():
        why = "not built (zstd missing)"
        return RowResult([Figure("-", measure, why, "-", "-")], skipped=why)
    seconds, reps = bench.pick(60, 20, 2), bench.pick(5, 3, 1)
    runs = {}
    for jitter_ns in (1000, 15000):
        out = subprocess.run([str(binary), "--seconds", str(seconds), "--reps", str(reps),
                              "--arrival-jitter-ns", str(jitter_ns)],
                             check=True, capture_output=True, text=True).stdout
        runs[jitter_ns] = [json.loads(line) for line in out.splitlines() if line.strip()]

    def line(rows, case):
        by = {r["layout"]: r for r in rows if r.get("case") == case and "layout" in r}
        parts = []
        for layout in ("plain", "packed"):
            r = by[layout]
            parts.append(f"{layout} {r['bytes'] / r['records']:.2f} B/record, publish "
                         f"{r['publish_cpu_ns'] / r['records']:.0f} ns, read "
                         f"{r['read_cpu_ns'] / r['records']:.0f} ns CPU/record")
        return "; ".join(parts) + f" ({by['plain']['bytes'] / by['packed']['bytes']:.1f}x fewer bytes)"

    def choices(rows, case):
        levels = [r for r in rows if r.get("case") == case and r.get("choice") == "level"]
        return ", ".join(f"level {r['level']} {r['varint_bytes'] / r['records']:.2f} "
                         f"(fixed width {r['fixed_width_bytes'] / r['records']:.2f})"
                         for r in levels)

    how = (f"bench/nats_layout: {seconds} s of a camera's records through the receiver's batcher "
           f"(1024 records or 50 ms a message) and its decoder, CPU time of the best of {reps}; "
           "steady: the simulator's motion and noise, the driver's time on its grid, arrivals "
           "180 us after it with uniform jitter; noisy: counts uniform over 16 bits, time "
           "+-40 us, arrivals +-1 ms")
    figures = [
        Figure("-", measure + ", steady, arrivals +-1 us", line(runs[1000], "steady"),
               "packed <= 4 B/record", how),
        Figure("-", measure + ", steady, arrivals +-15 us", line(runs[15000], "steady"),
               "packed <= 4 B/record", how),
        Figure("-", measure + ", noisy", line(runs[15000], "noisy"), "-", how),
        Figure("-", "packed layout's choices: gyroscope B/record by zstd level, varints "
               "(fixed-width columns)",
               "steady +-15 us: " + choices(runs[15000], "steady") + "; noisy: "
               + choices(runs[15000], "noisy"), "-", how),
    ]
    return RowResult(figures, {"runs": {str(k): v for k, v in runs.items()}})


# (name, --nats-layout, batching options) of the stream-bytes row's runs.
RUNS = (("plain", "plain", ()), ("packed", "packed", ()),
        ("packed1s", "packed", ("--nats-batch", "16384", "--nats-batch-ms", "1000")))


def nats_stream_bytes(bench):
    """What a camera streaming precise records at 8 + 1 kHz costs in a 3-replica stream, in
    each layout: the simulated camera, one receiver publishing, the stream's own count of
    its bytes (a replica's, each message with its subject and headers)."""
    seconds = bench.pick(20.0, 8.0, 2.0)
    folder = tempfile.TemporaryDirectory(prefix="brenmar-bench-nats-bytes-")
    results = {}
    with Scenario(bench, env={"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "1000"}) as sc:
        cluster = NatsCluster(folder.name, netns=sc.host.receiver_ns).start()
        try:
            sc.control("record_format=precise")
            for run, layout, batching in RUNS:
                stream = f"BYTES_{run.upper()}"
                rx = sc.start_receiver(["--nats", cluster.urls, "--nats-layout", layout,
                                        "--nats-stream", stream, "--nats-subject",
                                        f"bytes{run}", *batching])
                sc.start_streaming(BOTH_SENSORS)
                time.sleep(seconds)
                sc.stop_streaming()
                time.sleep(0.5)
                summary = rx.stop_with_summary(timeout=60)
                sc.receiver = None
                with NatsClient(cluster.url(0), netns=sc.host.receiver_ns) as nc:
                    state = nc.stream_info(stream)["state"]
                n = summary["nats"]
                if n["records_acked"] != n["records_offered"] or not n["records_acked"]:
                    raise RuntimeError(f"{run}: not every record stored: {n}")
                results[run] = {"records": n["records_acked"], "messages": state["messages"],
                                   "bytes": state["bytes"]}
        finally:
            cluster.close()
            folder.cleanup()
    per = {k: v["bytes"] / v["records"] for k, v in results.items()}
    day = 9000 * 86400
    text = "; ".join(
        f"{label} {per[run]:.2f} B/record ({results[run]['records']} records in "
        f"{results[run]['messages']} messages; {per[run] * day / 1e9:.1f} GB a camera-day "
        f"a replica)" for run, label in (("plain", "plain"), ("packed", "packed"),
                                         ("packed1s", "packed in 1 s messages")))
    return RowResult([
        Figure("-", "NATS stream bytes per record, a camera at 8 + 1 kHz precise",
               text + f" (packed: {per['plain'] / per['packed']:.1f}x fewer)",
               "packed <= 4 B/record",
               f"the simulated camera streaming precise records for {seconds:.0f} s a layout to "
               f"one receiver with --nats into a 3-node cluster (defaults: 1024 records or "
               f"50 ms a message; 1 s messages: --nats-batch 16384 --nats-batch-ms 1000); the "
               f"stream's state.bytes over the records acknowledged"),
    ], results)
