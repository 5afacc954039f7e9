"""brenmar-recv --foxglove: a client of @foxglove/ws-protocol (foxglove_client.js,
under Node) in the receiver namespace subscribes to the channels the receiver
advertises as the simulated camera's records come, and gets every record
once, in order, with the values of the CSV and gcsv of the same run in SI
units; the page's Host and Origin rules hold; a client that stops reading is
closed while the receiver loses nothing."""
import csv
import http.client
import json
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time

import pytest

from harness.paths import SOURCE_DIR, build_dir
from harness.processes import end_process, wait_until
from harness.receiver import run as run_receiver

NODE = shutil.which("node")
NODE_MODULES = SOURCE_DIR / "web" / "node_modules"
CLIENT = SOURCE_DIR / "tests" / "e2e" / "foxglove_client.js"
SUBPROTOCOL = "foxglove.websocket.v1"
DEG = math.pi / 180.0
G = 9.80665

pytestmark = pytest.mark.skipif(
    NODE is None or not (NODE_MODULES / "@foxglove" / "ws-protocol").is_dir(),
    reason="node and web/node_modules (scripts/install-deps) are needed")


class Client:
    """foxglove_client.js in the receiver namespace; its events as they come."""

    def __init__(self, host, url, folder, *args):
        folder.mkdir(exist_ok=True)
        self.out = folder / "got.json"
        self.events_path = folder / "events.jsonl"
        with open(self.events_path, "wb") as events:
            self.proc = subprocess.Popen(
                [*host.receiver_prefix, NODE, str(CLIENT), "--url", url, "--out", str(self.out),
                 *args],
                stdin=subprocess.DEVNULL, stdout=events, stderr=subprocess.STDOUT,
                env={**os.environ, "NODE_PATH": str(NODE_MODULES)})

    def events(self, name=None):
        lines = self.events_path.read_text().splitlines()
        found = []
        for line in lines:
            try:
                found.append(json.loads(line))
            except ValueError:  # node's own complaint: kept for the message below
                found.append({"event": "text", "text": line})
        return [e for e in found if name is None or e["event"] == name]

    def wait_for(self, name, timeout=30):
        assert wait_until(lambda: self.events(name) or self.proc.poll() is not None,
                          timeout=timeout, interval=0.05) and self.events(name), self.events()
        return self.events(name)[0]

    def count(self):
        counts = self.events("count")
        return counts[-1]["messages"] if counts else 0

    def finish(self):
        """What it received, once it has written it down and ended."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=30) == 0, self.events()
        return json.loads(self.out.read_text())

    def close(self):
        end_process(self.proc, 5)


@pytest.fixture
def clients(camera_host, tmp_path):
    made = []

    def make(url, *args):
        made.append(Client(camera_host, url, tmp_path / f"client-{len(made)}", *args))
        return made[-1]

    yield make
    for c in made:
        c.close()


def metric(host, address, name):
    def fetch():
        connection = http.client.HTTPConnection(*address.split(":"), timeout=10)
        try:
            connection.request("GET", "/metrics")
            return connection.getresponse().read().decode()
        finally:
            connection.close()
    found = re.search(rf"^brenmar_recv_{name} (\S+)$", host.on_receiver(fetch), flags=re.M)
    assert found, name
    return float(found.group(1))


def foxglove_url(recv):
    found = re.search(r"Foxglove on (ws://\S+)", recv.stderr)
    assert found, recv.stderr
    return found.group(1)


def csv_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def gcsv_rows(path):
    """The gcsv's data rows: (t, gyro deg/s, accel g or None)."""
    lines = path.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("t,")) + 1
    rows = []
    for line in lines[start:]:
        v = [float(x) for x in line.split(",")]
        rows.append((v[0], v[1:4], v[4:7] if len(v) == 7 else None))
    return rows


def seconds(stamp):
    return stamp[0] + stamp[1] * 1e-9


def close(a, b):
    """Equal but for the CSV's 9 digits of a float32."""
    return all(math.isclose(x, y, rel_tol=1e-8, abs_tol=1e-12) for x, y in zip(a, b, strict=True))


def find_run(needle, haystack, same):
    """Where needle lies in haystack as a contiguous run (same(n, h) for each), or None."""
    if not needle:
        return None
    for start in range(len(haystack) - len(needle) + 1):
        if same(needle[0], haystack[start]) and all(
                same(n, h) for n, h in zip(needle, haystack[start:start + len(needle)])):
            return start
    return None


