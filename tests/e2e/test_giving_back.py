"""The daemon gives back what it takes, and says so when it cannot stream.

Against the real daemon on a simulated camera host, every run ends with as
many successful unsubscribes as successful subscribes and with the camera's
sensor configuration word as the daemon found it; a start that cannot
stream is refused (D-Bus Start -1, Running false) before anything streams;
and the process ends, releasing everything, on every shutdown signal, also
when its sender is stuck in a device read that never returns.
"""
import collections
import functools
import os
import resource
import signal
import socket
import time

import pytest

from harness.clients import MOTION_PORT, trace_lines, words_at_unsubscribe
from harness.namespaces import call_in_netns
from harness.paths import daemon_wrapper
from harness.processes import wait_or_kill, wait_until
from harness.procfs import status_kib

WORD = 0x00A50000  # both sensors off, other settings 0xa5
OK = (200, b"")
GYRO_DIVIDER_SHIFT = 24


@pytest.fixture
def camera(make_camera):
    return functools.partial(make_camera, word=WORD)


def start_query(cam, extra=""):
    return f"cmd=start&target_ip={cam.host.RECEIVER_IP}{extra}"


def record_types(datagrams):
    return {chr(d[offset]) for d in datagrams for offset in range(0, len(d), 17)}


def assert_all_given_back(cam):
    """Every successful subscribe was unsubscribed, and the word is back."""
    lines = trace_lines(cam.trace)
    subscribed = sorted(line["ret"] for line in lines
                        if line["req"] == "DC_SUBSCRIBE" and line["ret"] > 0)
    released = sorted(line["subscription_id"] for line in lines
                      if line["req"] == "DC_UNSUBSCRIBE" and line["ret"] == 0)
    assert subscribed == released, cam.output()
    _, final = words_at_unsubscribe(lines, WORD)
    assert final == WORD, f"the word ends as {final:#x}"
    return lines


# --- one table of runs that must leave nothing behind ------------------------------------------

def cycles_with_a_sensor_switched_off_by_the_stop(sensor, other):
    def run(cam):
        for _ in range(20):
            assert cam.http.request(start_query(cam, f"&{sensor}_enabled=1")) == OK
            assert cam.dbus.value("Running") is True
            # The settings apply before the command: the stop finds the sensor off.
            assert cam.http.request(f"cmd=stop&{sensor}_enabled=0") == OK
            assert cam.dbus.value("Running") is False
        # The driver was not exhausted: a start with both sensors streams both.
        assert cam.http.request(start_query(cam, f"&{sensor}_enabled=1&{other}_enabled=1")) == OK
        assert cam.dbus.value("Running") is True
        got = cam.receive(40, timeout=10)
        assert record_types(got) == {"G", "A"}, cam.output()
        assert cam.http.request("cmd=stop") == OK
    return run


def both_off_while_logging(cam):
    assert cam.http.request(start_query(cam, "&gyro_rate_div=5")) == OK
    assert len(cam.receive(10, timeout=10)) == 10, cam.output()
    assert cam.http.request("gyro_enabled=0&accel_enabled=0") == OK
    assert cam.http.request("cmd=stop") == OK
    lines = trace_lines(cam.trace)
    assert words_at_unsubscribe(lines, WORD)[1] == WORD
    # The next start sets the divider it is asked for, not the one of the last run.
    offset = cam.trace.stat().st_size
    assert cam.http.request(start_query(cam, "&gyro_enabled=1&accel_enabled=1&gyro_rate_div=1")) \
        == OK
    assert cam.dbus.value("Running") is True
    written = [line["value"] for line in trace_lines(cam.trace, offset=offset)
               if line["req"] == "CAM_SET_SENSOR_CONFIG" and line["ret"] == 0]
    assert written and (written[-1] >> GYRO_DIVIDER_SHIFT) & 7 == 1, [hex(w) for w in written]
    assert cam.http.request("cmd=stop") == OK


def subscribe_refused(cam):
    # The HTTP start leaves its target for the D-Bus start (only a stop forgets it).
    assert cam.http.request(start_query(cam)) == OK
    assert cam.dbus.value("Running") is False
    assert cam.dbus.call("Start", "b", True) == (-1,)
    assert cam.dbus.value("Running") is False
    assert cam.daemon.stdout.count("no sensor stream set up; not starting") == 2
    assert not any(line["req"] == "DC_READ" for line in trace_lines(cam.trace, reads=True))
    assert "Start sending" not in cam.daemon.stdout


def start_without_target(cam):
    assert cam.dbus.call("Start", "b", True) == (-1,)
    assert cam.dbus.value("Running") is False
    # After a run and its stop, which forgets the target, the same.
    assert cam.http.request(start_query(cam)) == OK
    assert cam.http.request("cmd=stop") == OK
    offset = cam.trace.stat().st_size
    assert cam.dbus.call("Start", "b", False) == (-1,)
    assert cam.dbus.value("Running") is False
    assert not any(line["req"] == "DC_SUBSCRIBE" for line in trace_lines(cam.trace, offset=offset))
    assert cam.daemon.stdout.count("pelvast_log_start: no target address; not starting") == 2
    assert "failed to convert ip" not in cam.daemon.stderr


def both_disabled_after_a_run(cam):
    assert cam.http.request(start_query(cam)) == OK
    assert cam.http.request("cmd=stop") == OK
    assert cam.http.request(start_query(cam, "&gyro_enabled=0&accel_enabled=0")) == OK
    assert cam.dbus.value("Running") is False
    assert cam.daemon.stdout.count("Start sending") == 1


