"""What the benchmark rows share beyond the harness (tests/harness: the camera
host, the daemon, the receiver, the /proc readers, the HTTP client): the
scenario with the daemon in a camera host of its own, the bare pause loop,
replay files and figures.

Rows take what they need from here; none of it keeps results between rows.
"""
import base64
import contextlib
import dataclasses
import json
import math
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.request

TOP = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests"))
from harness.camera_host import CameraHost  # noqa: E402
from harness.clients import HTTP_PORT, control_request  # noqa: E402
from harness.daemon import Daemon  # noqa: E402
from harness.paths import recv_binary  # noqa: E402
from harness.procfs import status, task_comm, tasks  # noqa: E402
from harness.receiver import on_camera_host  # noqa: E402
from harness.syslog_daemon import SyslogDaemon  # noqa: E402

BOTH_SENSORS = "gyro_enabled=1&accel_enabled=1&gyro_rate_div=0&accel_rate_div=0"


@dataclasses.dataclass(frozen=True)
class Bench:
    """The programs under test and the run's settings, handed to every row."""
    build: pathlib.Path
    mode: str  # "full", "quick" (shorter runs) or "smoke" (each row a few seconds)
    no_loss_seconds: float
    camera_binary: pathlib.Path

    @property
    def quick(self):
        return self.mode != "full"

    def pick(self, full, quick, smoke=None):
        """The length (or count) for this run's mode; smoke defaults to quick."""
        if self.mode == "smoke" and smoke is not None:
            return smoke
        return quick if self.quick else full

    @property
    def brenmar(self):
        return self.build / "brenmar"

    @property
    def recv(self):
        return recv_binary(self.build)

    @property
    def sendto_ref(self):
        return self.build / "bench" / "sendto_ref"

    @property
    def bench_codec(self):
        return self.build / "bench" / "bench_codec"

    @property
    def log_reader_speed(self):
        return self.build / "bench" / "log_reader_speed"

    @property
    def recv_memory(self):
        return self.build / "bench" / "recv_memory"

    @property
    def alloc_count(self):
        return self.build / "bench" / "alloc_count.so"

    def build_type(self):
        try:
            opts = json.loads((self.build / "meson-info" / "intro-buildoptions.json").read_text())
            return next(o["value"] for o in opts if o["name"] == "buildtype")
        except (OSError, StopIteration, ValueError):
            return "?"


@dataclasses.dataclass
class Figure:
    """One line of the table."""
    number: object  # the measure's number in the list of goals, or "-"
    measure: str
    result: str
    goal: str
    how: str


@dataclasses.dataclass
class RowResult:
    """What a row returns: its lines of the table and its raw figures (for --json);
    skipped says why a row measured nothing here (a tool or a program missing)."""
    figures: list
    data: dict = dataclasses.field(default_factory=dict)
    skipped: str = None


# ---------------------------------------------------------------- figures

def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, math.ceil(p / 100.0 * len(sorted_values)) - 1))
    return sorted_values[k]


def fmt_ns(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.0f} us"
    return f"{ns:.0f} ns"


# ---------------------------------------------------------------- the camera host

# Where the daemon's syslog lines go. No syslog daemon listens on /dev/log on
# these machines, so glibc's LOG_CONS fallback writes every line to the
# machine's console (a slow serial line here); a camera has its syslog daemon.
# "rsyslog" gives the daemon a real one: rsyslogd on the /dev/log of a mount
# namespace of its own (tests/harness/syslog_daemon.py), which keeps every
# line; "quiet" gives the daemon a private mount namespace in which
# /dev/console is /dev/null; "console" leaves the fallback as it is. Entered
# around each daemon's life.
def rsyslog_available():
    return shutil.which("rsyslogd") is not None


@contextlib.contextmanager
def daemon_syslog(kind):
    """Yields the command prefix that puts the daemon's syslog lines where kind says,
    and the SyslogDaemon that takes them (None but for "rsyslog")."""
    if kind == "console":
        yield [], None
    elif kind == "quiet":
        yield ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               'mount --bind /dev/null /dev/console && exec "$@"', "sh"], None
    elif kind == "rsyslog":
        with SyslogDaemon() as log:
            yield log.prefix, log
    else:
        raise ValueError(f"unknown syslog kind {kind!r}")


def start_receiver(bench, host, extra=()):
    """brenmar-recv --json on the receiver side of host (198.18.0.1:5000)."""
    return on_camera_host(host, "--json", *extra, build_dir=bench.build)


