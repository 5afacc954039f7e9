"""The daemon's HTTP host against clients that reset, stall, flood or send
malformed requests: it stays up without a GLib critical, answers or closes
each of them within its limits (request head 10 s, body 30 s, 64
connections, 64 KiB of body) and goes on serving HTTP and D-Bus.
"""
import http.client
import os
import re
import select
import socket
import struct
import threading
import time

import pytest

from harness.clients import DBUS_DAEMON, ENDPOINT, DBusControl, control_request
from harness.paths import daemon_wrapper
from harness.processes import wait_until
from harness.procfs import cpu_seconds, status_kib

LISTENING = re.compile(r"ovhttp: listening on http://[\d.]+:(\d+)/")
GLIB_REPORT = re.compile(r"-(CRITICAL|WARNING) \*\*")
ACCEPT_ERROR = "ovhttp: cannot accept a connection"
MIB = 1 << 20


class Served:
    """One daemon serving HTTP on loopback and D-Bus on a private bus."""

    def __init__(self, start_daemon, bus, prefix=()):
        self.daemon = start_daemon(env={**bus.env, "OVHTTP_LISTEN": "127.0.0.1:0",
                                        "G_DEBUG": "fatal-criticals"}, prefix=prefix)
        self.daemon.wait_for("ovhttp: listening on", timeout=30)
        self.port = int(LISTENING.search(self.daemon.stderr).group(1))
        self.dbus = DBusControl(bus.address)
        assert wait_until(lambda: self.dbus.call("NameHasOwner", "s", "com.orvane.brenmar",
                                                 **DBUS_DAEMON) == (True,), timeout=30), \
            self.daemon.stderr

    def control(self, query="cmd=stop"):
        return control_request("127.0.0.1", self.port, query)

    def serves(self):
        """HTTP and D-Bus both answer."""
        return self.control() == (200, b"") and self.dbus.value("Running") is False

    def serves_again(self, timeout=10):
        """serves() within timeout; until then a refused connection is no failure."""
        def attempt():
            try:
                return self.serves()
            except (ConnectionError, http.client.HTTPException, socket.timeout):
                return False
        return wait_until(attempt, timeout=timeout, interval=0.2)

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def status(self, name):
        """A field of /proc/PID/status in KiB."""
        return status_kib(self.daemon.proc.pid, name)

    def cpu_seconds(self):
        return cpu_seconds(self.daemon.proc.pid)

    def check_healthy(self):
        assert self.daemon.proc.poll() is None, self.daemon.stderr[-4000:]
        assert self.serves()
        reports = [line for line in self.daemon.stderr.splitlines() if GLIB_REPORT.search(line)]
        assert not reports, "\n".join(reports[:20])


@pytest.fixture
def served(start_daemon, system_bus):
    host = Served(start_daemon, system_bus)
    yield host
    host.check_healthy()


