import pytest

import process_reports
from camera_host import camera_host  # noqa: F401  (fixture for every test)
from daemon import Daemon
from private_bus import PrivateBus
from syslog_daemon import SyslogDaemon


@pytest.fixture(autouse=True)
def no_process_reports():
    """Under a sanitizer or memcheck, a report from any process fails the test."""
    before = process_reports.snapshot()
    yield
    faults = process_reports.faults_since(before)
    assert not faults, "\n".join(f"--- {name}\n{text}" for name, text in faults)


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
def system_bus():
    """A private system bus with brenmar's policy; hand bus.env to the daemon."""
    with PrivateBus() as bus:
        yield bus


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
