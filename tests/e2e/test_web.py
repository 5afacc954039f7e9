"""brenmar-recv --web in a real browser: headless Chromium, driven by Selenium,
against the live daemon on the simulated camera.

The receiver runs in the receiver namespace (198.18.0.1) and serves its page
there; the browser and its driver are started from a thread that has joined
that namespace, so they live there too and reach the page and nothing else.
Screenshots are kept in BUILD/test-artifacts/web/.
"""
import base64
import json
import os
import pathlib
import re
import shutil
import socket
import tempfile
import time
import urllib.parse
import urllib.error
import urllib.request

import pytest

from harness import mcap
from harness.namespaces import NamespaceThread
from harness.paths import build_dir
from harness.processes import wait_until
from harness.receiver import on_camera_host
from harness.receiver import run as run_receiver



def artifacts():
    return build_dir() / "test-artifacts" / "web"

ENDPOINT = "/local/brenmar/control.cgi"
HTTP_PORT = 8080
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

pytestmark = pytest.mark.skipif(CHROMIUM is None or CHROMEDRIVER is None,
                                reason="chromium and chromium-driver are not installed")


def start_receiver(host, tmp_path, *extra):
    """brenmar-recv with its page and a folder for recordings, in the receiver namespace."""
    record_dir = tmp_path / "recordings"
    record_dir.mkdir()
    camera = f"http://{host.CAMERA_IP}:{HTTP_PORT}{ENDPOINT}"
    recv = on_camera_host(host, "--json", "--web", f"{host.RECEIVER_IP}:0", "--camera", camera,
                          "--record-dir", str(record_dir), *extra)
    return recv, record_dir


class Browser:
    """Headless Chromium in the receiver namespace; every call runs there."""

    def __init__(self, namespace):
        self._thread = NamespaceThread(namespace)
        self._profile = tempfile.mkdtemp(prefix="brenmar-chromium-")
        self.driver = self._thread.run(self._start)

    def _start(self):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1440,1400",
                     f"--user-data-dir={self._profile}"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        service = webdriver.chrome.service.Service(executable_path=CHROMEDRIVER)
        return webdriver.Chrome(service=service, options=options)

    def run(self, fn, *args):
        return self._thread.run(fn, self.driver, *args)

    # The tables are drawn afresh with each status, so each read is one script.
    def text(self, element_id):
        return self.run(lambda d: d.execute_script(
            "const e = document.getElementById(arguments[0]); return e ? e.innerText : null",
            element_id))

    def value(self, element_id):
        """The raw value behind a statistics cell, or None while it shows none."""
        raw = self.run(lambda d: d.execute_script(
            "const e = document.getElementById(arguments[0]); return e ? e.dataset.value : ''",
            element_id))
        return json.loads(raw) if raw else None

    def wait(self, predicate, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = predicate()
            except Exception:  # the element is not drawn yet
                value = None
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.1)

    def script(self, source, *args):
        return self.run(lambda d: d.execute_script(source, *args))

    def screenshot(self, element_id, name):
        artifacts().mkdir(parents=True, exist_ok=True)
        path = artifacts() / name
        def take(d):
            if element_id:
                return d.find_element(By.ID, element_id).screenshot_as_base64
            d.execute_script("window.scrollTo(0, 0)")
            return d.get_screenshot_as_base64()
        png = self.run(take)
        path.write_bytes(base64.b64decode(png))
        return path

    def click(self, element_id):
        self.run(lambda d: d.find_element(By.ID, element_id).click())

    def fill(self, element_id, value):
        def set_value(d):
            element = d.find_element(By.ID, element_id)
            if element.tag_name == "select":
                d.execute_script("arguments[0].value = arguments[1]", element, value)
            else:
                element.clear()
                element.send_keys(value)
        self.run(set_value)

    def reply(self):
        """The camera reply as shown, once it is there: (text, status or None)."""
        def shown(d):
            box = d.find_element(By.ID, "camera-reply")
            if box.text in ("sending…", "no request yet"):
                return None
            return box.text, box.get_attribute("data-status")
        return self.wait(lambda: self.run(shown))

    def close(self):
        try:
            self._thread.run(lambda: self.driver.quit())
        finally:
            self._thread.close()
            shutil.rmtree(self._profile, ignore_errors=True)


class StalledPage:
    """A WebSocket client of /stream that never reads what it is sent. With
    fake_acks it still acknowledges every frame, so that only its full socket
    can hold the receiver back."""

    def __init__(self, host, port, fake_acks):
        def connect():
            sock = socket.create_connection((host.RECEIVER_IP, port), timeout=10)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            return sock
        self.sock = host.on_receiver(connect)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /stream HTTP/1.1\r\nHost: {host.RECEIVER_IP}:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: http://{host.RECEIVER_IP}:{port}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head
        self.fake_acks = fake_acks

    def ack_everything(self):
        if self.fake_acks:
            # A masked client text frame: "ack" of the highest sequence in reach.
            payload, mask = b"ack 2147483647", os.urandom(4)
            masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)

    def close(self):
        self.sock.close()