def topic_of(message):
    return message["topic"].rsplit("/", 1)[1]


def test_a_client_gets_every_record_once_with_the_csvs_values_in_si_units(
        camera_host, make_camera, start_receiver, clients, tmp_path):
    cam = make_camera(receiver=False)
    csv_path, gcsv_path = tmp_path / "run.csv", tmp_path / "run.gcsv"
    metrics = f"{camera_host.RECEIVER_IP}:9464"
    recv = start_receiver("--json", "--csv", str(csv_path), "--gcsv", str(gcsv_path),
                          "--foxglove", f"{camera_host.RECEIVER_IP}:0", "--metrics", metrics,
                          host=camera_host)
    client = clients(foxglove_url(recv))
    assert client.wait_for("upgrade")["protocol"] == SUBPROTOCOL
    info = client.wait_for("serverInfo")["info"]
    assert info["name"] == "brenmar-recv" and info["capabilities"] == []

    assert cam.http.request("gyro_enabled=1&gyro_rate_div=3&accel_enabled=1&accel_rate_div=0"
                            "&record_format=precise") == (200, b"")
    started_ns = time.time_ns()
    assert cam.start() == (200, b"")
    # The camera's channels are advertised with its first record; the client
    # subscribes to them at once and takes what comes from then on.
    channels = client.wait_for("subscribed")["channels"]
    camera = "cam_" + re.sub(r"[^0-9A-Za-z]+", "_", f"{camera_host.CAMERA_IP}:5000")
    assert sorted((c["topic"], c["schemaName"]) for c in channels) == sorted([
        (f"/brenmar/{camera}/accel", "geometry_msgs/msg/Vector3Stamped"),
        (f"/brenmar/{camera}/gyro", "geometry_msgs/msg/Vector3Stamped"),
        (f"/brenmar/{camera}/imu", "sensor_msgs/msg/Imu"),
    ]), channels
    assert {(c["encoding"], c["schemaEncoding"]) for c in channels} == {("cdr", "ros2msg")}
    time.sleep(2)
    assert cam.http.request("cmd=stop") == (200, b"")
    # Everything sent has arrived once the client has as many as the receiver
    # counts sent, and that count holds still.
    seen = []
    def settled():
        seen.append(metric(camera_host, metrics, "foxglove_frames_sent_total"))
        return len(seen) >= 5 and len(set(seen[-5:])) == 1 and client.count() == seen[-1]
    assert wait_until(settled, timeout=30, interval=0.2), (seen[-5:], client.count())
    assert metric(camera_host, metrics, "foxglove_clients") == 1
    assert metric(camera_host, metrics, "foxglove_channels") == 3
    got = client.finish()
    ended_ns = time.time_ns()
    summary = recv.stop_with_summary()
    assert got["statuses"] == []

    rows = csv_rows(csv_path)
    assert rows and all(r["source"] == f"{camera_host.CAMERA_IP}:5000" for r in rows)
    messages = got["messages"]
    records = [m for m in messages if topic_of(m) in ("gyro", "accel")]
    assert all(m["frame_id"] == "brenmar_imu" and not m["trailing"] for m in messages)
    assert all(started_ns <= int(m["receive_ns"]) <= ended_ns for m in messages)

    # The records as they came, each once: the CSV from the subscriptions on
    # (one message each: the gyroscope's channel may be in before the accelerometer's).
    where = {(r["sensor"], round(float(r["t"]), 6)): i for i, r in enumerate(rows)}
    positions = [where.get((topic_of(m), round(seconds(m["stamp"]), 6))) for m in records]
    assert None not in positions and positions == sorted(set(positions))
    for m, i in zip(records, positions):
        scale = DEG if rows[i]["sensor"] == "gyro" else G
        assert close(m["vector"], [float(rows[i][a]) * scale for a in "xyz"]), (m, rows[i])
    both = max(next(k for k, m in enumerate(records) if topic_of(m) == sensor)
               for sensor in ("gyro", "accel"))
    assert positions[both:] == list(range(positions[both], len(rows)))
    assert len(records) > len(rows) // 2
    counts = {s: summary["sources"][0]["sensors"][s]["count"] for s in ("gyro", "accel")}
    assert counts["gyro"] > 100 and counts["accel"] > 100
    assert len(rows) == counts["gyro"] + counts["accel"]

    # Imu: the gyroscope with the accelerometer paired as the gcsv pairs it.
    imu = [m for m in messages if topic_of(m) == "imu"]
    table = gcsv_rows(gcsv_path)

    def same_row(m, row):
        t, gyro, accel = row
        if abs(seconds(m["stamp"]) - t) >= 1e-6 or not close(m["angular_velocity"],
                                                              [v * DEG for v in gyro]):
            return False
        assert m["orientation_covariance0"] == -1
        if accel is None:
            return m["linear_acceleration_covariance0"] == -1
        return m["linear_acceleration_covariance0"] == 0 and close(
            m["linear_acceleration"], [v * G for v in accel])
    first = find_run(imu, table, same_row)
    assert first is not None, (imu[:3], table[:3])
    # Every gyroscope record of the client's time has its row: the gcsv's last
    # rows only waited for an accelerometer record that never came.
    first_gyro = next(m for m in records if topic_of(m) == "gyro")
    assert first <= next(i for i, r in enumerate(table)
                         if abs(r[0] - seconds(first_gyro["stamp"])) < 1e-6)
    assert len(table) - (first + len(imu)) < 8

    figures = summary["foxglove"]
    assert figures["channels"] == 3 and figures["frames_dropped"] == 0
    assert figures["frames_sent"] == len(messages)
    assert figures["clients_closed_slow"] == 0