def thread_creation_fails(cam):
    pid = cam.daemon.proc.pid
    # Room for the daemon's own allocations, not for a sender's stack.
    vm_kib = status_kib(pid, "VmSize")
    soft, hard = resource.prlimit(pid, resource.RLIMIT_AS)
    resource.prlimit(pid, resource.RLIMIT_AS, ((vm_kib + 2048) * 1024, hard))
    try:
        assert cam.http.request(start_query(cam)) == OK
    finally:
        resource.prlimit(pid, resource.RLIMIT_AS, (soft, hard))
    assert cam.dbus.value("Running") is False
    assert "pelvast_log_start: cannot create the sender thread" in cam.daemon.stderr, cam.output()
    lines = trace_lines(cam.trace)
    assert sum(line["req"] == "DC_SUBSCRIBE" and line["ret"] > 0 for line in lines) == 2
    assert_all_given_back(cam)
    # Nothing was left to get in the way of the next start.
    assert cam.http.request(start_query(cam)) == OK
    assert cam.dbus.value("Running") is True
    assert len(cam.receive(10, timeout=10)) == 10, cam.output()
    assert cam.http.request("cmd=stop") == OK


def last_failure(cam):
    (value,) = cam.dbus.call("Get", "ss", "com.orvane.brenmar.Statistics", "LastSendFailure",
                             interface="org.freedesktop.DBus.Properties")
    return value


def local_port_taken(cam):
    # A receiver on the daemon's own host: the sender cannot bind its port.
    def hold():
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("0.0.0.0", MOTION_PORT))
        return sock
    holder = call_in_netns(cam.host.camera_ns, hold)
    try:
        assert cam.http.request(start_query(cam)) == OK  # the reply is as it always was
        assert cam.dbus.value("Running") is False
        assert cam.dbus.call("Start", "b", True) == (-1,)  # with the target HTTP left
        assert cam.dbus.value("Running") is False
        assert_all_given_back(cam)
        cause = "local UDP port 5000 is taken (Address already in use)"
        assert cam.daemon.stdout.count(f"pelvast_log_start: {cause}") == 2, cam.output()
        assert f"pelvast_log_start: {cause}" in cam.daemon.stderr  # syslog, as LOG_PERROR shows it
        assert last_failure(cam).startswith(cause)
        assert "Start sending" not in cam.daemon.stdout
    finally:
        holder.close()
    assert cam.http.request(start_query(cam)) == OK
    assert cam.dbus.value("Running") is True
    assert len(cam.receive(10, timeout=10)) == 10, cam.output()
    assert last_failure(cam) == ""
    assert cam.http.request("cmd=stop") == OK


Row = collections.namedtuple("Row", "name run faults")
ROWS = [
    Row("gyro off with the stop, 20 cycles",
        cycles_with_a_sensor_switched_off_by_the_stop("gyro", "accel"), ""),
    Row("accel off with the stop, 20 cycles",
        cycles_with_a_sensor_switched_off_by_the_stop("accel", "gyro"), ""),
    Row("both off while logging", both_off_while_logging, ""),
    Row("subscribe refused", subscribe_refused, "subscribe"),
    Row("start without a target", start_without_target, ""),
    Row("both disabled after a run", both_disabled_after_a_run, ""),
    Row("thread creation fails", thread_creation_fails, ""),
    Row("local port 5000 taken", local_port_taken, ""),
]


@pytest.mark.parametrize("row", ROWS, ids=[r.name for r in ROWS])
def test_every_run_gives_back_what_it_took(camera, row):
    if row.run is thread_creation_fails and (daemon_wrapper() or "ASAN_OPTIONS" in os.environ):
        pytest.skip("an address-space limit needs the daemon without a sanitizer or memcheck")
    cam = camera(faults=row.faults)
    row.run(cam)
    assert cam.daemon.proc.poll() is None
    assert cam.daemon.stop(signal.SIGTERM, timeout=30) == 0
    assert_all_given_back(cam)
    assert "CRITICAL" not in cam.output()


# --- shutdown always ends ----------------------------------------------------------------------

@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGUSR1,
                                    signal.SIGUSR2], ids=lambda s: signal.Signals(s).name)
def test_shutdown_signal_while_streaming_gives_everything_back(camera, signum):
    cam = camera()
    assert cam.start() == OK
    assert len(cam.receive(10, timeout=10)) == 10, cam.output()
    assert cam.daemon.stop(signum, timeout=30) == 0
    lines = assert_all_given_back(cam)
    assert sum(line["req"] == "DC_UNSUBSCRIBE" for line in lines) == 2


@pytest.mark.parametrize("second, line", [
    (None, "logger_shutdown: the sender has not ended after 2000 ms; exiting without it"),
    (signal.SIGINT, "logger_shutdown: signalled again; exiting without waiting for the sender"),
], ids=["bounded wait", "second signal"])
def test_sigterm_ends_the_daemon_while_its_sender_is_stuck_in_a_read(camera, second, line):
    cam = camera(faults="read-hang")
    assert cam.start() == OK
    assert wait_until(lambda: any(l["req"] == "DC_READ" and "blocked" in l
                                  for l in trace_lines(cam.trace, reads=True)), timeout=10), \
        cam.output()
    cam.daemon.send(signal.SIGTERM)
    if second is not None:
        time.sleep(0.3)
        cam.daemon.send(second)
    # A few seconds: the 2 s wait for the sender and the exit after it.
    assert wait_or_kill(cam.daemon.proc, 10) == 0, cam.output()
    assert line in cam.daemon.stderr, cam.output()
    assert_all_given_back(cam)
