"""Device and network faults against the real daemon on a simulated camera host.

Every fault of the simulated camera, present from start-up, during a start over
HTTP that ends with a stop over HTTP or with SIGTERM: the daemon keeps serving,
reports the fault, releases what it subscribed and leaves the camera's sensor
configuration word as it found it. Then the link to the receiver goes down
and comes back while streaming.
"""
import collections
import functools
import signal
import subprocess
import time

import pytest

from harness.clients import trace_lines, words_at_unsubscribe
from harness.processes import wait_until
from harness.records import compact_records

pytestmark = pytest.mark.memcheck

# Both sensors switched on already, so samples flow even when the daemon cannot
# reach or change the word; dividers 0, other settings 0xa5.
WORD = 0x00A50003

IOCTL_EIO = "ioctl: Input/output error"
NO_UNSUBSCRIBE = "Failed to unsubscribe"
NO_CAM0 = "open /dev/cam0 failed"
NO_DEVICE = "open: No such device"


@pytest.fixture
def camera(make_camera):
    return functools.partial(make_camera, word=WORD)


Row = collections.namedtuple("Row", "fault ending runs streams messages word_changed")

# messages: how often each line appears in the daemon's output over the run.
FAULTS = [
    # No fault: the baseline every row below is held against.
    Row("", "stop", True, True, {NO_UNSUBSCRIBE: 0, IOCTL_EIO: 0}, True),
    Row("", "sigterm", True, True, {NO_UNSUBSCRIBE: 0, IOCTL_EIO: 0}, True),
    # No data-cache device: neither stream is set up, the start is refused.
    Row("open-datacache0", "stop", False, False,
        {"open /dev/datacache0 failed": 2, NO_DEVICE: 2,
         "pelvast_log_start: eis_dc_setup failed": 2,
         "pelvast_log_start: eis_dc_setup gyro_raw failed": 1,
         "pelvast_log_start: eis_dc_setup accel_raw failed": 1,
         "pelvast_log_stop: already stopped": 1}, False),
    Row("open-datacache0", "sigterm", False, False,
        {"open /dev/datacache0 failed": 2, "unsubscribe_and_close": 0}, False),
    # No control device: the word is neither read nor changed, so a stop has
    # nothing to restore; the subscriptions are still made and deliver.
    Row("open-cam0", "stop", True, True, {NO_CAM0: 2, NO_DEVICE: 2, NO_UNSUBSCRIBE: 0}, False),
    Row("open-cam0", "sigterm", True, True, {NO_CAM0: 2, NO_DEVICE: 2, NO_UNSUBSCRIBE: 0}, False),
    # The word cannot be read: nothing is saved, so nothing is written back.
    Row("get-config", "stop", True, True, {IOCTL_EIO: 2, NO_UNSUBSCRIBE: 0}, False),
    Row("get-config", "sigterm", True, True, {IOCTL_EIO: 2, NO_UNSUBSCRIBE: 0}, False),
    # The word cannot be written: the gyroscope's set-up reports it (the
    # accelerometer's composes the saved word and sends nothing), and so do
    # both restores.
    Row("set-config", "stop", True, True, {IOCTL_EIO: 3}, False),
    Row("set-config", "sigterm", True, True, {IOCTL_EIO: 3}, False),
    # No subscription: each set-up puts back the word it changed, and a start
    # with no stream is refused (on standard output and in syslog).
    Row("subscribe", "stop", False, False,
        {"subscribe gyro_raw failed": 1, "subscribe accel_raw failed": 1,
         "pelvast_log_start: no sensor stream set up; not starting": 2,
         "pelvast_log_stop: already stopped": 1, NO_UNSUBSCRIBE: 0}, True),
    Row("subscribe", "sigterm", False, False,
        {"no sensor stream set up": 2, "unsubscribe_and_close": 0}, True),
    Row("unsubscribe", "stop", True, True, {NO_UNSUBSCRIBE: 2}, True),
    Row("unsubscribe", "sigterm", True, True, {NO_UNSUBSCRIBE: 2}, True),
    # Every read fails: subscribed and switched on, but nothing to send.
    Row("read", "stop", True, False, {NO_UNSUBSCRIBE: 0}, True),
    Row("read", "sigterm", True, False, {NO_UNSUBSCRIBE: 0}, True),
]