@pytest.mark.parametrize("args", [
    ["--foxglove-origin", "https://app.foxglove.dev"],  # without --foxglove
    ["--foxglove", "127.0.0.1:0", "--foxglove-origin", "https://app.foxglove.dev/"],
    ["--foxglove", "127.0.0.1:0", "--foxglove-origin", "app.foxglove.dev"],
    ["--foxglove", "127.0.0.1:0", "--foxglove-origin", "ftp://app.foxglove.dev"],
    ["--foxglove", "127.0.0.1:0", "--foxglove-origin", "https://a.example,"],
    ["--foxglove", "127.0.0.1:0", "--foxglove-origin", "https://u@app.foxglove.dev"],
    ["--foxglove", "127.0.0.1:0", "--open", "log.bin"],
])
def test_bad_usage(args):
    done = run_receiver(*args)
    assert done.returncode == 2, done.stderr
    assert "Try 'brenmar-recv --help'" in done.stderr


def test_a_port_taken_or_no_address_ends_the_start(start_receiver):
    recv = start_receiver("--foxglove", "127.0.0.1:0")
    taken = foxglove_url(recv).rstrip("/").rsplit(":", 1)[1]
    for listen in (f"127.0.0.1:{taken}", "foxglove.example:8765", "127.0.0.1:99999"):
        done = run_receiver("--foxglove", listen, "--port", "0")
        assert done.returncode == 1 and "cannot serve Foxglove" in done.stderr, done.stderr


@pytest.mark.skipif(shutil.which("chromium") is None or shutil.which("chromedriver") is None,
                    reason="chromium and chromium-driver are not installed")
def test_the_values_received_plotted_in_a_browser(camera_host, make_camera, start_receiver,
                                                  clients, tmp_path):
    """The screenshot of docs/foxglove-live.png (scripts/page-screenshots copies it)."""
    webdriver = pytest.importorskip("selenium.webdriver")
    cam = make_camera(receiver=False)
    recv = start_receiver("--foxglove", f"{camera_host.RECEIVER_IP}:0", host=camera_host)
    client = clients(foxglove_url(recv))
    client.wait_for("serverInfo")
    assert cam.http.request("gyro_enabled=1&gyro_rate_div=3&accel_enabled=1&accel_rate_div=0"
                            ) == (200, b"")
    assert cam.start() == (200, b"")
    client.wait_for("subscribed")
    # About 3 s of both sensors and the imu at 2000 and 1000 Hz.
    assert wait_until(lambda: client.count() >= 15000, timeout=60, interval=0.2), client.count()
    got = client.finish()
    assert cam.http.request("cmd=stop") == (200, b"")

    page = tmp_path / "plot"
    page.mkdir()
    shutil.copy(SOURCE_DIR / "tests" / "e2e" / "foxglove_plot.html", page / "index.html")
    uplot = NODE_MODULES / "uplot" / "dist"
    shutil.copy(uplot / "uPlot.iife.min.js", page / "uplot.js")
    shutil.copy(uplot / "uPlot.min.css", page / "uplot.css")
    (page / "data.js").write_text("window.received = " + json.dumps(got) + ";\n")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--window-size=1160,900",
                 f"--user-data-dir={tmp_path / 'chromium'}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(
        service=webdriver.chrome.service.Service(executable_path=shutil.which("chromedriver")),
        options=options)
    try:
        driver.get((page / "index.html").as_uri())
        assert wait_until(lambda: driver.execute_script("return window.plotted || 0") > 0,
                          timeout=15, interval=0.1)
        records = [m for m in got["messages"] if topic_of(m) != "imu"]
        assert driver.execute_script("return window.plotted") == len(records) > 1000
        assert driver.execute_script("return document.querySelectorAll('canvas').length") == 2
        artifacts = build_dir() / "test-artifacts" / "foxglove"
        artifacts.mkdir(parents=True, exist_ok=True)
        assert driver.save_screenshot(str(artifacts / "foxglove-live.png"))
    finally:
        driver.quit()


