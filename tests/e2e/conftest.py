import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # tests/: the harness

from harness import process_reports  # noqa: E402
from harness.camera_host import CameraHost  # noqa: E402
from harness.clients import Camera  # noqa: E402
from harness.daemon import Daemon  # noqa: E402
from harness.private_bus import PrivateBus  # noqa: E402
from harness.receiver import Receiver, on_camera_host  # noqa: E402
from harness.syslog_daemon import SyslogDaemon  # noqa: E402


@pytest.fixture(autouse=True)
def no_process_reports():
    """Under a sanitizer or memcheck, a report from any process fails the test."""
    before = process_reports.snapshot()
    yield
    faults = process_reports.faults_since(before)
    assert not faults, "\n".join(f"--- {name}\n{text}" for name, text in faults)


@pytest.fixture
def camera_host():
    """A simulated camera host of the test's own (harness.camera_host)."""
    host = CameraHost()
    try:
        yield host
    finally:
        host.close()


@pytest.fixture
def start_daemon():
    """Starts brenmar processes and kills whatever is left at the end."""
    started = []

    def start(env=None, prefix=()):
        daemon = Daemon(env=env, prefix=prefix)
        started.append(daemon)
        return daemon

    yield start
    for daemon in started:
        daemon.close()


@pytest.fixture
def start_receiver():
    """start_receiver(*args, host=None, **kwargs): a brenmar-recv (harness.receiver) on
    127.0.0.1, or on the receiver side of host; every one started is closed at the end."""
    started = []

    def start(*args, host=None, **kwargs):
        recv = on_camera_host(host, *args, **kwargs) if host else Receiver(*args, **kwargs)
        started.append(recv)
        return recv

    yield start
    for recv in started:
        recv.close()


@pytest.fixture
def system_bus():
    """A private system bus with brenmar's policy; hand bus.env to the daemon."""
    with PrivateBus() as bus:
        yield bus


@pytest.fixture
def make_camera(camera_host, system_bus, start_daemon, tmp_path):
    """make_camera(word=..., faults=..., ...): a Camera on the test's camera host
    and bus; every one made is closed at the end."""
    made = []

    def make(**kwargs):
        made.append(Camera(camera_host, system_bus, start_daemon, tmp_path, **kwargs))
        return made[-1]

    yield make
    for cam in made:
        cam.close()


@pytest.fixture
def syslog():
    """A real syslog daemon on /dev/log in a mount namespace of the test's own.

    Run the daemon with syslog.prefix after any other prefix, and ask for this
    fixture before start_daemon so that it outlives the daemon; syslog.records()
    gives what reached /dev/log, one Record (facility, priority, tag, pid,
    message) a datagram.
    """
    with SyslogDaemon() as daemon:
        yield daemon