class Scenario:
    """A camera host of its own with the daemon in it (and, on demand, a receiver)."""

    def __init__(self, bench, env=None, prefix_env=None, bus_env=None, syslog="quiet",
                 wrapper=()):
        self.bench = bench
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="brenmar-bench-"))
        self._stack = contextlib.ExitStack()
        self.host = CameraHost()
        self.stats_path = self.dir / "camsim-stats.json"
        self.receiver = None
        self.daemon = None
        self.syslog = None  # the SyslogDaemon, with syslog="rsyslog"
        try:
            full = {
                "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.dir}/no-bus",
                "OVHTTP_LISTEN": f"{CameraHost.CAMERA_IP}:{HTTP_PORT}",
                "CAMSIM_STATS": str(self.stats_path),
            }
            full.update(bus_env or {})
            full.update(env or {})
            prefix = list(self.host.camera_prefix)
            syslog_prefix, self.syslog = self._stack.enter_context(daemon_syslog(syslog))
            prefix += syslog_prefix
            # Variables for the daemon alone (LD_PRELOAD), not for the commands before it.
            if prefix_env:
                prefix += ["env", *[f"{k}={v}" for k, v in prefix_env.items()]]
            prefix += list(wrapper)
            self.daemon = Daemon(env=full, prefix=prefix, build_dir=self.bench.build)
            self.daemon.wait_for("ovhttp: listening on", timeout=60)
        except BaseException:
            self.close()
            raise
        # Every command before the daemon exec'd into the next: the pid is the daemon's.
        self.pid = self.daemon.proc.pid

    def control(self, query, timeout=30):
        code, body = self.host.on_receiver(control_request, CameraHost.CAMERA_IP, HTTP_PORT,
                                           query, timeout)
        if code != 200:
            raise RuntimeError(f"control.cgi?{query}: {code} {body!r}\n{self.daemon.stderr}")
        return code

    def start_receiver(self, extra=()):
        """brenmar-recv --json at 198.18.0.1:5000 (harness.receiver); stop_with_summary()
        gives its summary, and close() ends it if the row has not."""
        self.receiver = start_receiver(self.bench, self.host, extra)
        return self.receiver

    def start_streaming(self, settings=BOTH_SENSORS):
        """Starts logging; returns the sender thread's id."""
        self.control("")  # lets the HTTP host make its worker threads first
        before = set(tasks(self.pid))
        self.control(f"{settings}&cmd=start&target_ip={CameraHost.RECEIVER_IP}")
        self.daemon.wait_for("Start sending", timeout=20, stream="stdout")
        # The sender keeps the process's name; GLib names its own threads.
        name = task_comm(self.pid, self.pid)
        new = [t for t in tasks(self.pid) if t not in before and task_comm(self.pid, t) == name]
        if len(new) != 1:
            raise RuntimeError(f"cannot tell the sender thread among {new}")
        return new[0]

    def stop_streaming(self):
        self.control("cmd=stop")

    def stats(self):
        return json.loads(self.stats_path.read_text())

    def syslog_lines(self):
        """How many lines of the daemon rsyslogd has written so far."""
        return sum(1 for r in self.syslog.records() if r.pid == self.pid)

    def close(self):
        try:
            if self.receiver is not None:
                self.receiver.close()
            if self.daemon is not None:
                try:
                    if self.daemon.proc.poll() is None:
                        self.daemon.stop(timeout=20)
                finally:
                    self.daemon.close()
        finally:
            self._stack.close()
            self.host.close()
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class PageClient:
    """A live page without a browser: a WebSocket client of the receiver's /stream,
    made in the receiver namespace, that reads every message on a thread of its
    own and acknowledges each frame as soon as it has read it ("ack SEQ"), as the
    page's script does once it has drawn it."""

    def __init__(self, host, port):
        self.sock = host.on_receiver(socket.create_connection, (CameraHost.RECEIVER_IP, port), 10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /stream HTTP/1.1\r\nHost: {CameraHost.RECEIVER_IP}:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError(f"/stream closed during the handshake: {head!r}")
            head += chunk
        head, self._buffer = head.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"/stream refused the page: {head!r}")
        self.sock.settimeout(None)
        self.frames = 0
        self.samples = 0
        self.skipped = 0  # frames missing between the sequence numbers received
        self.last_sequence = None
        self.status = None  # the last status message
        self.error = None
        self._closing = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _read(self, n):
        while len(self._buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self._buffer += chunk
        out, self._buffer = self._buffer[:n], self._buffer[n:]
        return out

    def _send(self, opcode, payload):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        length = len(payload)
        head = bytes([0x80 | opcode]) + (bytes([0x80 | length]) if length < 126 else
                                         bytes([0x80 | 126]) + struct.pack(">H", length))
        self.sock.sendall(head + mask + masked)

    def _message(self):
        """The next whole message: (opcode, payload)."""
        opcode, parts = None, []
        while True:
            b0, b1 = self._read(2)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._read(8))[0]
            mask = self._read(4) if b1 & 0x80 else None
            payload = self._read(length)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if b0 & 0x0F >= 8:  # a control frame, possibly between fragments
                return b0 & 0x0F, payload
            opcode = opcode if b0 & 0x0F == 0 else b0 & 0x0F
            parts.append(payload)
            if b0 & 0x80:
                return opcode, b"".join(parts)

    def _run(self):
        try:
            while True:
                opcode, payload = self._message()
                if opcode == 2:  # a frame: u32 sequence, u32 gyro count, u32 accel count, ...
                    sequence, gyro, accel = struct.unpack_from("<III", payload)
                    if self.last_sequence is not None:
                        self.skipped += (sequence - self.last_sequence - 1) & 0xFFFFFFFF
                    self.last_sequence = sequence
                    self.frames += 1
                    self.samples += gyro + accel
                    self._send(1, f"ack {sequence}".encode())
                elif opcode == 1:
                    message = json.loads(payload)
                    if message.get("type") == "status":
                        self.status = message
                elif opcode == 9:
                    self._send(10, payload)
                elif opcode == 8:
                    return
        except (EOFError, OSError) as e:
            if not self._closing:
                self.error = repr(e)

    def close(self):
        self._closing = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(timeout=10)
        self.sock.close()