@pytest.mark.parametrize("row", FAULTS, ids=[f"{r.fault or 'none'}-{r.ending}" for r in FAULTS])
def test_device_fault_during_start_and_stop(camera, row):
    cam = camera(faults=row.fault)
    assert cam.start() == (200, b"")
    assert cam.dbus.value("Running") is row.runs
    got = cam.receive(20, timeout=10 if row.streams else 0.5)
    assert len(got) == (20 if row.streams else 0), cam.output()

    if row.ending == "stop":
        assert cam.http.request("cmd=stop") == (200, b"")
        # Still serving, and the next request finds the logger stopped.
        assert cam.dbus.value("Running") is False
        assert cam.http.request("wait_interval_seconds=7") == (200, b"")
        assert cam.dbus.value("GetWaitInterval") == 7
        assert cam.daemon.proc.poll() is None
        assert cam.daemon.stop(signal.SIGTERM, timeout=30) == 0
    else:
        # The generous bound only guards against a hang.
        assert cam.daemon.stop(signal.SIGTERM, timeout=30) == 0

    output = cam.output()
    assert {line: output.count(line) for line in row.messages} == row.messages, output
    assert "CRITICAL" not in output

    lines = trace_lines(cam.trace)
    subscribed = [line["ret"] for line in lines
                  if line["req"] == "DC_SUBSCRIBE" and line["ret"] > 0]
    released = [line["subscription_id"] for line in lines if line["req"] == "DC_UNSUBSCRIBE"]
    assert sorted(subscribed) == sorted(s for s in released if s > 0)
    words, final = words_at_unsubscribe(lines, WORD)
    assert set(words) <= {WORD}
    assert final == WORD, f"the word ends as {final:#x}"
    written = [line["value"] for line in lines
               if line["req"] == "CAM_SET_SENSOR_CONFIG" and line["ret"] == 0]
    assert any(value != WORD for value in written) is row.word_changed


# --- the link to the receiver ------------------------------------------------------------------

def first_timestamp(datagram):
    return compact_records(datagram)[0][1]


@pytest.mark.parametrize("end, failure", [
    # The camera keeps its route; datagrams wait for (and die with) the
    # unresolved neighbour, and sendto reports nothing.
    ("receiver", None),
    # The route to the receiver goes with the camera's end of the link.
    ("camera", "Network is unreachable. Wait a while and try again"),
])
def test_link_down_and_back_while_streaming(camera_host, camera, end, failure):
    cam = camera()
    assert cam.start() == (200, b"")
    before = cam.receive(20, timeout=10)
    assert len(before) == 20, cam.output()

    namespace, link = {
        "receiver": (camera_host.receiver_ns, f"bmr{camera_host.suffix}"),
        "camera": (camera_host.camera_ns, f"bmc{camera_host.suffix}"),
    }[end]
    down_at = time.monotonic()
    subprocess.run(["ip", "-n", namespace, "link", "set", link, "down"], check=True)
    answered = 0
    while time.monotonic() - down_at < 1.5:
        answered += 1
        assert cam.http.request(f"wait_interval_seconds={answered}") == (200, b"")
        assert cam.dbus.value("GetWaitInterval") == answered
    subprocess.run(["ip", "-n", namespace, "link", "set", link, "up"], check=True)

    # Streaming comes back by itself: samples newer than any sent before.
    cam.drain()
    latest = max(first_timestamp(d) for d in before)
    assert wait_until(lambda: any(first_timestamp(d) > latest for d in cam.receive(1, 1.0)),
                      timeout=30, interval=0), cam.output()
    assert len(cam.receive(20, timeout=10)) == 20
    window = time.monotonic() - down_at

    assert cam.http.request("cmd=stop") == (200, b"")
    assert cam.daemon.stop(signal.SIGTERM, timeout=30) == 0
    if failure is not None:
        failures = cam.daemon.stderr.count(failure)
        # Each failed send pauses 0.1 s before the next try.
        assert 1 <= failures <= window / 0.1 + 2, (failures, window)