@pytest.fixture
def live(camera_host, start_daemon, tmp_path, request):
    """The daemon on the simulated camera, the receiver with its page, a browser on it;
    parametrized indirectly, the receiver's further options."""
    stats = tmp_path / "camsim-stats.json"
    daemon = start_daemon(env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus",
                               "OVHTTP_LISTEN": f"{camera_host.CAMERA_IP}:{HTTP_PORT}",
                               "CAMSIM_STATS": str(stats)},
                          prefix=camera_host.camera_prefix)
    daemon.wait_for("ovhttp: listening on", timeout=10)
    receiver, record_dir = start_receiver(camera_host, tmp_path, *getattr(request, "param", ()))
    browser = Browser(camera_host.receiver_ns)
    try:
        browser.run(lambda d: d.get(receiver.url))
        yield daemon, receiver, browser, stats, record_dir
    finally:
        browser.close()
        receiver.close()


def on_page(browser, receiver, path):
    """GET path from the receiver, from inside the receiver namespace."""
    def get(_):
        with urllib.request.urlopen(receiver.url + path, timeout=10) as reply:
            return json.loads(reply.read())
    return browser.run(get)


def connected(browser):
    """The page's WebSocket is open (the badge then follows the data)."""
    return browser.wait(lambda: browser.script(
        "return document.getElementById('link').dataset.socket") == "open")


def camera_state(browser):
    """What the page says the camera does: (state, headline, causes)."""
    return tuple(browser.script(
        "const box = document.getElementById('camera-state');"
        "return [box.dataset.state, document.getElementById('camera-headline').innerText,"
        "        [...document.querySelectorAll('#camera-causes li')].map((li) => li.innerText)]"))


def wait_state(browser, state, timeout=15):
    assert browser.wait(lambda: camera_state(browser)[0] == state, timeout), camera_state(browser)
    return camera_state(browser)


def fetch(browser, receiver, path):
    """(status, body) of a GET from the receiver, from inside the receiver namespace."""
    def get(_):
        try:
            with urllib.request.urlopen(receiver.url + path, timeout=10) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()
    return browser.run(get)


def live_rates(browser):
    return browser.value("stat-gyro-live_rate_hz"), browser.value("stat-accel-live_rate_hz")


def near(value, want, tolerance=0.05):
    return value is not None and abs(value - want) <= tolerance * want


def target_filled_in(browser):
    """The page fills the target in from the receiver's own address once it has its config."""
    return browser.wait(lambda: browser.run(
        lambda d: d.find_element(By.ID, "target_ip").get_attribute("value")) == "198.18.0.1")


def start_from_page(browser, gyro_div, accel_div):
    browser.fill("gyro_rate_div", str(gyro_div))
    browser.fill("accel_rate_div", str(accel_div))
    browser.click("camera-start")
    return browser.reply()


