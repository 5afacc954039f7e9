"""The daemon's log where a camera keeps it: a real syslog daemon on /dev/log.

The daemon runs on a simulated camera host with rsyslogd on /dev/log in the
test's own mount namespace (the `syslog` fixture); each datagram it sends
is one record with the raw text it sent. Identity, facility and priority are
checked there, outside text must reach no record with a raw control
character, and a run of failing sends gives a bounded number of warnings.
"""
import subprocess
import time
import urllib.parse
from syslog import LOG_ERR, LOG_INFO, LOG_USER, LOG_WARNING

import pytest

from harness.clients import ENDPOINT, Camera

HANDLER = "request_handler_new_http_request"
MESSAGE_SIZE = 2048  # the daemon's message buffer, terminating zero included


@pytest.fixture
def cam(syslog, camera_host, system_bus, start_daemon, tmp_path):
    # syslog first: set up first, ended last, it records the daemon's shutdown too.
    camera = Camera(camera_host, system_bus, start_daemon, tmp_path, prefix=syslog.prefix)
    yield camera
    camera.close()


def daemon_records(syslog, cam, since=0):
    """The daemon's records from the since-th record of the log on; each under
    the identity brenmar with facility user."""
    mine = [r for r in syslog.records()[since:] if r.pid == cam.daemon.proc.pid]
    assert all((r.tag, r.facility) == ("brenmar", LOG_USER) for r in mine), mine
    return mine


# --- lines and their priorities -----------------------------------------------------------------

LONG_QUERY = "cmd=stop&pad=" + "x" * MESSAGE_SIZE

LINES = [
    # name, request, a record's whole message, its priority
    ("start without target or disk", "cmd=start",
     f"[ERROR]: request_handler:262:{HANDLER}(): Disk id is required \n", LOG_ERR),
    ("debug line", "cmd=stop", f"[DEBUG]: request_handler:242:{HANDLER}(): query: cmd=stop\n \n",
     LOG_INFO),
    ("sender started", "cmd=start&target_ip=198.18.0.1", "write_data_thread started\n", LOG_INFO),
    ("start with only a disk", "cmd=start&disk_id=disk0",
     "wait_for_input_and_send: recording only, nothing is sent", LOG_INFO),
    ("start to a refused target", "cmd=start&target_ip=0.0.0.0",
     'pelvast_log_start: target address "0.0.0.0" is not an IPv4 host address; not starting\n',
     LOG_WARNING),
    # Cut at the daemon's buffer and nowhere else.
    ("line over the buffer", LONG_QUERY,
     f"[DEBUG]: request_handler:242:{HANDLER}(): query: {LONG_QUERY}\n \n"[:MESSAGE_SIZE - 1],
     LOG_INFO),
]


@pytest.mark.parametrize("name, query, message, priority", LINES, ids=[c[0] for c in LINES])
def test_line_is_recorded_with_its_priority(cam, syslog, name, query, message, priority):
    assert cam.http.request(query)[0] in (200, 400)
    cam.dbus.call("Stop", "b", True)  # not over HTTP: that would log lines of its own
    found = [r for r in daemon_records(syslog, cam) if r.message == message]
    assert [r.priority for r in found] == [priority], daemon_records(syslog, cam)


# --- outside text -------------------------------------------------------------------------------

FORGED = "brenmar[1]: FORGED"
PAYLOADS = {
    "newline": f"\n{FORGED}",
    "escape sequence": f"\x1b[2K\r{FORGED}\x1b[0m",
    "other control characters": f"\x01\x07\x08\t\x0b\x0c\x7f{FORGED}",
}


def control_characters(message):
    """The control characters of a message, less the newlines and blanks it ends with
    (the daemon's own format ends lines so)."""
    return [c for c in message.rstrip(" \n") if ord(c) < 0x20 or ord(c) == 0x7F]


