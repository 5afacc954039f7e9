"""Hostile text in the log, unusable targets, failing sends and a receiver that
cannot be reached, against the real daemon on a simulated camera host.

syslog is opened with LOG_PERROR, so the daemon's standard error carries every
syslog line; its standard output carries the trace lines.
"""
import functools
import os
import re
import signal
import socket
import struct
import subprocess
import time

import pytest

from harness.camera_host import receive_datagrams
from harness.clients import MOTION_PORT
from harness.private_bus import BUS_NAME, INTERFACE, OBJECT_PATH
from harness.processes import wait_until

WORD = 0x00A50003
OK = (200, b"")
# On the camera's /24, but no host answers there: the neighbour never resolves.
UNRESOLVED = "198.18.0.77"
SUBNET_BROADCAST = "198.18.0.255"
SENDER = "wait_for_input_and_send"
NOT_CONVERTED = f"{SENDER}: failed to convert ip to correct format"
RETRY = ". Wait a while and try again"
REPEAT = re.compile(r"\. Wait a while and try again \((\d+) failures in the last (\d+\.\d) s\)")
RECOVERED = re.compile(rf"{SENDER}: sending works again after (\d+) failures in (\d+\.\d) s")


@pytest.fixture
def camera(make_camera):
    return functools.partial(make_camera, word=WORD)


class Output:
    """What the daemon writes from now on, standard output and error together."""

    def __init__(self, daemon):
        self._daemon = daemon
        self._out, self._err = len(daemon.stdout), len(daemon.stderr)

    def text(self):
        return self._daemon.stdout[self._out:] + self._daemon.stderr[self._err:]

    def lines(self):
        return self.text().splitlines()


def any_receiver_socket(host):
    """Every datagram that reaches the receiver side at port 5000, whatever its address."""
    def make():
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.bind(("", MOTION_PORT))
        return sock
    return host.on_receiver(make)


# --- outside text in log lines -----------------------------------------------------------------

# (case, text in the request, as the daemon decodes it, printable stand-in in the request)
HOSTILE = [
    ("newline", "%0Abrenmar[1]:%20FORGED", "\nbrenmar[1]: FORGED", "_brenmar[1]:%20FORGED"),
    ("escape sequence", "%1B[2J%1B[31mFORGED", "\x1b[2J\x1b[31mFORGED", "_[2J_[31mFORGED"),
    ("carriage return", "%0D%0DFORGED", "\r\rFORGED", "__FORGED"),
]


def run_http(cam, query):
    output = Output(cam.daemon)
    reply = cam.http.request(query)
    assert cam.http.request("cmd=stop") == OK
    return reply, output.lines()


def run_dbus(cam, root):
    output = Output(cam.daemon)
    assert cam.dbus.call("SetStorageRoot", "s", root) == ()
    assert cam.dbus.value("GetStorageRoot") == root  # stored as given
    return output.lines()


def assert_clean(lines):
    text = "\n".join(lines)
    assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f]", text), text
    # A forged line would begin with the text after the control character.
    assert not [line for line in lines if line.startswith(("FORGED", "brenmar[1]", "[2J"))], text