def test_page_plots_the_stream_and_drives_the_camera(live):
    daemon, receiver, browser, _, _ = live
    assert connected(browser), receiver.stderr
    assert target_filled_in(browser)
    assert browser.wait(lambda: browser.text("link") == "waiting for data")
    assert browser.text("empty-gyro") == "waiting for datagrams on 198.18.0.1:5000"
    browser.screenshot(None, "page-waiting.png")
    # A blank target is filled with the receiver's own address, not sent blank.
    browser.fill("target_ip", "")
    assert start_from_page(browser, 1, 0) == ("HTTP 200  (empty body)", "200"), daemon.stderr
    assert browser.run(lambda d: d.find_element(By.ID, "target_ip").get_attribute("value")) == \
        "198.18.0.1"
    assert browser.wait(lambda: near(live_rates(browser)[0], 4000) and
                        near(live_rates(browser)[1], 1000)), live_rates(browser)
    state, headline, _ = wait_state(browser, "streaming")
    assert re.fullmatch(r"Streaming since the Start: gyroscope \d+ Hz, accelerometer \d+ Hz\.",
                        headline), headline
    assert browser.text("link") == "live"
    assert not browser.script("return document.getElementById('empty-gyro').offsetParent")

    # The plots draw and move.
    time.sleep(1)
    first = browser.screenshot("plot-gyro", "gyro-1.png").read_bytes()
    time.sleep(1)
    second = browser.screenshot("plot-gyro", "gyro-2.png").read_bytes()
    assert first != second
    browser.screenshot("plot-accel", "accel.png")
    browser.screenshot(None, "page-streaming.png")

    # The page's statistics are those of /stats.json, each row with a plain label and unit.
    stats = on_page(browser, receiver, "stats.json")
    for sensor in ("gyro", "accel"):
        want = stats["sensors"][sensor]["rate_hz"]
        assert near(browser.value(f"stat-{sensor}-rate_hz"), want, 0.03), (sensor, want)
        assert browser.text(f"stat-{sensor}-gaps") == str(stats["sensors"][sensor]["gaps"])
    assert browser.text("stream-sources") == "198.18.0.2:5000"
    assert browser.text("stream-malformed") == "0"
    labels = browser.script("return [...document.querySelectorAll('table.stats tbody tr')]"
                            ".map((row) => row.cells[0].innerText)")
    assert labels and all(re.fullmatch(r"[a-z ,/:]+ \([^)_]+\)", label) for label in labels), labels
    assert "median period (µs)" in labels
    assert near(float(browser.text("stat-gyro-median_period_s")), 250, 0.05)

    # A Start while it streams changes nothing, and the page says so.
    assert start_from_page(browser, 3, 1)[1] == "200"
    state, headline, _ = wait_state(browser, "already_running")
    assert headline.startswith("The camera was already streaming, so this Start changed nothing"), \
        headline
    time.sleep(1)
    assert near(live_rates(browser)[0], 4000), live_rates(browser)

    # Stop ends the stream: the record counts stand still, and the badge says stopped.
    browser.click("camera-stop")
    assert browser.reply() == ("HTTP 200  (empty body)", "200")
    wait_state(browser, "stopped")
    assert browser.wait(lambda: live_rates(browser) == (0, 0), timeout=10), live_rates(browser)
    assert browser.text("link") == "stopped"
    count = browser.value("stat-gyro-count")
    time.sleep(1)
    assert browser.value("stat-gyro-count") == count
    assert re.fullmatch(r"Stopped; the last datagram came \d+ s ago\.", camera_state(browser)[1])
    browser.screenshot(None, "page-stopped.png")

    # Start with other dividers: the rates shown follow.
    assert start_from_page(browser, 3, 1)[1] == "200"
    assert browser.wait(lambda: near(live_rates(browser)[0], 2000) and
                        near(live_rates(browser)[1], 500)), live_rates(browser)


def test_starts_that_cannot_stream_are_said_in_words(live):
    _, receiver, browser, _, _ = live
    assert connected(browser), receiver.stderr
    assert target_filled_in(browser)

    def start(target="198.18.0.1", sensors=True):
        for sensor in ("gyro", "accel"):
            browser.script("document.getElementById(arguments[0]).checked = arguments[1]",
                           f"{sensor}_enabled", sensors)
        browser.fill("target_ip", target)
        browser.click("camera-start")
        assert browser.reply()[1] == "200"
        # The previous start's verdict stands until this one's is in.
        wait_state(browser, "starting", timeout=5)
        _, headline, causes = wait_state(browser, "started_silent", timeout=10)
        assert headline == "The camera answered the Start, but no datagram arrived within 2 s."
        assert browser.text("link") == "no data"
        return causes

    causes = start(sensors=False)
    assert causes[0] == "Both sensors are off in this Start: switch at least one on.", causes
    browser.screenshot(None, "page-refused.png")
    causes = start(target="198.18.0.77")
    assert causes[0] == \
        "The target address 198.18.0.77 is not this receiver's (198.18.0.1).", causes
    # Running now, towards the wrong address: the next Start changes nothing.
    causes = start()
    assert causes[0].startswith("The camera may be running already"), causes
    assert any("Port 5000 may be busy on the camera" in cause for cause in causes), causes


def test_page_shows_the_cameras_refusal(live):
    _, receiver, browser, _, _ = live
    assert connected(browser), receiver.stderr
    # A bad interval: the code alone in the body, its text added by the receiver.
    browser.script("document.getElementById('write_interval_seconds').type = 'text'")
    browser.fill("write_interval_seconds", "ten")
    browser.click("camera-intervals")
    assert browser.reply() == ("HTTP 400  Error: 6002\nError in a provided configuration parameter",
                               "400")
    # A blank target, with the receiver's own address unknown, is not sent blank.
    browser.script("config.receiver_address = null;"
                   "document.getElementById('target_ip').value = ''")
    browser.click("camera-start")
    text, status = browser.reply()
    assert text.startswith("Not sent: enter the address of this receiver") and status is None, text
    # Nothing went to the camera: no reply of its replaces the sentence.
    time.sleep(0.5)
    assert browser.text("camera-reply") == text