def raw_path(payload, name):
    """A request target with the payload's bytes raw, but for those that would end
    the request line or that the host refuses there."""
    for c in "\n\r\t ":
        payload = payload.replace(c, f"%{ord(c):02X}")
    return f"/local/brenmar/{payload}/{name}?cmd=stop"


def send(cam, where, payload):
    if where == "target_ip":
        cam.http.request("cmd=start&target_ip=" + urllib.parse.quote(cam.host.RECEIVER_IP + payload))
    elif where == "disk_id":
        cam.http.request("cmd=start&disk_id=" + urllib.parse.quote("disk0" + payload))
    else:
        # The endpoint's path, and one that it refuses.
        for name, status in (("control.cgi", b"200"), ("settings.cgi", b"400")):
            reply = cam.http.raw(f"GET {raw_path(payload, name)} HTTP/1.1\r\nHost: camera\r\n"
                                 f"Connection: close\r\n\r\n".encode())
            assert reply.startswith(b"HTTP/1.1 " + status), reply
    assert cam.http.request("cmd=stop") == (200, b"")


@pytest.mark.parametrize("payload", PAYLOADS.values(), ids=PAYLOADS.keys())
@pytest.mark.parametrize("where", ["target_ip", "disk_id", "path"])
def test_outside_text_reaches_no_record_raw(cam, syslog, where, payload):
    mark = len(syslog.records())
    send(cam, where, payload)
    records = daemon_records(syslog, cam, mark)
    assert records
    for record in records:
        assert not control_characters(record.message), record
        # A reader of the log, line by line, sees no line of the client's making.
        lines = record.message.replace("\r", "\n").split("\n")
        assert not any(line.lstrip().startswith(FORGED) for line in lines), record
    if where != "path":
        # The value is still shown, escaped.
        assert any("FORGED" in r.message for r in records), records


# --- failing sends ------------------------------------------------------------------------------

OUTAGE = 5.0  # seconds of failing sends


def link_down_and_up(cam):
    link = f"bmc{cam.host.suffix}"
    subprocess.run(["ip", "-n", cam.host.camera_ns, "link", "set", link, "down"], check=True)
    time.sleep(OUTAGE)
    subprocess.run(["ip", "-n", cam.host.camera_ns, "link", "set", link, "up"], check=True)


@pytest.mark.parametrize("target, recovers", [
    # Sending to the camera's own subnet broadcast is refused (no SO_BROADCAST).
    ("198.18.0.255", False),
    # The route to the receiver goes with the camera's end of the link, and comes back.
    ("198.18.0.1", True),
])
def test_failing_sends_give_a_bounded_number_of_warnings(cam, syslog, target, recovers):
    assert cam.http.request(f"cmd=start&target_ip={target}") == (200, b"")
    if recovers:
        assert len(cam.receive(20, timeout=10)) == 20, cam.output()
        mark = len(syslog.records())
        link_down_and_up(cam)
        cam.drain()
        assert len(cam.receive(20, timeout=30)) == 20, cam.output()
        time.sleep(1.5)
    else:
        time.sleep(1.0)  # the start's own lines are written, sends are failing
        mark = len(syslog.records())
        time.sleep(OUTAGE)
    records = daemon_records(syslog, cam, mark)
    assert cam.http.request("cmd=stop") == (200, b"")
    if recovers:
        # Up to the recovery line: sends that time out while the receiver's address is
        # resolved again, once the link is back, are an outage of their own.
        end = next((i for i, r in enumerate(records) if "sending works again" in r.message),
                   None)
        assert end is not None, ("no line when sending worked again", records)
        records = records[:end + 1]

    # Failures are warnings; the line that says sending works again is news, not a warning.
    failures = [r for r in records if "sending works again" not in r.message]
    assert [r.priority for r in failures] == [LOG_WARNING] * len(failures), records
    assert [r.priority for r in records if r not in failures] == [LOG_INFO] * recovers, records
    # The first failure, then at most one a second, and one when sending works again.
    assert 1 + recovers <= len(records) <= OUTAGE + 2 + recovers, records
