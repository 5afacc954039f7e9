"""The statistics interface of the real daemon on a simulated camera host: read
with gdbus while streaming and after a stop, compared with what a receiver
socket counted; its PropertiesChanged signals watched with gdbus monitor."""
import errno
import grp
import os
import pwd
import re
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import pytest
from gi.repository import GLib

from harness.clients import Camera, DBusError, gdbus_reply
from harness.paths import SOURCE_DIR
from harness.processes import wait_until
from harness.private_bus import BUS_NAME, OBJECT_PATH, PrivateBus, primary_group

pytestmark = pytest.mark.memcheck

STATISTICS = "com.orvane.brenmar.Statistics"
PROPERTIES = "org.freedesktop.DBus.Properties"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
COUNTS = ("GyroRecords", "AccelRecords", "DatagramsSent", "SendFailures", "IdlePasses")
# Slow enough for a Python receiver (gyroscope 200 Hz with its divider of 1,
# accelerometer 100 Hz), fast enough that every second brings new counts.
RATES = {"CAMSIM_GYRO_HZ": "400", "CAMSIM_ACCEL_HZ": "100"}
NO_ROUTE = "203.0.113.7"  # the camera namespace has no route there

# The service's own interface as it always was.
OWN_INTERFACE_XML = """
  <interface name="com.orvane.brenmar">
    <method name="Start">
      <arg type="b" name="start" direction="in"/>
      <arg type="i" name="status" direction="out"/>
    </method>
    <method name="Stop">
      <arg type="b" name="start" direction="in"/>
      <arg type="i" name="status" direction="out"/>
    </method>
    <method name="SetStorageRoot">
      <arg type="s" name="path" direction="in"/>
    </method>
    <method name="GetStorageRoot">
      <arg type="s" name="path" direction="out"/>
    </method>
    <method name="Running">
      <arg type="b" name="running" direction="out"/>
    </method>
    <method name="SetWriteInterval">
      <arg type="i" name="interval" direction="in"/>
    </method>
    <method name="GetWriteInterval">
      <arg type="i" name="interval" direction="out"/>
    </method>
    <method name="SetWaitInterval">
      <arg type="i" name="interval" direction="in"/>
    </method>
    <method name="GetWaitInterval">
      <arg type="i" name="interval" direction="out"/>
    </method>
  </interface>
"""
STATISTICS_PROPERTIES = [
    ("Running", "b"), ("StartedAt", "x"), ("Target", "s"), ("RecordFormat", "s"),
    ("GyroRecords", "t"), ("AccelRecords", "t"), ("DatagramsSent", "t"), ("SendFailures", "t"),
    ("LastSendFailure", "s"), ("IdlePasses", "t"), ("RecordedRecords", "t"),
    ("RecordingDrops", "t"), ("RecordingState", "s"),
]
BEFORE_ANY_START = {
    "Running": False, "StartedAt": 0, "Target": "", "RecordFormat": "compact",
    "GyroRecords": 0, "AccelRecords": 0, "DatagramsSent": 0, "SendFailures": 0,
    "LastSendFailure": "", "IdlePasses": 0, "RecordedRecords": 0, "RecordingDrops": 0,
    "RecordingState": "",
}


def statistics(bus, **who):
    """GetAll of the statistics with gdbus, as a dict."""
    (values,) = gdbus_reply(bus.gdbus_call("GetAll", f"'{STATISTICS}'", interface=PROPERTIES, **who))
    return values


def as_user(user, group=None):
    entry = pwd.getpwnam(user)
    gid = grp.getgrnam(group).gr_gid if group else entry.pw_gid
    return ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={gid}", f"--groups={gid}", "--"]