def reset(sock):
    """Closes with SO_LINGER 0: the peer gets a reset, not an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def read_until_closed(sock, timeout):
    """(bytes received, whether the server closed within timeout)."""
    sock.settimeout(timeout)
    got = b""
    try:
        while chunk := sock.recv(65536):
            got += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        return got, False
    return got, True


def post_head(length_lines, content_type="application/x-www-form-urlencoded"):
    return (f"POST {ENDPOINT} HTTP/1.1\r\nHost: camera\r\nContent-Type: {content_type}\r\n"
            f"{length_lines}\r\n").encode()


# --- resets ---------------------------------------------------------------------------------

RESETS = [
    ("before a request", b""),
    ("after half a request line", f"GET {ENDPOINT}?cmd=st".encode()),
    ("after a head, before its body", post_head("Content-Length: 100\r\n") + b"cmd="),
    ("after a whole request", f"GET {ENDPOINT}?cmd=stop HTTP/1.1\r\nHost: camera\r\n\r\n"
     .encode()),
]


@pytest.mark.parametrize("sent", [c[1] for c in RESETS], ids=[c[0] for c in RESETS])
def test_reset_connections_are_let_go_quietly(served, sent):
    for _ in range(100):
        sock = served.connect()
        if sent:
            sock.sendall(sent)
        reset(sock)
    # The fixture checks that no GLib critical or warning came out.
    assert served.serves()


# --- refused at once ------------------------------------------------------------------------

FORM_64_KIB = b"cmd=stop&pad=" + b"x" * (64 * 1024 - len(b"cmd=stop&pad="))
REFUSALS = [
    # name, bytes sent (the client then waits), start of the reply
    ("Content-Length -1", post_head("Content-Length: -1\r\n") + b"cmd=stop",
     b"HTTP/1.1 400 Bad Request\r\n"),
    ("Content-Length 2^64", post_head("Content-Length: 18446744073709551616\r\n"),
     b"HTTP/1.1 400 Bad Request\r\n"),
    ("Content-Length of 30 digits", post_head(f"Content-Length: {'9' * 30}\r\n"),
     b"HTTP/1.1 400 Bad Request\r\n"),
    ("Content-Length with a sign", post_head("Content-Length: +8\r\n") + b"cmd=stop",
     b"HTTP/1.1 400 Bad Request\r\n"),
    ("two Content-Lengths", post_head("Content-Length: 8\r\nContent-Length: 9\r\n") + b"cmd=stop",
     b"HTTP/1.1 400 Bad Request\r\n"),
    ("HTTP/0.9 request line", f"GET {ENDPOINT}?cmd=stop\r\n".encode(),
     b"HTTP/1.0 400 Bad Request\r\n"),
    ("request line of one word", b"\r\nHELLO\r\n", b"HTTP/1.0 400 Bad Request\r\n"),
    ("form body over 64 KiB declared", post_head(f"Content-Length: {64 * 1024 + 1}\r\n"),
     b"HTTP/1.1 413 Request Entity Too Large\r\n"),
    ("form body of 64 KiB + 1 chunked",
     post_head("Transfer-Encoding: chunked\r\n")
     + b"%x\r\n%s\r\n1\r\nx\r\n0\r\n\r\n" % (len(FORM_64_KIB), FORM_64_KIB),
     b"HTTP/1.1 413 Request Entity Too Large\r\n"),
    # The limit itself is taken, whole.
    ("form body of 64 KiB", post_head(f"Content-Length: {len(FORM_64_KIB)}\r\n") + FORM_64_KIB,
     b"HTTP/1.1 200 OK\r\n"),
    ("form body of 64 KiB chunked",
     post_head("Transfer-Encoding: chunked\r\n")
     + b"%x\r\n%s\r\n0\r\n\r\n" % (len(FORM_64_KIB), FORM_64_KIB), b"HTTP/1.1 200 OK\r\n"),
]


@pytest.mark.parametrize("sent, reply", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_malformed_or_oversized_requests_are_answered_at_once(served, sent, reply):
    requests_before = served.daemon.stderr.count("query:")
    with served.connect() as sock:
        sock.sendall(sent)
        got, closed = read_until_closed(sock, timeout=5)
    assert got.startswith(reply), got[:200]
    assert closed, "the connection stayed open after the reply"
    reached_endpoint = served.daemon.stderr.count("query:") - requests_before
    assert reached_endpoint == (1 if b" 200 " in reply else 0)
    if b" 200 " in reply:
        assert "stop logging" in served.daemon.stderr


def post_big_body(served, total, chunked):
    """Sends a form body of total bytes while reading; the reply's bytes."""
    piece = b"x" * 65536
    framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {total}"
    frames = iter([b"%x\r\n%s\r\n" % (len(piece), piece)] * (total // len(piece))
                  + [b"0\r\n\r\n"] if chunked else [piece] * (total // len(piece)))
    reply = b""
    with served.connect() as sock:
        sock.sendall(post_head(framing + "\r\n"))
        sock.setblocking(False)
        pending = next(frames, b"")
        deadline = time.monotonic() + 60  # a bound against hangs
        while time.monotonic() < deadline:
            readable, writable, _ = select.select([sock], [sock] if pending else [], [], 1)
            if readable:
                try:
                    chunk = sock.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                reply += chunk
            elif writable:
                try:
                    pending = pending[sock.send(pending):] or next(frames, b"")
                except (BrokenPipeError, ConnectionResetError):
                    pending = b""
    return reply


@pytest.mark.parametrize("chunked", [False, True], ids=["Content-Length", "chunked"])
def test_64_mib_body_is_refused_without_being_kept(served, chunked):
    assert served.serves()
    peak_before = served.status("VmHWM")
    reply = post_big_body(served, 64 * MIB, chunked)
    assert reply.startswith(b"HTTP/1.1 413 Request Entity Too Large\r\n"), reply[:200]
    # AddressSanitizer and memcheck keep freed memory aside for a while.
    if "ASAN_OPTIONS" not in os.environ and not daemon_wrapper():
        grown = served.status("VmHWM") - peak_before
        assert grown < 8 * 1024, f"peak RSS grew by {grown} KiB"


# --- stalled clients ------------------------------------------------------------------------

STALLS = [
    # name, bytes sent, then either silence or (with trickle) one more byte every 0.5 s;
    # the server closes the connection between lo and hi seconds after the connect
    ("nothing sent", b"", False, 9, 15),
    ("half a request line", f"GET {ENDPOINT}?cm".encode(), False, 9, 15),
    ("a head without its end", f"GET {ENDPOINT}?cmd=stop HTTP/1.1\r\nHost: camera\r\n".encode(),
     False, 9, 15),
    ("a head sent a byte at a time", f"GET {ENDPOINT}?cmd=stop HTTP/1.1\r\n".encode(), True, 9,
     15),
    ("a body that stops", post_head("Content-Length: 100\r\n") + b"cmd=", False, 29, 40),
    ("a chunked body that stops", post_head("Transfer-Encoding: chunked\r\n") + b"50\r\ncmd=",
     False, 29, 40),
    ("a body sent a byte at a time", post_head("Content-Length: 1000\r\n"), True, 29, 40),
]


def stalled_client(served, sent, trickle, outcome):
    started = time.monotonic()
    with served.connect() as sock:
        sock.sendall(sent)
        got = b""
        sock.settimeout(0.5)
        while time.monotonic() - started < 60:
            try:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                got += chunk
            except socket.timeout:
                if trickle:
                    try:
                        sock.send(b"x")
                    except (BrokenPipeError, ConnectionResetError):
                        break
            except ConnectionResetError:
                break
        outcome.update(after=time.monotonic() - started, got=got)


def test_stalled_clients_are_closed_in_time_and_others_served_meanwhile(served):
    outcomes = [{} for _ in STALLS]
    threads = [threading.Thread(target=stalled_client, args=(served, sent, trickle, outcome))
               for (_, sent, trickle, _, _), outcome in zip(STALLS, outcomes)]
    for thread in threads:
        thread.start()
    served_meanwhile = 0
    while any(thread.is_alive() for thread in threads) and served_meanwhile < 30:
        assert served.serves()
        served_meanwhile += 1
        time.sleep(1)
    for thread in threads:
        thread.join(60)
    wrong = [f"{name}: {outcome}" for (name, _, _, lo, hi), outcome in zip(STALLS, outcomes)
             if not (lo <= outcome.get("after", -1) <= hi and outcome["got"] == b"")]
    assert not wrong, "\n".join(wrong)
    assert served_meanwhile >= 25


def stall(served, count):
    """count connections, each with half a request line sent; some may wait in the backlog."""
    socks = []
    for _ in range(count):
        sock = served.connect()
        sock.sendall(f"GET {ENDPOINT}?cm".encode())
        socks.append(sock)
    return socks


def test_connections_past_64_are_closed_at_once(served):
    socks = stall(served, 64)
    try:
        time.sleep(0.5)
        for _ in range(6):
            with served.connect() as extra:
                assert read_until_closed(extra, timeout=5) == (b"", True)
        # The 64 are kept meanwhile.
        for sock in socks:
            sock.setblocking(False)
            with pytest.raises(BlockingIOError):
                sock.recv(1)
    finally:
        for sock in socks:
            sock.close()
    assert served.serves_again()


def test_out_of_descriptors_backs_off_and_recovers(start_daemon, system_bus):
    if daemon_wrapper():
        pytest.skip("the wrapper needs descriptors of its own")
    served = Served(start_daemon, system_bus, prefix=["prlimit", "--nofile=64:64", "--"])
    started = time.monotonic()
    socks = stall(served, 70)
    try:
        assert wait_until(lambda: ACCEPT_ERROR in served.daemon.stderr, timeout=5), \
            served.daemon.stderr[-2000:]
        cpu_before, wall_before = served.cpu_seconds(), time.monotonic()
        time.sleep(5)
        cpu = (served.cpu_seconds() - cpu_before) / (time.monotonic() - wall_before)
        assert cpu < 0.2, f"{cpu:.0%} of a core while out of descriptors"
        assert served.dbus.value("Running") is False
    finally:
        for sock in socks:
            sock.close()
    assert served.serves_again()
    elapsed = time.monotonic() - started
    lines = served.daemon.stderr.count(ACCEPT_ERROR)
    assert 1 <= lines <= elapsed + 2, f"{lines} lines in {elapsed:.0f} s"
    served.check_healthy()
