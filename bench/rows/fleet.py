"""Many cameras into one receiver (scripts/camera-fleet), and the receiver's zero-loss
capacity against a bare recvmmsg loop."""
import json
import os
import pathlib
import signal
import subprocess
import tempfile
import time

from benchlib import (
    GENERATOR_SHORT, Figure, Generators, RowResult, capacity_steps, limit_text)
from harness.clients import MOTION_PORT
from harness.namespaces import become_private_root
from harness.paths import SOURCE_DIR
from harness.procfs import proc_cpu_ns
from harness.receiver import Receiver


# ---------------------------------------------------------------- fleet

FLEET_SCRIPT = SOURCE_DIR / "scripts" / "camera-fleet"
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


def capacity(bench, fleet, start, rates, seconds):
    """The zero-loss capacity (capacity_steps) of the receiver that start(bench, fleet)
    starts, under the fleet's generators."""
    def step(rate, generators):
        finish = start(bench, fleet)
        sent, took = fleet.generators.run(rate, seconds, generators)
        time.sleep(0.3)
        summary = finish()
        got, drops = summary["datagrams"], summary["kernel_drops"]
        return sent, took, got == sent and not drops, {"received": got, "kernel_drops": drops}
    first = min(FLEET_LOAD_PROCESSES, fleet.generators.most)
    # Smoke: one doubling at most, enough to show that it works.
    most = bench.pick(fleet.generators.most, fleet.generators.most,
                      min(fleet.generators.most, 2 * first))
    return capacity_steps(rates, step, first, most)


def fleet(bench):
    """Receiver cost per camera, and its zero-loss capacity against a bare recvmmsg loop."""
    seconds = bench.pick(10.0, 2.0, 1.0)
    sizes = bench.pick(fleet_sizes(), fleet_sizes(), [1, 4])
    runs = [fleet_stream(bench, n, seconds) for n in sizes]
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
        ips = [f"198.18.200.{i + 1}" for i in range(FLEET_LOAD_SOURCES)]
        for ip in ips:
            subprocess.run(["ip", "-n", load.load_ns, "addr", "add", f"{ip}/16", "dev", "eth0"],
                           check=True)
        # The receiver is not pinned; the generators take a core each, the last ones first.
        cpus = sorted(os.sched_getaffinity(0))
        load.generators = Generators(ref, load.load_ns, load.receiver_ip, MOTION_PORT, ips,
                                     list(reversed(cpus[2:])) or cpus)
        steps = bench.pick([50_000, 100_000, 200_000, 300_000, 400_000, 600_000, 800_000,
                            1_200_000, 0], [100_000, 200_000, 400_000, 800_000, 0], [100_000, 0])
        window = bench.pick(3.0, 1.0, 0.5)
        recv_cap = capacity(bench, load, recv_under_load, steps, window)
        ref_cap = capacity(bench, load, reference_under_load, steps, window)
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
               f"brenmar-recv {recv_cap['best'] / 1e3:.0f}k datagrams/s "
               f"({limit_text(recv_cap)}), bare recvmmsg loop {ref_cap['best'] / 1e3:.0f}k "
               f"datagrams/s ({limit_text(ref_cap)})",
               "-",
               f"bench/recvmmsg_ref flood processes (sendmmsg bursts, sleeping to deadlines "
               f"between them), {FLEET_LOAD_PROCESSES} to begin with, each on a core of its own, "
               f"from {FLEET_LOAD_SOURCES} source addresses in one namespace over the bridge, "
               f"34-byte datagrams, rates stepped up ({window:g} s each; 0 = as fast as the "
               f"generators go) until one is not taken whole; a step the generators reached "
               f"below {GENERATOR_SHORT:.0%} of its rate runs again with twice the generators; "
               f"the same steps against bench/recvmmsg_ref recv (one socket, recvmmsg of 64) "
               f"in the same run"),
    ], {"streams": runs, "capacity": {"brenmar_recv": recv_cap, "recvmmsg_ref": ref_cap}})