def web_get(host, port, path):
    """GET a JSON document from the receiver's page, from the receiver namespace."""
    def get():
        url = f"http://{CameraHost.RECEIVER_IP}:{port}{path}"
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(url, timeout=10) as reply:
            return json.loads(reply.read())
    return host.on_receiver(get)


@contextlib.contextmanager
def scratch_dir():
    path = pathlib.Path(tempfile.mkdtemp(prefix="brenmar-bench-"))
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def write_replay(path, lines):
    """A replay file of `lines` samples 125 us apart, with varying counts."""
    with open(path, "w") as f:
        chunk = 100000
        for start in range(0, lines, chunk):
            f.write("".join(f"{i // 8000},{i % 8000 * 125},{i % 2000 - 1000},{i % 97},{4096 - i % 31}\n"
                            for i in range(start, min(lines, start + chunk))))


def replay_env(replay_file):
    return {"CAMSIM_GYRO_REPLAY": str(replay_file), "CAMSIM_ACCEL_REPLAY": str(replay_file)}


class PauseReference:
    """bench/sendto_ref pause 250 in the camera namespace: the bare polling pause."""

    def __init__(self, bench, host):
        self.proc = subprocess.Popen([*host.camera_prefix, str(bench.sendto_ref), "pause", "250"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.proc.stderr.readline()  # "pausing"
        self.pid = self.proc.pid

    def stop(self):
        """How long its pauses took (p50_us, p99_us, max_us, per pause) and how long a
        sample arriving at a random moment would wait for the loop's next wake-up
        (wait_p50_us, wait_p99_us: a pause of L us makes waits spread evenly over 0..L)."""
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=10)
        result = json.loads(out)
        hist = result.pop("histogram")
        lengths = sorted(us for us, n in hist for _ in range(n))
        result["p50_us"] = percentile(lengths, 50)
        result["p99_us"] = percentile(lengths, 99)
        # Share of waits longer than x: sum over pauses of max(0, L - x) / sum of L.
        total = sum(us * n for us, n in hist) or 1

        def tail(x):
            return sum((us - x) * n for us, n in hist if us > x) / total
        for name, share in (("wait_p50_us", 0.5), ("wait_p99_us", 0.01)):
            lo, hi = 0, max(us for us, _ in hist) if hist else 0
            while lo < hi:  # tail() falls as x grows
                mid = (lo + hi) // 2
                if tail(mid) <= share:
                    hi = mid
                else:
                    lo = mid + 1
            result[name] = lo
        return result


def latency_from_csv(path, base_ns):
    """Per sensor sorted latencies in ns: arrival - (clock base + the record's best time)."""
    out = {"gyro": [], "accel": []}
    with open(path) as f:
        columns = f.readline().rstrip("\n").split(",")
        sensor_at, t_at, arrival_at = (columns.index(c) for c in ("sensor", "t", "arrival_ns"))
        for line in f:
            fields = line.rstrip("\n").split(",")
            out[fields[sensor_at]].append(int(fields[arrival_at]) - base_ns -
                                          round(float(fields[t_at]) * 1e9))
    for v in out.values():
        v.sort()
    return out


def latency_summary(lat):
    return {k: {"p50": percentile(v, 50), "p99": percentile(v, 99),
                "max": v[-1] if v else None, "n": len(v)} for k, v in lat.items()}


def latency_text(values):
    return (f"p50 {fmt_ns(percentile(values, 50))}, p99 {fmt_ns(percentile(values, 99))}, "
            f"max {fmt_ns(values[-1])} (n={len(values)})") if values else "no records"


def streaming_footprint(pid):
    st = status(pid)
    return {k: st[k] for k in ("VmHWM", "VmRSS", "Threads")}


def try_call(fn):
    try:
        fn()
        return True
    except Exception:  # noqa: BLE001  (not up yet)
        return False


# ---------------------------------------------------------------- load generators

# A step whose generators reached less than this share of its rate fell short.
GENERATOR_SHORT = 0.95


class Generators:
    """bench/recvmmsg_ref flood processes from the source addresses ips of the namespace
    netns to target:port, each pinned to a core of its own (cores, taken in order)."""

    def __init__(self, binary, netns, target, port, ips, cores):
        self.binary, self.netns, self.target, self.port = binary, netns, target, port
        self.ips, self.cores = list(ips), list(cores)

    @property
    def most(self):
        return max(1, min(len(self.cores), len(self.ips)))

    def run(self, rate, seconds, processes, ips=None):
        """rate datagrams/s in all (0: flat out) for seconds: (sent, longest seconds)."""
        ips = ips or self.ips
        processes = max(1, min(processes, len(ips), self.most))
        share = len(ips) // processes
        procs = [subprocess.Popen(
            ["ip", "netns", "exec", self.netns, "taskset", "-c", str(self.cores[k]),
             str(self.binary), "flood", self.target, str(self.port), str(rate / processes),
             str(seconds), *ips[k * share:(k + 1) * share]],
            stdout=subprocess.PIPE, text=True) for k in range(processes)]
        sent = [json.loads(p.communicate(timeout=seconds + 30)[0]) for p in procs]
        return sum(x["sent"] for x in sent), max(x["seconds"] for x in sent)


def step_verdict(rate, reached, whole, generators, most):
    """One capacity step: 'receiver' (not taken whole), 'generator' (taken whole but the
    generators fell short of the rate, and more of them can run), 'machine' (the same
    with every generator the machine has room for), None (taken whole at its rate).
    A flat-out step (rate 0) taken whole always fell short."""
    if not whole:
        return "receiver"
    if rate > 0 and reached >= GENERATOR_SHORT * rate:
        return None
    return "generator" if generators < most else "machine"


def capacity_steps(rates, step, generators, most, refine=0):
    """The zero-loss capacity through rising rates. step(rate, generators) runs one and
    returns (sent, seconds, whole, figures). A step whose generators fell short runs again
    with twice as many, up to most. With refine, a receiver limit between two rates is
    halved that many times more (the last rate taken whole and the first that was not).
    Returns best (datagrams/s of the best step taken whole), limit ('receiver', 'machine',
    or 'steps' when the last step was taken whole at its rate), the generators of the last
    step, and every step."""
    best, tried, i = 0.0, [], 0
    limit = "steps"
    taken_rate = None  # the last rate taken whole at its rate

    def run(rate):
        nonlocal best
        sent, took, whole, figures = step(rate, generators)
        reached = sent / max(took, 1e-9)
        verdict = step_verdict(rate, reached, whole, generators, most)
        tried.append({"rate": rate, "generators": generators, "sent": sent,
                      "reached_per_s": reached, "verdict": verdict or "taken", **figures})
        if whole:
            best = max(best, reached)
        return verdict

    while i < len(rates):
        rate = rates[i]
        verdict = run(rate)
        if verdict in ("receiver", "machine"):
            limit = verdict
            break
        if verdict == "generator":
            generators = min(most, 2 * generators)
        else:
            taken_rate = rate
            i += 1
    if limit == "receiver" and taken_rate is not None and rates[i] > taken_rate:
        low, high = taken_rate, rates[i]
        for _ in range(refine):
            middle = (low + high) // 2
            if run(middle) is None:
                low = middle
            else:
                high = middle
    return {"best": best, "limit": limit, "generators": generators, "steps": tried}


def limit_text(capacity):
    """What a capacity_steps result says about its limit, for the table."""
    n = capacity["generators"]
    gens = f"{n} generator{'s' if n != 1 else ''} on cores of their own"
    if capacity["limit"] == "receiver":
        # The lowest step lost (halving steps may follow the first one lost).
        lost = min(s["reached_per_s"] for s in capacity["steps"] if s["verdict"] == "receiver")
        return f"limit: the receiver ({lost / 1e3:.0f}k/s from {gens} not taken whole)"
    if capacity["limit"] == "machine":
        return (f"limit: the machine ({gens}, all it has room for, and the receiver "
                f"still took all)")
    return f"limit: not reached (every step taken whole at its rate, {gens})"