PLOT_X = "const u = plots[arguments[0]]; return [u.scales.x.min, u.scales.x.max]"
LAST_T = "const t = plots[arguments[0]].data[0]; return t[t.length - 1]"


def test_page_tools_pause_readout_zoom_and_a_narrow_window(live):
    _, receiver, browser, _, _ = live
    assert connected(browser), receiver.stderr
    assert target_filled_in(browser)
    assert start_from_page(browser, 1, 0)[1] == "200"
    wait_state(browser, "streaming")
    time.sleep(2)

    # Paused, the plots hold still while the samples go on coming in.
    browser.click("pause")
    shown = browser.script(LAST_T, "gyro")
    time.sleep(1)
    assert browser.script(LAST_T, "gyro") == shown
    assert browser.script("return rings.gyro.last()") > shown + 0.5

    # The readout names the time and values under the cursor.
    def point(d):
        over = d.find_element(By.CSS_SELECTOR, "#plot-gyro .u-over")
        ActionChains(d).move_to_element_with_offset(over, 30, 0).perform()
    browser.run(point)
    text = browser.wait(lambda: re.fullmatch(
        r"t (\S+) s   x (\S+)   y (\S+)   z (\S+) deg/s", browser.text("readout-gyro")))
    assert text, browser.text("readout-gyro")
    under = browser.script("const u = plots.gyro; return u.data.map((s) => s[u.cursor.idx])")
    assert [float(v) for v in text.groups()] == pytest.approx(under, abs=1e-3)
    lo, hi = browser.script(PLOT_X, "gyro")
    assert lo < float(text.group(1)) < hi

    # Resumed, they follow the stream again.
    browser.click("pause")
    assert browser.wait(lambda: browser.script(LAST_T, "gyro") > shown + 0.5)

    # A drag across a plot zooms both plots to that time and holds them.
    def drag(d):
        over = d.find_element(By.CSS_SELECTOR, "#plot-gyro .u-over")
        ActionChains(d).move_to_element_with_offset(over, -150, 0).click_and_hold() \
            .move_by_offset(200, 0).release().perform()
    before = browser.script(PLOT_X, "gyro")
    browser.run(drag)
    assert browser.wait(lambda: browser.text("pause") == "Resume")
    zoomed = browser.script(PLOT_X, "gyro")
    assert browser.script(PLOT_X, "accel") == zoomed
    # 200 of the plot's 900-odd pixels; it may have moved on a frame before the drag.
    assert 0 < zoomed[1] - zoomed[0] < (before[1] - before[0]) / 2, (zoomed, before)
    assert browser.text("plot-mode").startswith("zoomed to ")
    browser.screenshot(None, "page-zoomed.png")
    time.sleep(0.5)
    assert browser.script(PLOT_X, "gyro") == zoomed
    # Reset shows the whole window again and, as the zoom had paused them, goes live.
    browser.click("reset-zoom")
    assert browser.wait(lambda: browser.script(LAST_T, "gyro") > zoomed[1] + 1)
    lo2, hi2 = browser.script(PLOT_X, "gyro")
    assert hi2 - lo2 > 2 * (zoomed[1] - zoomed[0]) and browser.text("pause") == "Pause"

    # 420 px wide: everything fits without sideways scrolling.
    browser.run(lambda d: d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": 420, "height": 2400, "deviceScaleFactor": 1, "mobile": False}))
    time.sleep(0.5)
    width = browser.script("return [window.innerWidth, document.documentElement.scrollWidth,"
                           " document.body.scrollWidth]")
    assert width[0] == 420 and max(width[1:]) <= 420, width
    wide = browser.script(
        "return [...document.querySelectorAll('body *')].filter((e) => e.offsetParent !== null"
        " && e.getBoundingClientRect().right > window.innerWidth + 0.5)"
        ".map((e) => e.tagName + '#' + e.id + '.' + e.className)")
    assert wide == [], wide
    browser.screenshot(None, "page-420px.png")


def test_recording_from_the_page_writes_csv_and_gcsv(live):
    _, receiver, browser, _, record_dir = live
    assert connected(browser), receiver.stderr
    assert target_filled_in(browser)
    assert start_from_page(browser, 7, 7)[1] == "200"
    browser.click("record-start")
    shown = browser.wait(lambda: re.findall(r"\S+\.g?csv", browser.text("record-files")))
    assert len(shown) == 2, browser.text("record-files")
    csv, gcsv = map(pathlib.Path, shown)
    assert csv.parent == gcsv.parent == record_dir
    assert re.fullmatch(r"brenmar-\d{8}-\d{6}\.csv", csv.name) and gcsv.stem == csv.stem
    time.sleep(1.5)
    browser.click("record-stop")
    assert browser.wait(lambda: browser.text("record-files").startswith("written"))
    lines = csv.read_text().splitlines()
    assert lines[0] == "sensor,t,x,y,z,t_wire,seq,source" and len(lines) > 500  # 1000 + 125 Hz for over a second
    assert {line.split(",")[0] for line in lines[1:]} == {"gyro", "accel"}
    rows = gcsv.read_text().splitlines()
    assert rows[0] == "GYROFLOW IMU LOG" and len(rows) > 500
    # A second start makes new files; the first ones stay as they were.
    browser.click("record-start")
    assert browser.wait(lambda: len(re.findall(r"\S+\.csv", browser.text("record-files"))) == 1)
    assert csv.read_text().splitlines() == lines
    assert len(list(record_dir.iterdir())) == 4

    # Each file it made is offered for download, as written; nothing else in the folder is.
    links = browser.wait(lambda: browser.script(
        "const a = [...document.querySelectorAll('#record-downloads a')];"
        "return a.length === 4 ? a.map((l) => [l.textContent, l.getAttribute('href')]) : null"))
    assert [name for name, _ in links[:2]] == [csv.name, gcsv.name], links
    assert fetch(browser, receiver, links[0][1]) == (200, csv.read_bytes())
    (record_dir / "planted.csv").write_text("not made by the receiver\n")
    for path in ("recordings/planted.csv", "recordings/..%2Frecv.err",
                 "recordings/%2E%2E/recv.err", f"recordings/{csv.name}/"):
        assert fetch(browser, receiver, path)[0] in (400, 404), path


@pytest.mark.parametrize("live", [["--record-formats", "csv,gcsv,mcap"]], indirect=True)
def test_the_recording_card_writes_an_mcap_of_the_camera_when_told_to(live):
    _, receiver, browser, _, record_dir = live
    assert connected(browser), receiver.stderr
    assert target_filled_in(browser)
    assert start_from_page(browser, 7, 7)[1] == "200"
    browser.click("record-start")
    shown = browser.wait(lambda: re.findall(r"\S+\.(?:g?csv|mcap)", browser.text("record-files")))
    assert [pathlib.Path(name).suffix for name in shown] == [".csv", ".gcsv", ".mcap"], shown
    time.sleep(1.5)
    browser.click("record-stop")
    assert browser.wait(lambda: browser.text("record-files").startswith("written"))
    csv, gcsv, recorded = (record_dir / pathlib.Path(name).name for name in shown)
    [result] = mcap.read(recorded)
    mcap.assert_whole(result)
    mcap.assert_matches_csv(result, csv, gcsv)
    # Offered for download with the others.
    links = browser.script("return [...document.querySelectorAll('#record-downloads a')]"
                           ".map((a) => a.textContent)")
    assert recorded.name in links, links


@pytest.mark.parametrize("live", [["--record-max-bytes", "64K"]], indirect=True)
def test_a_recording_that_ends_by_itself_says_why_on_the_page(live):
    _, receiver, browser, _, record_dir = live
    assert connected(browser), receiver.stderr
    assert target_filled_in(browser)
    assert start_from_page(browser, 7, 7)[1] == "200"
    browser.click("record-start")
    assert browser.wait(lambda: "size cap of 64.0 KiB" in browser.text("record-error")), \
        receiver.stderr
    shown = browser.text("record-files")
    assert shown.startswith("written"), shown
    csv, gcsv = (record_dir / pathlib.Path(name).name for name in re.findall(r"\S+\.g?csv", shown))
    assert 60 * 1024 < csv.stat().st_size + gcsv.stat().st_size <= 64 * 1024
    # The next one may start.
    assert browser.run(lambda d: d.find_element(By.ID, "record-start").is_enabled())


def test_stalled_pages_cost_no_datagram_at_full_rate(live, camera_host):
    daemon, receiver, browser, stats_path, _ = live
    assert connected(browser), receiver.stderr
    stalled = [StalledPage(camera_host, receiver.web_port, fake_acks)
               for fake_acks in (False, True)]
    try:
        assert browser.wait(lambda: browser.text("stream-pages") == "3")
        assert target_filled_in(browser)
        assert start_from_page(browser, 0, 0)[1] == "200"
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            for page in stalled:
                page.ack_everything()
            time.sleep(0.1)
        status = on_page(browser, receiver, "stats.json")
        # The camera sends at full rate: samples 125 us apart.
        assert near(status["sensors"]["gyro"]["median_period_s"], 1 / 8000, 0.02), status
        # The page's own figures: every page, and how long samples waited for their frame.
        web = status["web"]
        assert len(web["pages"]) == 3, web
        waits = web["frame_latency"]
        assert waits["count"] > 0, web
        assert 0 < waits["p50_us"] <= waits["p99_us"] <= waits["max_us"], web
        browser.click("camera-stop")
        assert browser.reply()[1] == "200"
        # The simulator writes its counters at the unsubscribe.
        assert wait_until(lambda: stats_path.exists() and stats_path.stat().st_size > 0, 10)
        time.sleep(0.5)
        pages = browser.run(lambda d: d.execute_script("return lastStatus.pages"))
    finally:
        for page in stalled:
            page.close()
    summary = receiver.stop_with_summary()
    counters = json.loads(stats_path.read_text())["streams"]
    assert summary["kernel_drops"] == 0
    # Every sample the camera sent arrived. (Gaps the camera's own FIFO made
    # under load, before sending, are no loss of the receiver's.)
    for sensor, stream in (("gyro", "gyro_raw"), ("accel", "accel_raw")):
        assert summary["sensors"][sensor]["count"] == counters[stream]["delivered"], counters
    # Both stalled pages had frames dropped, counted apart from the browser's page.
    dropped = sorted(p["frames_dropped"] for p in pages)
    assert len(pages) == 3 and dropped[1] > 0, pages
    sent_to_stalled = sorted(p["frames_sent"] for p in pages)[:2]
    # Eight frames unacknowledged stop the first; a full socket stops the second.
    assert sent_to_stalled[0] <= 8 and sent_to_stalled[1] < 8 * 20, pages


@pytest.mark.parametrize("web, why", [
    ("in-use", "Address already in use"),
    ("192.0.2.1:8000", "Cannot assign requested address"),
    ("198.18.0.999:8000", "is no IPv4 address"),
    ("127.0.0.1:port", "is no port"),
])
def test_page_that_cannot_listen_ends_with_status_1(web, why):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    if web == "in-use":
        web = "127.0.0.1:%d" % holder.getsockname()[1]
    try:
        result = run_receiver("--port", "0", "--address", "127.0.0.1", "--web", web, timeout=10)
    finally:
        holder.close()
    assert result.returncode == 1
    assert f"brenmar-recv: cannot serve the page on {web.split(':')[0]}" in result.stderr
    assert why in result.stderr
    assert "listening on" not in result.stderr


LOGS_ENDPOINT = "/local/brenmar/logs.cgi"
UNKNOWN_UUID = "00000000-0000-4000-8000-000000000000"


def post(browser, receiver, path, fields):
    """(status, parsed JSON) of a form POST to the receiver, from the receiver namespace."""
    def send(_):
        data = urllib.parse.urlencode(fields).encode()
        try:
            with urllib.request.urlopen(receiver.url + path, data=data, timeout=10) as reply:
                return reply.status, json.loads(reply.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read())
    return browser.run(send)


def test_camera_logs_card_lists_converts_and_refuses_a_bad_uuid(camera_host, start_daemon,
                                                                tmp_path):
    storage = tmp_path / "storage"
    (storage / "sd0").mkdir(parents=True)
    daemon = start_daemon(env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus",
                               "OVHTTP_LISTEN": f"{camera_host.CAMERA_IP}:{HTTP_PORT}",
                               "CAMSIM_STORAGE_ROOT": str(storage)},
                          prefix=camera_host.camera_prefix)
    daemon.wait_for("ovhttp: listening on", timeout=10)
    camera = f"http://{camera_host.CAMERA_IP}:{HTTP_PORT}"
    def control(query):
        def get(_):
            with urllib.request.urlopen(f"{camera}{ENDPOINT}?{query}", timeout=10) as reply:
                return reply.status
        return browser.run(get)
    receiver, record_dir = start_receiver(camera_host, tmp_path)
    browser = Browser(camera_host.receiver_ns)
    try:
        # A disk-only recording of about a second makes one log.
        assert control("gyro_enabled=1&gyro_rate_div=7&accel_enabled=1&accel_rate_div=7"
                       "&cmd=start&disk_id=sd0") == 200
        time.sleep(1.5)
        assert control("cmd=stop") == 200
        browser.run(lambda d: d.get(receiver.url))
        rows = browser.wait(lambda: browser.script(
            "const r = [...document.querySelectorAll('#logs-table tbody tr')];"
            "return r.length ? r.map((t) => [...t.cells].map((c) => c.innerText)) : null"))
        assert rows, (browser.text("logs-status"), browser.text("logs-error"), receiver.stderr)
        assert len(rows) == 1, rows
        uuid, first, last, entries, size, state = rows[0][:6]
        assert re.fullmatch(r"[0-9a-f-]{36}", uuid) and state == "whole", rows
        assert first < last and int(entries) >= 1 and int(size) > 1000, rows

        browser.script("document.querySelector(`#logs-table tr[data-uuid='${arguments[0]}'] "
                       "button[data-action=convert]`).click()", uuid)
        assert browser.wait(lambda: "written" in browser.text("logs-status")), (
            browser.text("logs-error"), receiver.stderr)
        gcsv = record_dir / f"{uuid}.gcsv"
        rows = gcsv.read_text().splitlines()
        assert rows[0] == "GYROFLOW IMU LOG" and len(rows) > 100
        # The same bytes as --fetch writes for that log.
        out = tmp_path / "fetched"
        out.mkdir()
        fetched = camera_host.on_receiver(run_receiver, "--fetch", camera + LOGS_ENDPOINT,
                                          "--uuid", uuid, "--out", str(out), timeout=60)
        assert fetched.returncode == 0, fetched.stderr
        assert gcsv.read_bytes() == (out / f"{uuid}.gcsv").read_bytes()
        assert (record_dir / f"{uuid}.csv").read_bytes() == (out / f"{uuid}.csv").read_bytes()
        # Offered with the recordings; the log itself as the camera served it.
        links = browser.wait(lambda: browser.script(
            "const a = [...document.querySelectorAll('#record-downloads a')];"
            "return a.length === 4 ? a.map((l) => l.textContent) : null"))
        assert links and f"{uuid}.gcsv" in links and f"{uuid}.blog" in links, links
        assert fetch(browser, receiver, f"recordings/{uuid}.blog") == (
            200, (out / f"{uuid}.blog").read_bytes())
        browser.script("document.getElementById('logs-card').scrollIntoView()")
        browser.screenshot("logs-card", "page-camera-logs.png")

        # Converting it again writes nothing over and says why.
        before = {p.name: p.read_bytes() for p in record_dir.iterdir()}
        browser.script("document.querySelector(`#logs-table tr[data-uuid='${arguments[0]}'] "
                       "button[data-action=convert]`).click()", uuid)
        said = browser.wait(lambda: browser.text("logs-error"))
        assert "exists" in said, said
        assert {p.name: p.read_bytes() for p in record_dir.iterdir()} == before

        # A uuid that is not one never reaches the camera or a path.
        for bad in ("../../etc/passwd", uuid + "/", uuid[:-1], ""):
            status, reply = post(browser, receiver, "camera/logs/fetch", {"uuid": bad})
            assert status == 400 and "not a log uuid" in reply["error"], (bad, reply)
        assert sorted(p.name for p in record_dir.iterdir()) == sorted(
            f"{uuid}{ext}" for ext in (".blog", ".csv", ".gcsv", ".json"))
        # One the camera does not know: its result code, said in words on the page.
        browser.script("fetchLog(arguments[0], 'convert')", UNKNOWN_UUID)
        said = browser.wait(lambda: browser.text("logs-error"))
        assert "2000" in said and UNKNOWN_UUID in said, said
    finally:
        browser.close()
        receiver.close()