class RawClient:
    """A bare WebSocket client of the Foxglove port, in the receiver namespace."""

    def __init__(self, host, port):
        self.sock = host.on_receiver(socket.create_connection, (host.RECEIVER_IP, port), 10)
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: {host.RECEIVER_IP}:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: {SUBPROTOCOL}"
                           "\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.sock.recv(4096)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def send_text(self, text):
        payload, mask = text.encode(), os.urandom(4)
        length = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | length]) if length < 126 else
                                bytes([0x80 | 126]) + struct.pack(">H", length) if length < 65536
                                else bytes([0x80 | 127]) + struct.pack(">Q", length))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def message(self):
        """(opcode, payload) of the next frame (the server sends no fragments)."""
        b0, b1 = self._read(2)
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._read(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._read(8))[0]
        return b0 & 0x0F, self._read(length)

    def close(self):
        self.sock.close()


def test_requests_answered_with_status_and_a_flood_closed(camera_host, start_receiver):
    recv = start_receiver("--foxglove", f"{camera_host.RECEIVER_IP}:0", host=camera_host)
    port = int(foxglove_url(recv).rstrip("/").rsplit(":", 1)[1])
    client = RawClient(camera_host, port)
    try:
        client.sock.settimeout(10)
        opcode, info = client.message()
        assert opcode == 1 and json.loads(info)["op"] == "serverInfo"
        # Every subscription a client of a large fleet could send in one message (here of
        # channels not advertised: each gets its warning).
        many = [{"id": i, "channelId": 100000 + i} for i in range(2000)]
        client.send_text(json.dumps({"op": "subscribe", "subscriptions": many}))
        warnings = [json.loads(client.message()[1]) for _ in many]
        assert {(w["op"], w["level"]) for w in warnings} == {("status", 1)}
        assert warnings[0]["message"] == "no channel 100000 to subscribe to"
        cases = [
            ('{"op":"unsubscribe","subscriptionIds":[7]}', 1, "no subscription 7"),
            ('{"op":"advertise","channels":[]}', 2, "unsupported op: advertise"),
            ('{"op":"subscribe","subscriptions":[{"id":-1,"channelId":1}]}', 2,
             "malformed message"),
            ("not json", 2, "malformed message"),
        ]
        for text, level, message in cases:
            client.send_text(text)
            status = json.loads(client.message()[1])
            assert (status["level"], status["message"]) == (level, message), text
        # A message past 256 KiB is no request: closed with 1009.
        flood = json.dumps({"op": "subscribe", "subscriptions": many * 4})
        assert 256 * 1024 < len(flood) < 512 * 1024
        client.send_text(flood)
        opcode, payload = client.message()
        assert opcode == 8 and struct.unpack(">H", payload[:2])[0] == 1009, payload
    finally:
        client.close()


def handshake(host, port, host_header, origin=None, protocol=SUBPROTOCOL):
    """The status of a WebSocket handshake on the Foxglove port."""
    def ask():
        connection = http.client.HTTPConnection(host.RECEIVER_IP, port, timeout=10)
        headers = {"Host": host_header, "Upgrade": "websocket", "Connection": "Upgrade",
                   "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13"}
        if protocol:
            headers["Sec-WebSocket-Protocol"] = protocol
        if origin:
            headers["Origin"] = origin
        try:
            connection.request("GET", "/", headers=headers)
            reply = connection.getresponse()
            return reply.status, reply.getheader("Sec-WebSocket-Protocol")
        finally:
            connection.close()
    return host.on_receiver(ask)


