"""brenmar-recv under a service manager: the notification protocol on a
NOTIFY_SOCKET of the test's own, and the units as systemd reads them."""
import os
import re
import shutil
import signal
import socket
import subprocess
import struct
import time

import pytest

from harness import paths

from harness.receiver import LOOPBACK, Receiver, run


class NotifySocket:
    """The service manager's end: an AF_UNIX datagram socket in a folder of the test."""

    def __init__(self, folder):
        self.path = str(folder / "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []  # (monotonic arrival, {key: value})

    def receive(self, timeout):
        """The next message, or None when none came within timeout."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return None
        fields = dict(line.split("=", 1) for line in data.decode().splitlines() if "=" in line)
        self.messages.append((time.monotonic(), fields))
        return fields

    def wait_for(self, key, timeout=20):
        """Messages until one has key; that one, or None at the deadline."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            fields = self.receive(left)
            if fields is not None and key in fields:
                return fields
        return None

    def close(self):
        self.sock.close()


@pytest.fixture
def notify(tmp_path):
    sock = NotifySocket(tmp_path)
    yield sock
    sock.close()


def precise_gyro(seq):
    """A precise gyroscope record 1 ms after the one before."""
    return struct.pack("<BIiihhh", 0xE7, seq, 100, seq * 1000, 1, 2, 3)


def page_port(stderr):
    return int(re.search(r"live page on http://[^:]+:(\d+)", stderr).group(1))


def test_ready_once_everything_listens_then_status_and_stopping(notify, start_receiver):
    recv = start_receiver("--web", "127.0.0.1:0", env={"NOTIFY_SOCKET": notify.path})
    ready = notify.wait_for("READY")
    assert ready is not None and ready["READY"] == "1", notify.messages
    # At READY the datagram socket and the page both take connections.
    with socket.create_connection((LOOPBACK, page_port(recv.stderr)), timeout=5):
        pass
    assert "0 records from 0 sources" in ready["STATUS"]

    recv.send(*(precise_gyro(seq) for seq in range(10)))
    status = None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        fields = notify.receive(deadline - time.monotonic())
        if fields and "STATUS" in fields and fields["STATUS"].startswith("10 records from 1 source at "):
            status = fields["STATUS"]
            break
    assert status is not None, notify.messages

    recv.send_signal(signal.SIGTERM)
    stopping = notify.wait_for("STOPPING")
    assert stopping is not None and stopping["STOPPING"] == "1"
    assert recv.wait() == 0
    assert not any("WATCHDOG" in m for _, m in notify.messages)  # none asked for


def test_watchdog_at_half_the_interval(notify, start_receiver):
    interval_s = 0.4
    recv = start_receiver(env={"NOTIFY_SOCKET": notify.path,
                               "WATCHDOG_USEC": str(int(interval_s * 1e6))})
    assert notify.wait_for("READY") is not None
    start = time.monotonic()
    while time.monotonic() - start < 3:
        notify.receive(0.5)
    pings = [t for t, m in notify.messages if m.get("WATCHDOG") == "1" and t >= start]
    # Every 0.2 s: about 15 in 3 s; a busy machine may delay some, never add any.
    assert 5 <= len(pings) <= 17, pings
    recv.stop()


@pytest.mark.parametrize("option", ["--web", "--metrics"])
def test_a_receiver_that_cannot_listen_never_says_ready(notify, option):
    with socket.socket() as taken:
        taken.bind((LOOPBACK, 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = run("--address", LOOPBACK, "--port", "0", option, f"{LOOPBACK}:{port}",
                     env={**os.environ, "NOTIFY_SOCKET": notify.path})
    assert result.returncode == 1, result.stderr
    assert notify.receive(0.2) is None


def test_without_notify_socket_it_runs_as_before(start_receiver):
    recv = start_receiver("--count", "1", "--json", env={"NOTIFY_SOCKET": ""})
    recv.send(b"G" + bytes(16))
    assert recv.wait() == 0
    assert recv.summary()["records"] == 1


UNITS = ["brenmar-recv.service", "brenmar-recv@.service"]


@pytest.mark.parametrize("unit", UNITS)
def test_units_verify_clean_and_are_sandboxed(unit, tmp_path):
    text = (paths.build_dir() / "data" / unit).read_text()
    # verify wants the program where ExecStart names it: the build's, the rest as installed.
    text = re.sub(r"^ExecStart=\S+", f"ExecStart={paths.recv_binary()}", text, flags=re.M)
    copy = tmp_path / unit
    copy.write_text(text)
    # Its Documentation= is the manual page the build makes.
    page = paths.build_dir() / "tools" / "recv" / "brenmar-recv.1"
    man = ["--man=no"]
    env = dict(os.environ)
    if page.exists():
        (tmp_path / "man" / "man1").mkdir(parents=True)
        shutil.copy(page, tmp_path / "man" / "man1")
        man, env["MANPATH"] = [], str(tmp_path / "man")
    verify = subprocess.run(["systemd-analyze", "verify", *man, str(copy)],
                            capture_output=True, text=True, timeout=60, env=env)
    assert verify.returncode == 0 and verify.stderr == "", verify.stderr
    security = subprocess.run(["systemd-analyze", "security", "--offline=yes", str(copy)],
                              capture_output=True, text=True, timeout=60)
    score = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", security.stdout)
    assert score is not None, security.stdout + security.stderr
    assert float(score.group(1)) <= 2.0, security.stdout
