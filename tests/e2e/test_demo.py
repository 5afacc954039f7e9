"""The one-command demo, end to end: `make demo` and scripts/demo as a person
runs them (in a terminal, bounded, as root and as an ordinary user). Each run
must come up, deliver records at the simulator's rates, serve the receiver's
live page on this machine's loopback, and leave no namespace, process, bus
socket or listening port behind. Every run takes its page port as the system
gives it (WEB_PORT=0), so that runs beside it never clash."""
import base64
import errno
import fcntl
import hashlib
import json
import os
import pathlib
import pty
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import time

import pytest

from harness.clients import http_exchange
from harness.paths import SOURCE_DIR, build_dir, recv_binary
from harness.processes import read_terminal, wait_until
from harness.procfs import is_alive

TOP = SOURCE_DIR
DEMO = TOP / "scripts" / "demo"

# Base rates for the simulator; the daemon's default dividers (gyroscope 1,
# accelerometer 0) make them 1000 Hz and 600 Hz, far from the defaults
# (4000 Hz, 1000 Hz), so rates that were not handed on show.
SIM_ENV = {"CAMSIM_GYRO_HZ": "2000", "CAMSIM_ACCEL_HZ": "600"}
EXPECTED_HZ = {"gyro": 1000.0, "accel": 600.0}
DURATION = 3.0

HOST_LINE = re.compile(r"demo: camera host (\S+) \(198\.18\.0\.2\), receiver side (\S+) ")
BUS_LINE = re.compile(r"demo: private system bus unix:path=(\S+) \(pid (\d+)\)")
DAEMON_LINE = re.compile(r"brenmar \(pid (\d+)\) on the simulated camera 198\.18\.0\.2, "
                         r"output in (\S+)")
WEB_LINE = re.compile(r"Live page: http://127\.0\.0\.1:(\d+)/ in a browser on this machine "
                      r"\(recordings in (\S+)\)")
CONTROL_URL = "http://198.18.0.2:8080/local/brenmar/control.cgi"



