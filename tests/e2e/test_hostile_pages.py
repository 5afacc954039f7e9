"""The receiver's page server against hostile clients: forged Host and Origin
on plain requests and on the WebSocket upgrade, messages of many continuation
frames, keep-alive connections that the client closes, a stalled request head
and page slots wanted by a foreign origin. Through each, the receiver stays up
without a GLib critical and goes on serving its own page.
"""
import base64
import os
import re
import select
import socket
import struct
import threading
import time

import pytest

from harness.paths import daemon_wrapper
from harness.processes import wait_until
from harness.procfs import status_kib
from harness.receiver import Receiver

GLIB_REPORT = re.compile(r"-(CRITICAL|WARNING) \*\*")
CLOSE = 0x8


class Page:
    """The receiver with its page on loopback, and raw clients of it."""

    def __init__(self, recv):
        self.recv = recv
        self.port = recv.web_port
        self.own = f"127.0.0.1:{self.port}"

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def request(self, path, host=None, origin=None, websocket=False):
        """Sends a GET (a WebSocket upgrade with websocket) and reads the reply's
        head; (socket, status code)."""
        sock = self.connect()
        lines = [f"GET {path} HTTP/1.1", f"Host: {host or self.own}"]
        if origin:
            lines.append(f"Origin: {origin}")
        if websocket:
            key = base64.b64encode(os.urandom(16)).decode()
            lines += ["Upgrade: websocket", "Connection: Upgrade",
                      f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            byte = sock.recv(1)
            if not byte:
                break
            head += byte
        status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else None
        return sock, status

    def websocket(self, origin=None):
        """A WebSocket of the page's own origin (or origin), open."""
        sock, status = self.request("/stream", origin=origin or f"http://{self.own}",
                                    websocket=True)
        assert status == 101
        return sock

    def fds(self):
        return len(os.listdir(f"/proc/{self.recv.pid}/fd"))

    def peak_rss_kib(self):
        return status_kib(self.recv.pid, "VmHWM")

    def check_healthy(self):
        assert self.recv.proc.poll() is None, self.recv.stderr[-4000:]
        sock, status = self.request("/stats.json", origin=f"http://{self.own}")
        sock.close()
        assert status == 200
        reports = [line for line in self.recv.stderr.splitlines() if GLIB_REPORT.search(line)]
        assert not reports, "\n".join(reports[:20])


@pytest.fixture
def page():
    with Receiver("--web", "127.0.0.1:0") as recv:
        served = Page(recv)
        yield served
        served.check_healthy()


def client_frame(opcode, payload, fin=True):
    """A masked frame as a browser sends it."""
    mask = os.urandom(4)
    size = len(payload)
    if size < 126:
        length = bytes([0x80 | size])
    elif size < 1 << 16:
        length = bytes([0x80 | 126]) + struct.pack("!H", size)
    else:
        length = bytes([0x80 | 127]) + struct.pack("!Q", size)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([(0x80 if fin else 0) | opcode]) + length + mask + masked


def close_in(data):
    """The (code, reason) of the first close frame among the server's frames in
    data, or None."""
    while len(data) >= 2:
        size, start = data[1] & 0x7F, 2
        if size == 126:
            size, start = struct.unpack("!H", data[2:4])[0], 4
        elif size == 127:
            size, start = struct.unpack("!Q", data[2:10])[0], 10
        if len(data) < start + size:
            return None
        if data[0] & 0x0F == CLOSE:
            payload = data[start:start + size]
            return struct.unpack("!H", payload[:2])[0], payload[2:].decode()
        data = data[start + size:]
    return None


def send_reading(sock, frames, timeout=10):
    """Sends frames while reading what the server sends, until the frames
    run out, the server closes, or timeout; what it sent, then until its close."""
    got = b""
    deadline = time.monotonic() + timeout
    sock.setblocking(False)
    pending = b""
    frames = iter(frames)
    try:
        while time.monotonic() < deadline and close_in(got) is None:
            pending = pending or next(frames, b"")
            readable, writable, _ = select.select([sock], [sock] if pending else [], [], 0.5)
            if readable:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                got += chunk
            elif writable:
                pending = pending[sock.send(pending):]
    except (BrokenPipeError, ConnectionResetError):
        pass
    return got


def read_close(sock, timeout=10):
    """Reads the server's frames until its close frame: (code, reason), or
    None when the connection ends or times out without one."""
    return close_in(send_reading(sock, [], timeout))


# --- Host and Origin ------------------------------------------------------------------------

ACCESS = [
    # name, path, Host (None: the page's own), Origin ("own": the page's), upgrade, status
    ("own page", "/", None, "own", False, 200),
    ("own stats, no Origin", "/stats.json", None, None, False, 200),
    ("own stream", "/stream", None, "own", True, 101),
    ("forged Host on the page", "/", "evil.example:{port}", None, False, 403),
    ("forged Host on the stats", "/stats.json", "evil.example", None, False, 403),
    ("forged Host on the stream", "/stream", "evil.example:{port}", None, True, 403),
    ("Host that only begins with localhost", "/stream", "localhost.evil.example:{port}", None,
     True, 403),
    ("foreign Origin on the stats", "/stats.json", None, "http://evil.example", False, 403),
    ("foreign Origin on the stream", "/stream", None, "http://evil.example", True, 403),
    ("Origin that begins with the page's own, stats", "/stats.json", None,
     "http://127.0.0.1:{port}.evil.example", False, 403),
    ("Origin that begins with the page's own, stream", "/stream", None,
     "http://127.0.0.1:{port}.evil.example", True, 403),
    ("Origin of another port", "/stream", None, "http://127.0.0.1:1", True, 403),
]


@pytest.mark.parametrize("path, host, origin, upgrade, status", [c[1:] for c in ACCESS],
                         ids=[c[0] for c in ACCESS])
def test_host_and_origin_are_checked_on_every_path(page, path, host, origin, upgrade, status):
    host = host.format(port=page.port) if host else None
    origin = f"http://{page.own}" if origin == "own" else \
        origin.format(port=page.port) if origin else None
    sock, got = page.request(path, host=host, origin=origin, websocket=upgrade)
    sock.close()
    assert got == status


# --- what a page sends over its WebSocket ---------------------------------------------------

def continuation_flood(piece=120, total=64 << 20):
    yield client_frame(0x1, b"x" * piece, fin=False)
    batch = client_frame(0x0, b"x" * piece, fin=False) * 256
    for _ in range(total // (len(batch))):
        yield batch


MESSAGES = [
    # name, frames to send, whether the server closes with 1009
    ("one frame over the limit", [client_frame(0x1, b"x" * 4096)], True),
    ("a message of 64 MiB in continuation frames of 120 B", continuation_flood(), True),
    # Complete messages, however many, are acknowledgements and no flood.
    ("8000 acknowledgements", [client_frame(0x1, b"ack %d" % i) for i in range(8000)], False),
]


@pytest.mark.parametrize("frames, closed", [c[1:] for c in MESSAGES],
                         ids=[c[0] for c in MESSAGES])
def test_a_message_over_the_limit_closes_with_1009(page, frames, closed):
    peak_before = page.peak_rss_kib()
    sock = page.websocket()
    if not closed:
        frames = [*frames, client_frame(CLOSE, struct.pack("!H", 1000))]
    close = close_in(send_reading(sock, frames, timeout=30))
    sock.close()
    assert close is not None and close[0] == (1009 if closed else 1000), close
    if closed and "ASAN_OPTIONS" not in os.environ and not daemon_wrapper():
        grown = page.peak_rss_kib() - peak_before
        assert grown < 16 * 1024, f"peak RSS grew by {grown} KiB"


# --- connections ----------------------------------------------------------------------------

def test_closed_keepalive_connections_leave_no_descriptor_and_a_stalled_head_is_closed(page):
    stalled = {}

    def stall():
        started = time.monotonic()
        with page.connect() as sock:
            sock.sendall(f"GET / HTTP/1.1\r\nHost: {page.own}\r\n".encode())
            sock.settimeout(30)
            try:
                stalled["got"] = sock.recv(65536)
            except (socket.timeout, ConnectionResetError) as error:
                stalled["got"] = error
        stalled["after"] = time.monotonic() - started

    before = page.fds()
    staller = threading.Thread(target=stall)
    staller.start()
    assert wait_until(lambda: page.fds() == before + 1, timeout=5)
    for _ in range(40):
        sock = page.connect()
        sock.sendall(f"GET /config.json HTTP/1.1\r\nHost: {page.own}\r\n"
                     "Connection: keep-alive\r\n\r\n".encode())
        assert sock.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n")
        sock.close()
    assert wait_until(lambda: page.fds() <= before + 1, timeout=5), \
        f"{page.fds() - before - 1} descriptors more after 40 closed connections"
    staller.join(40)
    assert stalled["got"] == b"", stalled
    assert 9 <= stalled["after"] <= 15, stalled
    assert wait_until(lambda: page.fds() <= before, timeout=5)


def test_page_slots_are_not_taken_by_a_foreign_origin(page):
    for _ in range(40):
        sock, status = page.request("/stream", origin="http://evil.example", websocket=True)
        sock.close()
        assert status == 403
    pages = [page.websocket() for _ in range(32)]
    try:
        # One more than the slots: opened, then refused with a reason.
        extra = page.websocket()
        assert read_close(extra) == (1013, "too many pages")
        extra.close()
        pages.pop().close()
        # The slot given back is taken again.
        assert wait_until(lambda: try_page(page), timeout=5)
    finally:
        for sock in pages:
            sock.close()


def try_page(page):
    sock = page.websocket()
    sock.settimeout(0.5)
    try:
        data = sock.recv(4096)
    except socket.timeout:
        data = b""
    sock.close()
    return b"hello" in data