class Monitor:
    """gdbus monitor on the service's object; the statistics' PropertiesChanged
    signals as (monotonic arrival time, changed properties)."""

    SIGNAL = f"{OBJECT_PATH}: {PROPERTIES}.PropertiesChanged "

    def __init__(self, bus, prefix=()):
        self.lines = []
        self._proc = subprocess.Popen(
            [*prefix, "stdbuf", "-oL", "gdbus", "monitor", "--system", "--dest", BUS_NAME,
             "--object-path", OBJECT_PATH],
            env={**os.environ, **bus.env}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        # Subscribed once it has looked the owner up.
        assert wait_until(lambda: any("is owned by" in text for _, text in self.lines),
                          timeout=10), self.lines

    def _read(self):
        for line in self._proc.stdout:
            self.lines.append((time.monotonic(), line.rstrip("\n")))

    def signals(self):
        got = []
        for when, text in list(self.lines):
            if text.startswith(self.SIGNAL):
                interface, changed, invalidated = GLib.Variant.parse(
                    None, text[len(self.SIGNAL):], None, None).unpack()
                assert (interface, invalidated) == (STATISTICS, []), text
                got.append((when, changed))
        return got

    def close(self):
        self._proc.terminate()
        self._proc.wait(10)
        self._reader.join(10)


class Receiver:
    """Counts datagrams and records by type on the camera's receiver socket."""

    def __init__(self, sock):
        self.datagrams = 0
        self.records = {b"G": 0, b"A": 0}
        self._sock = sock
        self._last = time.monotonic()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self._sock.settimeout(0.1)
        while not self._done.is_set():
            try:
                data = self._sock.recv(2048)
            except TimeoutError:
                continue
            self._last = time.monotonic()
            self.datagrams += 1
            for offset in range(0, len(data), 17):
                self.records[data[offset:offset + 1]] += 1

    def finish(self, quiet=1.0):
        """Waits for quiet seconds without a datagram, then stops counting."""
        assert wait_until(lambda: time.monotonic() - self._last > quiet, timeout=30)
        self._done.set()
        self._thread.join(10)


@pytest.fixture
def camera(camera_host, system_bus, start_daemon, tmp_path):
    cam = Camera(camera_host, system_bus, start_daemon, tmp_path, env=RATES)
    yield cam
    cam.close()


@pytest.fixture
def monitors():
    made = []

    def make(bus, prefix=()):
        made.append(Monitor(bus, prefix))
        return made[-1]

    yield make
    for monitor in made:
        monitor.close()


def unix_us():
    return time.time_ns() // 1000


def test_counts_follow_the_run_and_match_the_receiver(camera, system_bus, monitors):
    monitor = monitors(system_bus)
    assert statistics(system_bus) == BEFORE_ANY_START
    time.sleep(1.5)  # stopped, nothing changes: nothing is emitted
    assert monitor.signals() == []

    receiver = Receiver(camera.receiver)
    before = unix_us()
    assert camera.start() == (200, b"")
    after = unix_us()
    readings = []
    for _ in range(5):
        time.sleep(0.8)
        readings.append(statistics(system_bus))
    started_at = readings[0]["StartedAt"]
    assert before <= started_at <= after
    for reading in readings:
        assert reading["Running"] is True
        assert reading["Target"] == camera.host.RECEIVER_IP
        assert reading["StartedAt"] == started_at
        assert (reading["RecordFormat"], reading["SendFailures"], reading["LastSendFailure"]) == \
            ("compact", 0, "")
    for count in COUNTS:
        series = [reading[count] for reading in readings]
        assert series == sorted(series), (count, series)
        if count != "SendFailures":
            assert series[0] < series[-1], (count, series)

    assert camera.http.request("cmd=stop") == (200, b"")
    stopped_at = time.monotonic()
    receiver.finish()
    final = statistics(system_bus)
    assert final == {
        **final, "Running": False, "Target": "", "StartedAt": started_at,
        "GyroRecords": receiver.records[b"G"], "AccelRecords": receiver.records[b"A"],
        "DatagramsSent": receiver.datagrams, "SendFailures": 0, "LastSendFailure": "",
    }
    assert final["IdlePasses"] >= readings[-1]["IdlePasses"]
    # Stopped: nothing more is counted.
    time.sleep(max(0.0, stopped_at + 2.5 - time.monotonic()))
    assert statistics(system_bus) == final

    signals = monitor.signals()
    times = [when for when, _ in signals]
    assert len(signals) >= 4, signals
    # At most one a second: n signals span at least n - 1 seconds (a little
    # slack for the monitor's own reading).
    assert len(signals) - 1 <= times[-1] - times[0] + 0.3, times
    assert signals[0][1]["Running"] is True and signals[0][1]["StartedAt"] == started_at
    # The last one follows the stop and carries the final values; none after it.
    assert signals[-1][1]["Running"] is False and times[-1] >= stopped_at
    assert [changed.get("Running") for _, changed in signals[1:-1]] == [None] * (len(signals) - 2)
    merged = dict(BEFORE_ANY_START)
    for _, changed in signals:
        assert changed, "an empty change was emitted"
        merged.update(changed)
    assert merged == final


def test_a_stop_within_a_second_of_the_first_signal_still_gets_the_final_one(camera, system_bus,
                                                                            monitors):
    monitor = monitors(system_bus)
    receiver = Receiver(camera.receiver)
    assert camera.start() == (200, b"")
    assert wait_until(monitor.signals, timeout=10)
    first_at, first = monitor.signals()[0]
    assert first["Running"] is True
    # The next signal may not go out before a second has passed: the stop's
    # one has to wait for that, and must not be lost meanwhile.
    stop_sent_at = time.monotonic()
    assert camera.http.request("cmd=stop") == (200, b"")
    assert stop_sent_at - first_at < 1.0
    receiver.finish()
    final = statistics(system_bus)
    assert final["Running"] is False and final["DatagramsSent"] == receiver.datagrams
    assert wait_until(lambda: monitor.signals()[-1][1].get("Running") is False, timeout=5), \
        monitor.signals()
    time.sleep(1.5)  # nothing follows it
    signals = monitor.signals()
    last_at, last = signals[-1]
    assert [changed.get("Running") for _, changed in signals] == \
        [True] + [None] * (len(signals) - 2) + [False]
    assert last_at - signals[-2][0] >= 0.9, [when for when, _ in signals]
    merged = dict(BEFORE_ANY_START)
    for _, changed in signals:
        merged.update(changed)
    assert merged == final


def test_failed_sends_are_counted_and_the_next_start_counts_from_zero(camera, system_bus):
    assert camera.http.request(f"cmd=start&target_ip={NO_ROUTE}") == (200, b"")
    assert wait_until(lambda: statistics(system_bus)["SendFailures"] >= 3, timeout=10)
    assert camera.http.request("cmd=stop") == (200, b"")
    failed = statistics(system_bus)
    assert failed["LastSendFailure"] == os.strerror(errno.ENETUNREACH)
    assert failed["DatagramsSent"] == 0
    # Each failed send drops the records of its pass.
    assert failed["SendFailures"] <= failed["GyroRecords"] + failed["AccelRecords"]

    receiver = Receiver(camera.receiver)
    assert camera.start() == (200, b"")
    assert wait_until(lambda: statistics(system_bus)["DatagramsSent"] > 0, timeout=10)
    running = statistics(system_bus)
    assert (running["SendFailures"], running["LastSendFailure"]) == (0, "")
    assert running["StartedAt"] > failed["StartedAt"]
    assert running["Target"] == camera.host.RECEIVER_IP
    assert camera.http.request("cmd=stop") == (200, b"")
    receiver.finish()
    assert statistics(system_bus)["DatagramsSent"] == receiver.datagrams


REFUSED = [
    # method on interface, arguments, error
    (f"{PROPERTIES}.Set", [f"'{STATISTICS}'", "'GyroRecords'", "<uint64 0>"], INVALID_ARGS),
    (f"{PROPERTIES}.Get", [f"'{STATISTICS}'", "'Nothing'"], INVALID_ARGS),
    # The interface has no methods, and the bus policy opens none on it.
    (f"{STATISTICS}.Reset", [], ACCESS_DENIED),
]


@pytest.mark.parametrize("method, args, error", REFUSED)
def test_statistics_are_read_only(camera, system_bus, method, args, error):
    assert camera.start() == (200, b"")
    assert wait_until(lambda: statistics(system_bus)["GyroRecords"] > 0, timeout=10)
    result = system_bus.run(["gdbus", "call", "--system", "--dest", BUS_NAME, "--object-path",
                             OBJECT_PATH, "--method", method, "--", *args])
    with pytest.raises(DBusError) as refused:
        gdbus_reply(result)
    assert refused.value.name == error
    assert statistics(system_bus)["GyroRecords"] > 0
    assert camera.daemon.proc.poll() is None


def test_own_interface_introspects_as_before(camera, system_bus):
    result = system_bus.run(["gdbus", "introspect", "--system", "--dest", BUS_NAME,
                             "--object-path", OBJECT_PATH, "--xml"])
    assert result.returncode == 0, result.stderr
    interfaces = {i.get("name"): i for i in ET.fromstring(result.stdout).findall("interface")}

    def canonical(element):
        return ET.canonicalize(ET.tostring(element, encoding="unicode"), strip_text=True)

    assert canonical(interfaces[BUS_NAME]) == canonical(ET.fromstring(OWN_INTERFACE_XML))
    stats = interfaces[STATISTICS]
    assert [(p.get("name"), p.get("type"), p.get("access")) for p in stats.findall("property")] \
        == [(name, kind, "read") for name, kind in STATISTICS_PROPERTIES]
    assert stats.findall("method") == [] and stats.findall("signal") == []
    # The reference lists every property the daemon exports, with its type.
    assert documented_statistics() == [(p.get("name"), p.get("type"))
                                       for p in stats.findall("property")]


def documented_statistics():
    """(name, type) of each row of the Statistics table in docs/control.md."""
    text = (SOURCE_DIR / "docs" / "control.md").read_text()
    section = text.split("### Statistics", 1)[1].split("\n### ", 1)[0]
    return re.findall(r"^\| `(\w+)` \| (\w) \|", section, re.MULTILINE)


def test_only_callers_read_the_statistics_or_hear_their_changes(camera_host, start_daemon,
                                                               monitors, tmp_path):
    group = primary_group("nobody")
    with PrivateBus(caller_group=group) as bus:
        cam = Camera(camera_host, bus, start_daemon, tmp_path, env=RATES)
        try:
            member = dict(user="nobody", group=group)
            stranger = dict(user="nobody", group="root")
            heard = {"root": monitors(bus), "member": monitors(bus, as_user(**member)),
                     "stranger": monitors(bus, as_user(**stranger))}
            assert statistics(bus, **member) == BEFORE_ANY_START
            with pytest.raises(DBusError) as refused:
                statistics(bus, **stranger)
            assert refused.value.name == ACCESS_DENIED

            assert cam.start() == (200, b"")
            assert wait_until(lambda: len(heard["member"].signals()) >= 2, timeout=10)
            assert cam.http.request("cmd=stop") == (200, b"")
            assert wait_until(lambda: any(changed.get("Running") is False
                                          for _, changed in heard["root"].signals()), timeout=10)
            assert heard["root"].signals() and heard["stranger"].signals() == []
        finally:
            cam.close()


def test_record_format_is_the_runs_while_logging_else_the_next_starts(camera, system_bus):
    assert camera.http.request("record_format=precise") == (200, b"")
    assert statistics(system_bus)["RecordFormat"] == "precise"
    assert camera.start() == (200, b"")
    assert camera.http.request("record_format=compact") == (200, b"")  # for the next start
    assert statistics(system_bus)["RecordFormat"] == "precise"
    assert camera.http.request("cmd=stop") == (200, b"")
    assert statistics(system_bus)["RecordFormat"] == "compact"