@pytest.fixture(autouse=True)
def camera_storage(monkeypatch):
    """Each demo's simulated camera keeps its disks in a folder of this test's own
    (open to all: an ordinary user's demo makes its disk there too)."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="brenmar-demo-storage-"))
    root.chmod(0o777)
    monkeypatch.setenv("CAMSIM_STORAGE_ROOT", str(root))
    yield root
    shutil.rmtree(root, ignore_errors=True)


def default_signals():
    """Signal dispositions as a shell started from a terminal has them. A test
    run started in the background (nohup, a CI job) may have SIGHUP or SIGINT
    ignored, and a shell cannot trap a signal that it found ignored."""
    for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)

def processes_mentioning(text):
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        if proc.name.isdigit() and int(proc.name) != os.getpid():
            try:
                if text.encode() in (proc / "cmdline").read_bytes():
                    found.append(int(proc.name))
            except OSError:
                pass
    return found


class Run:
    """What one demo run printed about itself."""

    def __init__(self, output):
        self.output = output
        host, bus, daemon, web = (HOST_LINE.search(output), BUS_LINE.search(output),
                                  DAEMON_LINE.search(output), WEB_LINE.search(output))
        assert host and bus and daemon and web, output
        self.web_port = int(web.group(1))
        self.record_dir = pathlib.Path(web.group(2))
        self.namespaces = host.groups()
        self.bus_socket = pathlib.Path(bus.group(1))
        self.bus_pid = int(bus.group(2))
        self.daemon_pid = int(daemon.group(1))
        self.log = pathlib.Path(daemon.group(2))

    def help_lines(self):
        """The curl and gdbus lines offered for another shell, as printed."""
        text = self.output.replace("\r", "")
        block = text.split("in another shell:\n", 1)[1]
        return [line.strip() for line in block.splitlines()[:3]]

    def check_gone(self):
        assert wait_until(lambda: not is_alive(self.daemon_pid) and not is_alive(self.bus_pid), 10)
        names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        assert not [ns for ns in self.namespaces if ns in names], names
        assert not self.bus_socket.exists()
        assert not self.bus_socket.parent.exists()
        # Nothing listens on the page's port any more, and no relay is left.
        with socket.socket() as probe:
            assert probe.connect_ex(("127.0.0.1", self.web_port)) == errno.ECONNREFUSED
        for text in (str(self.bus_socket.parent), *self.namespaces, f"198.18.0.1:{self.web_port}"):
            assert not processes_mentioning(text), text

    def check_stopped_in_order(self):
        """Logging stopped over HTTP, then SIGTERM ended the daemon cleanly."""
        assert "demo: stopped logging over HTTP" in self.output
        assert "demo: brenmar ended with status 0" in self.output
        assert "demo: private system bus closed" in self.output
        log = self.log.read_text(errors="replace")
        assert "query: cmd=start&target_ip=198.18.0.1" in log
        assert "query: cmd=stop" in log and "send_stop_cmd ret: 0" in log

    def force_cleanup(self):
        """After a failed run: what the demo should have ended itself."""
        for pid in (self.daemon_pid, self.bus_pid):
            if is_alive(pid):
                os.kill(pid, signal.SIGKILL)
        suffix = self.namespaces[0].rsplit("-", 1)[1]
        subprocess.run([str(TOP / "scripts" / "camera-netns"), "down", suffix],
                       capture_output=True, timeout=60)


def json_summary(output):
    lines = [line for line in output.splitlines() if line.startswith("{")]
    assert len(lines) == 1, output
    return json.loads(lines[0])


def check_rates(summary, seconds=DURATION):
    assert summary["malformed"]["total"] == 0
    assert [s["source"] for s in summary["sources"]] == ["198.18.0.2:5000"]
    for sensor, hz in EXPECTED_HZ.items():
        stats = summary["sensors"][sensor]
        # The receiver listens for the whole run (logging starts a little
        # later), so it sees about hz * seconds records; a busy machine may lose
        # some, never half.
        assert stats["count"] >= 0.5 * hz * seconds, (sensor, stats)
        # Records per second of sensor time: lost records lower it, late ones
        # do not. Either bound is far from the rates of the simulator's defaults.
        assert 0.5 * hz <= stats["rate_hz"] <= 1.5 * hz, (sensor, stats)


def replay_file(path, lines, step_us):
    """sec,usec,x,y,z lines; returns their timestamps in seconds."""
    times = [i * step_us for i in range(1, lines + 1)]
    path.write_text("".join(f"{t // 1000000},{t % 1000000},{i % 200 - 100},{i % 7},{i % 50}\n"
                            for i, t in enumerate(times)))
    return [t / 1e6 for t in times]


def synthetic(tmp_path):
    return SIM_ENV, [], lambda summary: check_rates(summary)


def short_replay(tmp_path):
    """A replay is delivered as fast as it is read, at the start of logging:
    only a receiver that listens before logging starts records all of it."""
    expected = {"gyro": replay_file(tmp_path / "gyro.csv", 400, 125),
                "accel": replay_file(tmp_path / "accel.csv", 150, 1000)}
    csv = tmp_path / "run.csv"
    env = {"CAMSIM_GYRO_REPLAY": str(tmp_path / "gyro.csv"),
           "CAMSIM_ACCEL_REPLAY": str(tmp_path / "accel.csv")}

    def check(summary):
        recorded = {"gyro": [], "accel": []}
        for line in csv.read_text().splitlines()[1:]:
            sensor, t = line.split(",")[:2]
            recorded[sensor].append(float(t))
        for sensor, times in expected.items():
            assert len(recorded[sensor]) == len(times), (sensor, summary["sensors"][sensor])
            assert all(abs(got - want) < 1e-6 for got, want in zip(recorded[sensor], times))
    return env, ["--csv", str(csv)], check


@pytest.mark.parametrize("case", [synthetic, short_replay])
def test_make_demo_bounded(tmp_path, case):
    env, recv_args, check = case(tmp_path)
    result = subprocess.run(
        ["make", "-C", str(TOP), "--no-print-directory", "demo", f"BUILD={build_dir()}",
         f"DURATION={DURATION}", "WEB_PORT=0", "RECV_ARGS=" + " ".join(["--json", *recv_args])],
        env={**os.environ, **env}, stdin=subprocess.DEVNULL,
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    # Standard output is the receiver's summary alone; the build and the demo
    # speak on standard error.
    check(json.loads(result.stdout))
    run = Run(result.stderr)
    run.check_stopped_in_order()
    run.check_gone()
    # Without a terminal the lines for another shell are printed once, plainly.
    assert result.stderr.count("in another shell:") == 1


@pytest.mark.parametrize("argv, refusal", [
    (["make", "DURATION=abc"], "--duration must be a number of seconds above 0"),
    (["make", "RECV_ARGS=--no-such-option"], "Unknown option --no-such-option"),
    (["demo", "--duration", "0"], "--duration must be a number of seconds above 0"),
    (["demo", "--", "--count", "many"], "--count must be a whole number"),
    (["demo", "--frobnicate"], "unknown argument: --frobnicate"),
    (["make", "WEB_PORT=http"], "--web-port must be a port number 0..65535"),
    (["demo", "--web-port", "65536"], "--web-port must be a port number 0..65535"),
    (["demo", "--web-port", "{taken}"],
     "cannot listen on 127.0.0.1:{taken} for the live page: Address already in use"),
    (["demo", "--", "--camera", "198.18.0.2:8080"],
     "--camera 198.18.0.2:8080 is no http:// URL: give the camera's control.cgi, such as "
     "http://198.18.0.2:8080/local/brenmar/control.cgi"),
], ids=["make-duration", "make-recv-option", "zero-duration", "recv-value", "demo-option",
        "make-web-port", "web-port-range", "web-port-taken", "camera-without-scheme"])
def test_bad_arguments_are_refused_before_anything_is_set_up(tmp_path, argv, refusal):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    log, recordings = tmp_path / "brenmar.log", tmp_path / "recordings"
    # A port someone else listens on, for the rows that name it.
    taken = socket.create_server(("127.0.0.1", 0))
    port = taken.getsockname()[1]
    argv = [arg.format(taken=port) for arg in argv]
    refusal = refusal.format(taken=port)
    if argv[0] == "make":
        command = ["make", "-C", str(TOP), "--no-print-directory", "demo",
                   f"BUILD={build_dir()}", *argv[1:]]
    else:
        command = [str(DEMO), "--log", str(log), "--record-dir", str(recordings), *argv[1:]]
    result = subprocess.run(command, env={**os.environ, "BUILD_DIR": str(build_dir()),
                                          "TMPDIR": str(scratch)},
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=120)
    taken.close()
    assert result.returncode == 2, result.stdout + result.stderr
    assert refusal in result.stderr
    assert "demo: camera host" not in result.stdout + result.stderr
    # No bus, no state folder, no log, no recordings folder: nothing was set up.
    assert not list(scratch.iterdir())
    assert not log.exists()
    assert not recordings.exists()


def shell(line, **kwargs):
    return subprocess.run(["sh", "-c", line], capture_output=True, text=True, timeout=30, **kwargs)


def test_demo_in_a_terminal_until_ctrl_c():
    """As a person sees it: live view, the offered lines work, Ctrl-C cleans up."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))

    def controlling_terminal():
        default_signals()
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(["make", "-C", str(TOP), "--no-print-directory", "demo",
                             f"BUILD={build_dir()}", "WEB_PORT=0"],
                            env={**os.environ, **SIM_ENV, "TERM": "xterm"},
                            stdin=slave, stdout=slave, stderr=slave,
                            preexec_fn=controlling_terminal)
    os.close(slave)
    run = None
    try:
        # Two refreshes with records in them, and the offered lines beneath.
        screen = read_terminal(master, proc, until=lambda out: re.search(
            rb"records +[1-9]\d* +[1-9].*\n[\s\S]*records +[1-9]\d* +[1-9]",
            out.split(b"in another shell:", 1)[-1]) is not None, timeout=120)
        text = screen.decode(errors="replace")
        assert proc.poll() is None, text
        run = Run(text)
        last = text.replace("\r", "").split("\x1b[H\x1b[2J")[-1]
        assert "gyro (deg/s)" in last and "accel (g)" in last
        assert "Meanwhile, as root in another shell:" in last

        stop, start, running = run.help_lines()
        assert shell(running).stdout.strip() == "(true,)"
        assert shell(stop).returncode == 0
        assert shell(running).stdout.strip() == "(false,)"
        assert shell(start).returncode == 0
        assert shell(running).stdout.strip() == "(true,)"

        os.write(master, b"\x03")
        rest = read_terminal(master, proc, 60, until=lambda out: b"private system bus closed" in out)
        # Ctrl-C reached the receiver alone, which ended normally: so did make.
        assert proc.wait(60) == 0, (screen + rest).decode(errors="replace")
    finally:
        if proc.poll() is None:
            os.write(master, b"\x03")
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                if run is not None:
                    run.force_cleanup()
        os.close(master)
    output = (screen + rest).decode(errors="replace").replace("\r", "")
    run.output = output
    assert re.search(r"brenmar-recv: \d+ records in \d+ datagrams", output), output
    run.check_stopped_in_order()
    run.check_gone()


