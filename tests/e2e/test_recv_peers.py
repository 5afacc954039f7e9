"""The receiver against hostile peers: a fake camera behind the page's relay,
and senders that try to take the receiver's places or its page's plot."""
import http.server
import json
import socket
import threading
import time
import urllib.error
import urllib.request

import pytest

from harness.pacing import send_paced
from harness.processes import wait_until
from harness.receiver import LOOPBACK, Receiver
from harness.records import compact

ENDPOINT = "/local/brenmar/control.cgi"


class FakeCamera:
    """A control.cgi on loopback that answers as its `answer` says, and keeps what it was sent."""

    def __init__(self):
        self.answer = "ok"
        self.bodies = []
        self.redirected_to_other = []
        self.release = threading.Event()
        camera = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                camera.bodies.append(self.rfile.read(length).decode())
                if camera.answer == "ok":
                    self._reply(200, b"")
                elif camera.answer == "redirect":
                    self.send_response(302)
                    self.send_header("Location", f"http://{LOOPBACK}:{camera.other_port}/elsewhere")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif camera.answer == "huge":
                    self.send_response(200)
                    self.send_header("Content-Length", str(8 << 20))
                    self.end_headers()
                    try:
                        for _ in range(128):
                            self.wfile.write(b"x" * 65536)
                    except OSError:
                        pass  # the relay stops reading at its limit
                elif camera.answer == "silent":
                    camera.release.wait(20)

            def _reply(self, status, body):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Other(Handler):
            def do_POST(self):
                camera.redirected_to_other.append(self.path)
                self._reply(200, b"the other host's reply")

            do_GET = do_POST

        self.server = http.server.ThreadingHTTPServer((LOOPBACK, 0), Handler)
        self.other = http.server.ThreadingHTTPServer((LOOPBACK, 0), Other)
        self.other_port = self.other.server_address[1]
        for server in (self.server, self.other):
            threading.Thread(target=server.serve_forever, daemon=True).start()
        self.url = f"http://{LOOPBACK}:{self.server.server_address[1]}{ENDPOINT}"

    def close(self):
        self.release.set()
        for server in (self.server, self.other):
            server.shutdown()
            server.server_close()


@pytest.fixture
def relayed():
    camera = FakeCamera()
    recv = Receiver("--web", f"{LOOPBACK}:0", "--camera", camera.url)
    yield recv, camera
    recv.close()
    camera.close()


def post(recv, body, timeout=20):
    """POSTs a form to the page's relay: (HTTP status, the relay's JSON)."""
    request = urllib.request.Request(recv.url + "camera/control", data=body.encode(),
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


def test_relay_forwards_exactly_or_refuses_with_a_reason(relayed):
    recv, camera = relayed
    limit = "9" * 64
    cases = [
        # (form from the page, HTTP status, what the camera receives, part of the error)
        (f"cmd=start&wait_interval_seconds={limit}", 200, f"cmd=start&wait_interval_seconds={limit}",
         None),
        (f"cmd=start&target_ip=1{limit}", 400, None, "target_ip is longer than 64 bytes"),
        ("cmd=stop&cmd=start", 400, None, "cmd given more than once"),
        ("cmd=start&evil=1", 400, None, "control.cgi takes no parameter \"evil\""),
    ]
    for form, status, received, error in cases:
        before = len(camera.bodies)
        got_status, reply = post(recv, form)
        assert got_status == status, (form, reply)
        if received is None:
            assert len(camera.bodies) == before, form
            assert reply["forwarded"] is None and error in reply["error"], reply
        else:
            assert camera.bodies[-1] == received
            assert reply["forwarded"] == received and reply["status"] == 200, reply


def test_relay_shows_what_the_camera_answered_and_no_more(relayed):
    recv, camera = relayed
    camera.answer = "redirect"
    status, reply = post(recv, "cmd=stop")
    assert status == 200 and reply["status"] == 302, reply
    assert camera.redirected_to_other == [], "the redirect was followed"

    camera.answer = "huge"
    status, reply = post(recv, "cmd=stop")
    assert status == 200 and reply["status"] == 200, reply["error"]
    assert len(reply["body"]) == 64 * 1024 and reply["cut"] is True

    camera.answer = "silent"
    began = time.monotonic()
    waiting = {}
    slow = threading.Thread(target=lambda: waiting.update(reply=post(recv, "cmd=stop")))
    slow.start()
    assert wait_until(lambda: len(camera.bodies) == 3, 5)
    status, busy = post(recv, "cmd=start")
    assert status == 409 and busy["error"].startswith("busy"), busy
    assert time.monotonic() - began < 2, "a second request is answered at once"
    slow.join(15)
    status, reply = waiting["reply"]
    assert status == 502 and reply["error"] == "the camera did not answer within 5 s", reply
    assert 4.5 < time.monotonic() - began < 8
    assert len(camera.bodies) == 3, "the busy request never reached the camera"
    camera.release.set()
    camera.answer = "ok"
    assert post(recv, "cmd=stop")[0] == 200, "the relay takes requests again"


def gyro(t):
    return compact(b"G", t, 0.0, 0.0, 0.0)


def test_junk_senders_take_no_place_and_the_page_plots_the_camera():
    """Junk from many ports before the camera, with room for two sources."""
    camera = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    camera.bind(("127.0.0.2", 0))
    with Receiver("--max-sources", "2", "--web", f"{LOOPBACK}:0", "--camera",
                  "http://127.0.0.2:8080/local/brenmar/control.cgi", "--json") as recv:
        spoof = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        spoof.sendto(gyro(1.0), (LOOPBACK, recv.port))  # well-formed, first, not the camera
        junk = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(50)]
        for sock in junk:
            sock.sendto(b"\x47", (LOOPBACK, recv.port))
        for i in range(200):
            camera.sendto(gyro(i / 4000), (LOOPBACK, recv.port))
        assert wait_until(lambda: _stats(recv).get("plotted_source", "").startswith("127.0.0.2:"),
                          10), _stats(recv)
        summary = recv.stop_with_summary()
        for sock in (spoof, *junk):
            sock.close()
    camera.close()
    names = sorted(s["source"] for s in summary["sources"])
    assert len(names) == 2 and names[1].startswith("127.0.0.2:"), names
    assert summary["refused"] == 0 and summary["malformed"]["total"] == 50


def _stats(recv):
    with urllib.request.urlopen(recv.url + "stats.json", timeout=5) as reply:
        return json.loads(reply.read())


def test_senders_streaming_before_a_threaded_receiver_are_one_source_each():
    """The kernel steers a sender to one socket of the group only once the group is whole."""
    port = _free_port()
    stop = threading.Event()

    def stream():
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((LOOPBACK, 0))
        # 4 kHz until stopped; refused while nobody listens yet.
        send_paced(sock, (LOOPBACK, port), lambda i: gyro((i + 1) * 0.00025), 1 << 40, 4000,
                   stop=stop.is_set)
        sock.close()

    senders = [threading.Thread(target=stream) for _ in range(8)]
    for thread in senders:
        thread.start()
    try:
        for _ in range(3):  # the moves happened in some starts only
            with Receiver("--threads", "8", "--json", port=port) as recv:
                time.sleep(0.5)
                summary = recv.stop_with_summary()
            assert len(summary["sources"]) == 8, [s["source"] for s in summary["sources"]]
    finally:
        stop.set()
        for thread in senders:
            thread.join()


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((LOOPBACK, 0))
        return sock.getsockname()[1]