def camera_with_disk(camera_host, start_daemon, tmp_path, disk="sd0"):
    """The daemon on the camera host with a storage root of its own holding one disk;
    returns a control.cgi GET (query -> HTTP status) from the receiver side."""
    storage = tmp_path / "storage"
    (storage / disk).mkdir(parents=True)
    daemon = start_daemon(env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus",
                               "OVHTTP_LISTEN": f"{camera_host.CAMERA_IP}:{HTTP_PORT}",
                               "CAMSIM_STORAGE_ROOT": str(storage)},
                          prefix=camera_host.camera_prefix)
    daemon.wait_for("ovhttp: listening on", timeout=10)

    def control(query):
        def get():
            url = f"http://{camera_host.CAMERA_IP}:{HTTP_PORT}{ENDPOINT}?{query}"
            with urllib.request.urlopen(url, timeout=10) as reply:
                return reply.status
        return camera_host.on_receiver(get)
    return storage, control


def real_click(browser, css):
    """A click as a person makes it: WebDriver scrolls the element into view and
    refuses when anything else would take the click at its centre."""
    browser.run(lambda d: d.find_element(By.CSS_SELECTOR, css).click())


def test_logs_card_fits_its_column_and_takes_real_clicks_at_every_width(
        camera_host, start_daemon, tmp_path):
    widths = (420, 800, 1024, 1280)
    _, control = camera_with_disk(camera_host, start_daemon, tmp_path)
    # A log for each width, so that each click has one of its own to convert.
    for _ in widths:
        assert control("gyro_rate_div=7&accel_rate_div=7&cmd=start&disk_id=sd0") == 200
        time.sleep(0.6)
        assert control("cmd=stop") == 200
    receiver, record_dir = start_receiver(camera_host, tmp_path)
    browser = Browser(camera_host.receiver_ns)
    try:
        browser.run(lambda d: d.get(receiver.url))
        uuids = browser.wait(lambda: browser.script(
            "const r = [...document.querySelectorAll('#logs-table tbody tr')];"
            "return r.length === arguments[0] ? r.map((t) => t.dataset.uuid) : null", len(widths)))
        assert uuids, (browser.text("logs-status"), browser.text("logs-error"))
        for width, uuid in zip(widths, uuids):
            browser.run(lambda d: d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": 1400, "deviceScaleFactor": 1, "mobile": False}))
            time.sleep(0.3)
            # Nothing wider than the window, and the table inside its card.
            sizes = browser.script(
                "const card = document.getElementById('logs-card').getBoundingClientRect();"
                "const table = document.getElementById('logs-table').getBoundingClientRect();"
                "return [window.innerWidth, document.documentElement.scrollWidth,"
                "        card.left, card.right, table.left, table.right]")
            inner, scroll, card_left, card_right, table_left, table_right = sizes
            assert inner == width and scroll <= width, (width, sizes)
            assert card_left <= table_left and table_right <= card_right + 0.5, (width, sizes)
            sticking_out = browser.script(
                "const card = document.getElementById('logs-card').getBoundingClientRect();"
                "return [...document.querySelectorAll('#logs-card *')]"
                ".filter((e) => e.offsetParent !== null"
                "        && e.getBoundingClientRect().right > card.right + 0.5)"
                ".map((e) => e.tagName + '.' + e.className)")
            assert sticking_out == [], (width, sticking_out)
            browser.screenshot("logs-card", f"page-logs-{width}px.png")

            real_click(browser, f"#logs-table tr[data-uuid='{uuid}'] button[data-action=convert]")
            assert browser.wait(lambda: f"{uuid}: written" in browser.text("logs-status"), 30), (
                width, browser.text("logs-status"), browser.text("logs-error"))
            assert (record_dir / f"{uuid}.gcsv").read_text().startswith("GYROFLOW IMU LOG")
            real_click(browser, "#logs-refresh")
            assert browser.wait(lambda: browser.text("logs-status") == f"{len(widths)} log(s)"), (
                width, browser.text("logs-status"))
    finally:
        browser.close()
        receiver.close()


def test_camera_card_shows_what_the_camera_holds_and_records_on_its_disk(
        camera_host, start_daemon, tmp_path):
    storage, control = camera_with_disk(camera_host, start_daemon, tmp_path, disk="SD_DISK")
    # Held on the camera before the page opens: the card shows these, not its defaults.
    assert control("write_interval_seconds=7&wait_interval_seconds=20&gyro_rate_div=3"
                   "&accel_enabled=0&record_format=precise") == 200
    receiver, _ = start_receiver(camera_host, tmp_path)
    browser = Browser(camera_host.receiver_ns)
    try:
        browser.run(lambda d: d.get(receiver.url))
        assert browser.wait(lambda: "not logging" in browser.text("camera-holds")), (
            browser.text("camera-holds"))
        form = browser.script(
            "return ['write_interval_seconds', 'wait_interval_seconds', 'gyro_rate_div',"
            "        'record_format', 'disk_id'].map((id) => document.getElementById(id).value)"
            ".concat([document.getElementById('accel_enabled').checked])")
        assert form == ["7", "20", "3", "precise", "", False], form
        assert str(storage) in browser.text("camera-holds")

        # Recording on the camera without streaming: a disk id, the target left out.
        browser.fill("disk_id", "SD_DISK")
        browser.click("stream")
        browser.click("camera-start")
        text, status = browser.reply()
        assert status == "200", text
        holds = browser.wait(lambda: re.search(r"recording ([0-9a-f-]{36}) \(recording\)",
                                               browser.text("camera-holds")))
        assert holds, browser.text("camera-holds")
        assert "logging, recording only (no target)" in browser.text("camera-holds")
        uuid = holds.group(1)
        assert (storage / "SD_DISK" / "brenmar-logs" / uuid).is_dir()
        browser.script("document.getElementById('camera-card').scrollIntoView()")
        browser.screenshot("camera-card", "page-camera-card.png")
        browser.click("camera-stop")
        assert browser.wait(lambda: "not recording" in browser.text("camera-holds")), (
            browser.text("camera-holds"))

        # Neither a target nor a disk: nothing is sent.
        browser.fill("disk_id", "")
        browser.click("camera-start")
        assert "Not sent" in browser.text("camera-reply")
    finally:
        browser.close()
        receiver.close()