@pytest.mark.parametrize("allowed", [(), ("https://app.foxglove.dev",)])
def test_host_and_origin_as_the_page_has_them(camera_host, start_receiver, clients, allowed):
    extra = ["--foxglove-origin", ",".join(allowed)] if allowed else []
    recv = start_receiver("--foxglove", f"{camera_host.RECEIVER_IP}:0", *extra, host=camera_host)
    port = int(foxglove_url(recv).rstrip("/").rsplit(":", 1)[1])
    own = f"{camera_host.RECEIVER_IP}:{port}"
    foxglove_app = 101 if allowed else 403
    cases = [
        # Host, Origin, status
        (own, None, 101),
        (f"localhost:{port}", None, 101),
        (f"foxglove.example:{port}", None, 403),  # a name that could be made to point here
        (own, f"http://{own}", 101),
        (own, "http://evil.example", 403),
        (own, "https://app.foxglove.dev", foxglove_app),
        (own, "https://app.foxglove.dev.evil.example", 403),
        (own, "null", 403),
    ]
    for host_header, origin, status in cases:
        got = handshake(camera_host, port, host_header, origin)
        assert got[0] == status, (host_header, origin, got)
        if status == 101:
            assert got[1] == SUBPROTOCOL
    # Without the subprotocol no handshake.
    for protocol in (None, "foxglove.websocket.v2", "chat"):
        assert handshake(camera_host, port, own, protocol=protocol)[0] == 400, protocol
    # The ws-protocol client itself: refused with a foreign origin, in without one.
    refused = clients(foxglove_url(recv), "--origin", "http://evil.example")
    assert refused.wait_for("refused")["status"] == 403
    welcome = clients(foxglove_url(recv))
    assert welcome.wait_for("serverInfo")


def test_a_client_that_stops_reading_is_closed_and_the_receiver_loses_nothing(
        camera_host, make_camera, start_receiver, clients, tmp_path):
    cam = make_camera(receiver=False)
    csv_path = tmp_path / "run.csv"
    recv = start_receiver("--json", "--csv", str(csv_path), "--web", f"{camera_host.RECEIVER_IP}:0",
                          "--foxglove", f"{camera_host.RECEIVER_IP}:0", host=camera_host)
    url = foxglove_url(recv)
    stalled = clients(url, "--stall")
    stalled.wait_for("serverInfo")  # client 1
    reader = clients(url)
    reader.wait_for("serverInfo")
    assert cam.http.request("gyro_enabled=1&gyro_rate_div=0&accel_enabled=1&accel_rate_div=0"
                            "&record_format=precise") == (200, b"")
    assert cam.start() == (200, b"")
    stalled.wait_for("subscribed")
    reader.wait_for("subscribed")

    def stats():
        def fetch():
            # Generous: under the sanitizers the receiver's main thread is saturated here.
            connection = http.client.HTTPConnection(camera_host.RECEIVER_IP, recv.web_port,
                                                    timeout=30)
            try:
                connection.request("GET", "/stats.json")
                return json.loads(connection.getresponse().read())
            finally:
                connection.close()
        return camera_host.on_receiver(fetch)["foxglove"]
    # Its connection fills, its messages are dropped and counted, and after 5 s
    # of taking nothing it is closed; the other client goes on (at the full
    # rate a client under Node may well miss some too, counted as well).
    assert wait_until(lambda: stats()["clients_closed_slow"] == 1, timeout=40, interval=0.5), \
        stats()
    now = stats()
    assert [c["id"] for c in now["clients"]] == [2] and now["clients"][0]["frames_sent"] > 0
    assert reader.events("close") == []
    assert now["frames_dropped"] > now["clients"][0]["frames_dropped"]
    time.sleep(1)
    assert cam.http.request("cmd=stop") == (200, b"")
    time.sleep(0.5)
    got = reader.finish()
    summary = recv.stop_with_summary()

    # Precise records: lost counts by sequence what the receiver never got. (A gap in
    # the sample times, "missing", is the camera's own: its queue overran on a busy machine.)
    for sensor in ("gyro", "accel"):
        s = summary["sources"][0]["sensors"][sensor]
        assert s["lost"] == 0, (sensor, s)
    assert summary["kernel_drops"] == 0
    rows = csv_rows(csv_path)
    assert len(rows) == sum(summary["sources"][0]["sensors"][s]["count"]
                            for s in ("gyro", "accel"))
    records = [(topic_of(m), tuple(m["stamp"])) for m in got["messages"] if topic_of(m) != "imu"]
    assert len(records) == len(set(records))
    times = {(r["sensor"], round(float(r["t"]), 6)) for r in rows}
    assert records and all((t, round(seconds(s), 6)) in times for t, s in records)