@pytest.mark.parametrize("case, encoded, decoded, stand_in", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_control_characters_from_clients_reach_the_log_escaped(camera, case, encoded, decoded,
                                                               stand_in):
    cam = camera()
    # The ':' makes both disk ids name no disk: either start is refused, so the
    # lines of the hostile and the printable text match one for one.
    prints = {"target_ip": "cmd=start&target_ip=198.18.0.1{}",
              "disk_id": "cmd=start&disk_id=d1:{}"}
    for name, query in prints.items():
        reply, hostile = run_http(cam, query.format(encoded))
        same_reply, plain = run_http(cam, query.format(stand_in))
        assert reply == same_reply
        assert_clean(hostile)
        # Line for line as a printable value of the same length would be.
        assert len(hostile) == len(plain), (name, hostile, plain)
        escaped = decoded.encode("unicode_escape").decode().replace("\\x0a", "\\n")
        assert any(escaped in line for line in hostile), (name, hostile)

    hostile = run_dbus(cam, "/media/" + decoded)
    plain = run_dbus(cam, "/media/" + stand_in.replace("%20", " "))
    assert_clean(hostile)
    assert len(hostile) == len(plain)
    assert any(line.startswith("Received: /media/") and "FORGED" in line for line in hostile)
    assert cam.daemon.proc.poll() is None


def test_nul_never_reaches_the_daemon(camera, system_bus):
    """The HTTP host drops a pair with %00; a D-Bus string cannot hold one."""
    cam = camera()
    for query, same_as in [("cmd=start&target_ip=198.18.0.1%00%0AFORGED", "cmd=start"),
                           ("cmd=start&target_ip=198.18.0.1&disk_id=d%00%0AFORGED",
                            "cmd=start&target_ip=198.18.0.1")]:
        reply, hostile = run_http(cam, query)
        same_reply, plain = run_http(cam, same_as)
        assert reply == same_reply
        assert_clean(hostile)
        assert len(hostile) == len(plain), (hostile, plain)
        # Only the query line shows it, still encoded as the client sent it.
        assert [line for line in hostile if "FORGED" in line] == [
            line for line in hostile if "query: " + query in line], hostile

    # GIO will not send a string with a NUL inside; written by hand, the bus refuses it.
    assert raw_dbus_call(system_bus.socket_path, "SetStorageRoot", b"/media/raw") is True
    assert cam.dbus.value("GetStorageRoot") == "/media/raw"
    output = Output(cam.daemon)
    assert raw_dbus_call(system_bus.socket_path, "SetStorageRoot", b"/media/\x00\nFORGED") is None
    assert cam.dbus.value("GetStorageRoot") == "/media/raw"
    assert "FORGED" not in output.text()
    assert cam.daemon.proc.poll() is None


def _pad(data, boundary):
    return data + b"\0" * (-len(data) % boundary)


def _field(code, signature, value):
    """A header field: its code and a variant holding a string-like value."""
    size = struct.pack("<B" if signature == b"g" else "<I", len(value))
    return struct.pack("<B", code) + b"\x01" + signature + b"\0" + size + value + b"\0"


def _message(serial, member, body=b"", signature=None, path=b"/org/freedesktop/DBus",
             interface=b"org.freedesktop.DBus", destination=b"org.freedesktop.DBus"):
    """A little-endian method call, marshalled by hand."""
    fields = [_field(1, b"o", path), _field(2, b"s", interface), _field(3, b"s", member),
              _field(6, b"s", destination)]
    if signature is not None:
        fields.append(_field(8, b"g", signature))
    array = b"".join(_pad(field, 8) for field in fields[:-1]) + fields[-1]
    header = b"l\x01\x00\x01" + struct.pack("<III", len(body), serial, len(array)) + array
    return _pad(header, 8) + body


def raw_dbus_call(socket_path, member, text):
    """Calls member on the service with one string argument holding text byte for byte, on a
    connection of its own. True when the call is answered, None when the bus closes the
    connection instead."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(5)
    received = b""
    try:
        sock.connect(str(socket_path))
        sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        assert sock.recv(4096).startswith(b"OK "), "not authenticated"
        sock.sendall(b"BEGIN\r\n" + _message(1, b"Hello"))
        body = struct.pack("<I", len(text)) + text + b"\0"
        sock.sendall(_message(2, member.encode(), body, b"s", path=OBJECT_PATH.encode(),
                              interface=INTERFACE.encode(), destination=BUS_NAME.encode()))
        while chunk := sock.recv(65536):
            received += chunk
            if b"\x05\x01u\x00\x02\x00\x00\x00" in received:  # a reply to serial 2
                return True
        return None
    finally:
        sock.close()


# --- which targets convert ---------------------------------------------------------------------

ACCEPTED = ["198.18.0.1", "198.18.1", "198.1179649", "0xc6.0x12.0.1", "3323068417"]
REFUSED = [
    ("trailing blank", "198.18.0.1%20"),
    ("trailing text", "198.18.0.1%20junk"),
    ("text right after", "198.18.0.1junk"),
    ("leading blank", "%20198.18.0.1"),
    ("any address", "0.0.0.0"),
    ("limited broadcast", "255.255.255.255"),
    ("hostname", "receiver.local"),
    ("3000 characters", "1" * 3000),
]


@pytest.mark.parametrize("target", ACCEPTED)
def test_accepted_target_forms_reach_the_receiver(camera, target):
    cam = camera()
    assert cam.http.request(f"cmd=start&target_ip={target}") == OK
    assert len(cam.receive(5, timeout=10)) == 5, cam.output()
    assert cam.http.request("cmd=stop") == OK


def test_refused_targets_send_nothing_and_say_so(camera_host, camera):
    cam = camera(receiver=False)
    receiver = any_receiver_socket(camera_host)
    try:
        for case, target in REFUSED:
            output = Output(cam.daemon)
            assert cam.http.request(f"cmd=start&target_ip={target}") == OK
            # Refused by the sender, or by the start before anything is subscribed.
            assert wait_until(lambda: NOT_CONVERTED in output.text() or re.search(
                r"pelvast_log_start.*target", output.text())), (case, output.text())
            assert receive_datagrams(receiver, 1, timeout=0.3) == [], case
            assert cam.http.request("cmd=stop") == OK
            text = output.text()
            assert "converted ip successful" not in text, (case, text)
            assert RETRY not in text, (case, text)
    finally:
        receiver.close()


# --- failing sends -----------------------------------------------------------------------------

def retry_lines(lines):
    """(first-failure lines, (count, seconds) of each repeat line, recovery matches)."""
    first = [line for line in lines if line.endswith(RETRY)]
    repeats = [(int(m.group(1)), float(m.group(2))) for m in map(REPEAT.search, lines) if m]
    recovered = [m for m in map(RECOVERED.search, lines) if m]
    return first, repeats, recovered


def test_a_target_that_fails_every_send_is_reported_once_a_second(camera):
    cam = camera()
    output = Output(cam.daemon)
    assert cam.http.request(f"cmd=start&target_ip={SUBNET_BROADCAST}") == OK
    started = time.monotonic()
    assert wait_until(lambda: RETRY in output.text(), timeout=10), cam.output()
    time.sleep(5)
    assert cam.http.request("cmd=stop") == OK
    elapsed = time.monotonic() - started

    lines = output.lines()
    first, repeats, recovered = retry_lines(lines)
    assert first == ["brenmar[{}]: Permission denied{}".format(cam.daemon.proc.pid, RETRY)], lines
    # One line a second at most, each counting the 0.1 s retries since the one before.
    assert 4 <= len(repeats) <= elapsed + 1, lines
    assert all(seconds >= 1.0 and 1 <= count <= seconds * 10 + 1 for count, seconds in repeats), \
        repeats
    assert recovered == []


def test_an_outage_ends_with_one_line_that_counts_it(camera_host, camera):
    cam = camera()
    assert cam.start() == OK
    assert len(cam.receive(20, timeout=10)) == 20, cam.output()
    output = Output(cam.daemon)
    link = f"bmc{camera_host.suffix}"
    subprocess.run(["ip", "-n", camera_host.camera_ns, "link", "set", link, "down"], check=True)
    time.sleep(2.5)
    subprocess.run(["ip", "-n", camera_host.camera_ns, "link", "set", link, "up"], check=True)
    assert wait_until(lambda: RECOVERED.search(output.text()), timeout=30), output.text()
    assert cam.http.request("cmd=stop") == OK

    # Up to the recovery line: the link's return may leave the receiver's address unresolved
    # for a moment, and sends that time out then are an outage of their own.
    lines = output.lines()
    end = next(i for i, line in enumerate(lines) if RECOVERED.search(line))
    first, repeats, recovered = retry_lines(lines[:end + 1])
    assert len(first) == 1 and "Network is unreachable" in first[0], output.text()
    assert 1 <= len(repeats) <= 3, output.text()
    assert len(recovered) == 1, output.text()
    total, seconds = int(recovered[0].group(1)), float(recovered[0].group(2))
    reported = 1 + sum(count for count, _ in repeats)
    # The failures after the last repeat line are counted only by the recovery line.
    assert reported <= total <= reported + 11, (total, repeats)
    assert 2.0 <= seconds <= 10.0


# --- a stop while the receiver's address does not resolve ---------------------------------------

def test_stop_answers_promptly_while_the_neighbour_does_not_resolve(camera):
    cam = camera()
    output = Output(cam.daemon)
    assert cam.http.request(f"cmd=start&target_ip={UNRESOLVED}") == OK
    assert wait_until(lambda: "Start sending" in output.text(), timeout=10)
    # Long enough for the neighbour's queue to fill and a send to block on it.
    time.sleep(1.0)
    begun = time.monotonic()
    assert cam.http.request("cmd=stop") == OK
    took = time.monotonic() - begun
    print(f"stop took {took:.3f} s")
    assert took < 0.5, (took, output.text())
    assert cam.dbus.value("Running") is False
    assert cam.daemon.stop(signal.SIGTERM, timeout=30) == 0