@pytest.mark.parametrize("target", ["group", "demo", "make"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_demo_cleans_up_at_once_when_signalled(signum, target):
    """A closed terminal (SIGHUP to the whole job), or a signal to the demo's
    process or to make's alone, ends it as Ctrl-C does, without waiting."""
    if target == "make":
        command = ["make", "-C", str(TOP), "--no-print-directory", "demo", f"BUILD={build_dir()}",
                   "WEB_PORT=0"]
    else:
        command = [str(DEMO), "--web-port", "0"]
    proc = subprocess.Popen(command, env={**os.environ, "BUILD_DIR": str(build_dir())},
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True,
                            preexec_fn=default_signals)
    lines = []
    try:
        for line in proc.stdout:
            lines.append(line)
            if "--method com.orvane.brenmar.Running" in line:  # logging has started
                break
        assert proc.poll() is None, "".join(lines)
        time.sleep(0.5)
        if target == "group":
            os.killpg(proc.pid, signum)
        else:
            os.kill(proc.pid, signum)
        status = proc.wait(60)
        output = "".join(lines) + proc.stdout.read()
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            Run("".join(lines)).force_cleanup()
    # make passes the demo's end on and then dies of the signal itself.
    assert status == (-signum if target == "make" else 128 + signum), output
    run = Run(output)
    assert re.search(r"brenmar-recv: [1-9]\d* records", output), output
    run.check_stopped_in_order()
    run.check_gone()


def ordinary_user():
    if shutil.which("setpriv") is None:
        pytest.skip("no setpriv")
    as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
    probe = subprocess.run([*as_nobody, "unshare", "--user", "--map-root-user", "--net", "true"],
                           capture_output=True, timeout=30)
    if probe.returncode != 0:
        pytest.skip("user namespaces are not open to ordinary users here")
    return as_nobody


def test_demo_as_an_ordinary_user():
    as_nobody = ordinary_user()
    home = pathlib.Path(tempfile.mkdtemp(prefix="brenmar-demo-user-"))
    proc = None
    try:
        home.chmod(0o777)
        log = home / "brenmar.log"
        env = {**os.environ, **SIM_ENV, "HOME": str(home), "BUILD_DIR": str(build_dir())}
        env.pop("TMPDIR", None)
        proc = subprocess.Popen([*as_nobody, str(DEMO), "--duration", str(DURATION),
                                 "--log", str(log), "--record-dir", str(home / "recordings"),
                                 "--web-port", "0", "--", "--json"],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, cwd=home)
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if line.lstrip().startswith("nsenter") and "gdbus" in line:
                break
        assert proc.poll() is None, "".join(lines)
        # The offered lines work for the same user from outside the demo.
        _, _, running = Run("".join(lines)).help_lines()
        assert running.startswith("nsenter ")
        assert shell(" ".join(map(shlex.quote, as_nobody)) + " " + running,
                     env=env).stdout.strip() == "(true,)"
        output = "".join(lines) + proc.stdout.read()
        assert proc.wait(120) == 0, output
        run = Run(output)
        check_rates(json_summary(output))
        run.check_stopped_in_order()
        run.check_gone()
    finally:
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(60)
        shutil.rmtree(home, ignore_errors=True)


WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class PageStream:
    """The page's WebSocket (/stream) through the demo's way onto it, with the
    acknowledgements a page sends: the receiver sends no more than 8 frames
    ahead of them, so more arrive only when they get through too."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.file = self.sock.makefile("rb")
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: http://127.0.0.1:{port}\r\n\r\n").encode())
        head = [self.file.readline()]
        while head[-1] not in (b"\r\n", b""):
            head.append(self.file.readline())
        assert head[0].startswith(b"HTTP/1.1 101"), head
        accept = base64.b64encode(hashlib.sha1((key + WEBSOCKET_GUID).encode()).digest())
        assert b"Sec-WebSocket-Accept: " + accept + b"\r\n" in head, head

    def message(self):
        """(opcode, payload) of the next frame from the receiver (never masked)."""
        first, length = self.file.read(2)
        length &= 0x7F
        if length >= 126:
            size = 2 if length == 126 else 8
            length = int.from_bytes(self.file.read(size), "big")
        return first & 0x0F, self.file.read(length)

    def acknowledge(self, sequence):
        payload, mask = f"ack {sequence}".encode(), os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)

    def take(self, frames):
        """Texts sent until `frames` binary frames have come, each acknowledged."""
        texts = []
        while frames > 0:
            opcode, payload = self.message()
            if opcode == 0x2:
                self.acknowledge(struct.unpack_from("<I", payload)[0])
                frames -= 1
            elif opcode == 0x1:
                texts.append(json.loads(payload))
        return texts

    def ended(self):
        """Reads until the connection ends; True when it did within 10 s."""
        try:
            while self.sock.recv(65536):
                pass
        except ConnectionResetError:
            pass
        except TimeoutError:
            return False
        return True

    def close(self):
        self.file.close()
        self.sock.close()


def form_post(port, path, body):
    return http_exchange("127.0.0.1", port, path, method="POST", body=body, headers={
        "Content-Type": "application/x-www-form-urlencoded",
        "Origin": f"http://127.0.0.1:{port}"})


@pytest.mark.parametrize("user", ["root", "ordinary"])
def test_live_page_from_this_machine(user):
    """The printed URL works from this machine's own network namespace: the
    page, its statistics, its camera and recording folder, and its WebSocket
    both ways; the demo still ends on time with a page open, and then nothing
    listens on the port."""
    as_user = ordinary_user() if user == "ordinary" else []
    home = pathlib.Path(tempfile.mkdtemp(prefix="brenmar-demo-page-"))
    proc = stream = None
    try:
        home.chmod(0o777)
        env = {**os.environ, **SIM_ENV, "HOME": str(home), "BUILD_DIR": str(build_dir())}
        proc = subprocess.Popen([*as_user, str(DEMO), "--duration", "8", "--web-port", "0",
                                 "--log", str(home / "brenmar.log"),
                                 "--record-dir", str(home / "recordings"), "--", "--json"],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, cwd=home)
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if "--method com.orvane.brenmar.Running" in line:  # logging has started
                break
        assert proc.poll() is None, "".join(lines)
        started = Run("".join(lines))
        port = started.web_port
        # The camera's settings page, as the offered lines reach the camera.
        stop, _, _ = started.help_lines()
        settings = stop.replace("control.cgi?cmd=stop", "index.html").replace(
            " curl ", " curl -sS -i ", 1)
        fetched = shell(" ".join(map(shlex.quote, as_user)) + " " + settings, env=env)
        assert fetched.stdout.startswith("HTTP/1.1 200"), fetched.stdout + fetched.stderr
        assert "<title>brenmar" in fetched.stdout, fetched.stdout

        status, headers, body = http_exchange("127.0.0.1", port, "/")
        assert status == 200 and headers["Content-Type"].startswith("text/html"), (status, body)
        assert b"<title>brenmar-recv" in body
        counts = []
        for _ in range(2):
            status, _, body = http_exchange("127.0.0.1", port, "/stats.json")
            assert status == 200, body
            counts.append(json.loads(body)["sensors"]["gyro"]["count"])
            time.sleep(0.5)
        assert 0 < counts[0] < counts[1], counts
        _, _, body = http_exchange("127.0.0.1", port, "/config.json")
        assert json.loads(body)["camera"] == CONTROL_URL
        assert json.loads(body)["record_dir"] == str(home / "recordings")

        # A recording from the page lands in the printed folder.
        status, _, body = form_post(port, "/record", "action=start")
        assert status == 200, body
        time.sleep(0.5)
        status, _, body = form_post(port, "/record", "action=stop")
        assert status == 200, body
        recorded = pathlib.Path(json.loads(body)["csv"])
        assert recorded.parent == home / "recordings"
        assert len(recorded.read_text().splitlines()) > 100

        stream = PageStream(port)
        texts = stream.take(frames=20)
        assert texts and texts[0]["type"] == "hello", texts
        # The page stays open while the demo ends by itself.
        output = "".join(lines) + proc.stdout.read()
        assert proc.wait(60) == 0, output
        assert stream.ended()
        run = Run(output)
        assert run.web_port == port
        check_rates(json_summary(output), seconds=8)
        run.check_stopped_in_order()
        run.check_gone()
    finally:
        if stream is not None:
            stream.close()
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(60)
        shutil.rmtree(home, ignore_errors=True)


def fake_tool(folder, name, body):
    path = folder / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


@pytest.mark.parametrize("missing", ["", "curl"])
def test_install_deps_names_what_it_installs_and_shows_the_progress(tmp_path, missing):
    """install-deps on a copy of the tree with no node_modules, with apt and npm
    stood in for: it says what it installs, and their progress reaches the
    terminal (standard error) instead of being thrown away."""
    tree, tools = tmp_path / "tree", tmp_path / "bin"
    (tree / "scripts").mkdir(parents=True)
    (tree / "web").mkdir()
    tools.mkdir()
    shutil.copy(TOP / "scripts" / "install-deps", tree / "scripts")
    shutil.copy(TOP / "web" / "package-lock.json", tree / "web")
    calls = tmp_path / "calls"
    fake_tool(tools, "dpkg-query",
              f'[ "$3" = "{missing}" ] && exit 1; echo "install ok installed"\n')
    fake_tool(tools, "apt-get", f'echo "apt-get $*" >>{calls}; echo "Get:1 fake $*"\n')
    fake_tool(tools, "npm", f'echo "npm $*" >>{calls}; echo "npm http fetch GET 200 uplot" >&2\n'
                            'echo "added 1 package"\n')
    node = shutil.which("node")
    if node is None:
        pytest.skip("node is not installed")
    result = subprocess.run([str(tree / "scripts" / "install-deps")], capture_output=True,
                            text=True, timeout=60,
                            env={**os.environ, "PATH": f"{tools}:{pathlib.Path(node).parent}"
                                                       ":/usr/bin:/bin"})
    assert result.returncode == 0, result.stderr
    # Everything goes to standard error: make demo keeps standard output for the receiver.
    assert result.stdout == ""
    said = result.stderr
    # Every package of the lock file, each with the version it pins.
    lock = json.loads((TOP / "web" / "package-lock.json").read_text())["packages"]
    pinned = " ".join(f"{path.removeprefix('node_modules/')}@{entry['version']}"
                      for path, entry in lock.items() if path)
    assert "uplot@" in pinned and "@mcap/core@" in pinned, pinned
    assert f"installing the page's npm packages ({pinned}) into" in said, said
    assert "npm http fetch GET 200 uplot" in said and "added 1 package" in said, said
    ran = calls.read_text().splitlines()
    assert any(line.startswith("npm ci ") and "--loglevel=http" in line for line in ran), ran
    if missing:
        assert f"installing the Debian packages {missing} " in said, said
        assert f"Get:1 fake install -y -q --no-install-recommends {missing}" in said, said
    else:
        assert not any(line.startswith("apt-get") for line in ran), ran


def readme_section(title):
    """The sh blocks of one section of the README, a list of lines each."""
    text = (TOP / "README.md").read_text()
    section = text.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]
    return [block.strip().splitlines() for block in re.findall(r"```sh\n(.*?)```", section, re.S)]


def test_readme_record_on_the_camera_works_on_the_demo(tmp_path, camera_storage):
    """The README's "Record on the camera, fetch later", step by step on a
    running demo: its commands with CAMERA, HOST and DIR as the README says
    they are on the demo, run on the receiver side."""
    (start_lines, fetch_lines) = readme_section("Record on the camera, fetch later")
    out = tmp_path / "fetched"

    def as_on_the_demo(line):
        line = line.replace("CAMERA", "198.18.0.2:8080").replace("HOST", "198.18.0.1")
        line = line.replace(" DIR", f" {out}")
        return re.sub(r"^brenmar-recv ", f"{shlex.quote(str(recv_binary()))} ", line)

    env = {**os.environ, **SIM_ENV, "BUILD_DIR": str(build_dir())}
    proc = subprocess.Popen([str(DEMO), "--duration", "60", "--web-port", "0",
                             "--log", str(tmp_path / "brenmar.log"),
                             "--record-dir", str(tmp_path / "recordings")],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    lines = []
    try:
        for line in proc.stdout:
            lines.append(line)
            if "--method com.orvane.brenmar.Running" in line:  # logging has started
                break
        assert proc.poll() is None, "".join(lines)
        receiver_ns = Run("".join(lines)).namespaces[1]

        def on_receiver_side(line):
            return shell(f"ip netns exec {receiver_ns} {as_on_the_demo(line)}", env=env)

        for line in start_lines:
            done = on_receiver_side(line)
            assert done.returncode == 0, (line, done.stdout, done.stderr)
        time.sleep(1.5)
        # "cmd=stop closes the log"
        stop = next(line for line in start_lines if "cmd=stop" in line)
        assert on_receiver_side(stop).returncode == 0
        for line in fetch_lines:
            done = on_receiver_side(line)
            assert done.returncode == 0, (line, done.stdout, done.stderr)
        logs = list((camera_storage / "SD_DISK" / "brenmar-logs").iterdir())
        assert len(logs) == 1, logs
        uuid = logs[0].name
        assert sorted(p.name for p in out.iterdir()) == sorted(
            f"{uuid}{ext}" for ext in (".blog", ".csv", ".gcsv", ".json"))
        assert len((out / f"{uuid}.csv").read_text().splitlines()) > 1000
        assert (out / f"{uuid}.gcsv").read_text().startswith("GYROFLOW IMU LOG")
        log = (tmp_path / "brenmar.log").read_text(errors="replace")
        assert "4000 Disk is not available" not in log, log
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
        output = "".join(lines) + proc.stdout.read()
        proc.wait(60)
    run = Run(output)
    run.check_gone()
