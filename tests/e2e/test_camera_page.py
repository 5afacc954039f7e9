"""The camera's settings page, in a real browser, against the daemon's HTTP host.

The browser runs on the receiver side of the simulated camera host and opens
the page where the camera's web server serves it, beside control.cgi.
"""
import os
import shutil
import tempfile

import pytest

from harness.clients import HTTP_PORT, Camera, trace_lines
from harness.paths import SOURCE_DIR, build_dir

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

PAGE_DIR = SOURCE_DIR / "web" / "camera"


def artifacts():
    """Where the screenshots are kept for a person to look at."""
    return build_dir() / "test-artifacts"


def chromium_driver(profile):
    """Headless Chromium through chromedriver, both found on PATH."""
    chromium = shutil.which("chromium")
    chromedriver = shutil.which("chromedriver")
    if chromium is None or chromedriver is None:
        pytest.fail("chromium and chromedriver are needed (scripts/install-deps installs them)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=900,1000", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start as root without it
    return webdriver.Chrome(service=Service(chromedriver), options=options)


@pytest.fixture
def camera(camera_host, system_bus, start_daemon, tmp_path):
    cam = Camera(camera_host, system_bus, start_daemon, tmp_path,
                 env={"OVHTTP_HTML_DIR": str(PAGE_DIR)})
    yield cam
    cam.close()


def reply_shown(browser):
    """(status line, meaning, body) once the page shows a reply."""
    WebDriverWait(browser, 10).until(
        lambda b: b.find_element(By.ID, "reply").is_displayed()
        and b.find_element(By.ID, "reply-status").text)
    return tuple(browser.find_element(By.ID, i).text
                 for i in ("reply-status", "reply-meaning", "reply-body"))


def press(browser, button):
    browser.execute_script("document.getElementById('reply').hidden = true;"
                           "document.getElementById('reply-status').textContent = '';")
    browser.find_element(By.ID, button).click()
    return reply_shown(browser)


def test_the_form_starts_and_stops_streaming(camera):
    cam = camera
    url = f"http://{cam.host.CAMERA_IP}:{HTTP_PORT}/local/brenmar/index.html"
    shots = artifacts()
    shots.mkdir(parents=True, exist_ok=True)

    def drive():
        with tempfile.TemporaryDirectory(prefix="brenmar-chromium-") as profile:
            browser = chromium_driver(profile)
            try:
                browser.get(url)
                assert browser.title.startswith("brenmar"), browser.page_source
                browser.save_screenshot(str(shots / "camera-page.png"))
                steps = {}
                # No receiver address: the camera's refusal, with its meaning.
                steps["start without target"] = press(browser, "start")
                target = browser.find_element(By.ID, "target_ip")
                target.send_keys(cam.host.RECEIVER_IP)
                gyro_rate = Select(browser.find_element(By.ID, "gyro_rate_div"))
                steps["gyro dividers"] = [o.text for o in gyro_rate.options]
                gyro_rate.select_by_value("3")
                browser.find_element(By.ID, "accel_enabled").click()  # accelerometer off
                steps["start"] = press(browser, "start")
                steps["running"] = cam.dbus.value("Running")
                steps["datagrams"] = cam.receive(50, timeout=10)
                browser.save_screenshot(str(shots / "camera-page-started.png"))
                steps["stop"] = press(browser, "stop")
                steps["running after stop"] = cam.dbus.value("Running")
                return steps
            finally:
                browser.quit()

    steps = cam.host.on_receiver(drive)
    assert steps["start without target"] == (
        "HTTP 400 Bad Request", "Disk id is required", "Error: 3002 Disk id is required")
    # Each divider says the rate it gives.
    assert steps["gyro dividers"] == ["0 — 8000 Hz", "1 — 4000 Hz", "2 — 2666.7 Hz", "3 — 2000 Hz",
                                      "4 — 1600 Hz", "5 — 1333.3 Hz", "6 — 1142.9 Hz", "7 — 1000 Hz"]
    assert steps["start"] == ("HTTP 200 OK", "Done", "")
    assert steps["running"] is True
    datagrams = steps["datagrams"]
    assert len(datagrams) == 50, cam.output()
    # Only gyroscope records: the accelerometer was switched off on the page.
    assert {len(d) for d in datagrams} == {17} and {d[0] for d in datagrams} == {ord("G")}
    assert steps["stop"] == ("HTTP 200 OK", "Done", "")
    assert steps["running after stop"] is False
    # The divider chosen on the page reached the camera's configuration word (bits 24-26).
    words = [line["value"] for line in trace_lines(cam.trace)
             if line["req"] == "CAM_SET_SENSOR_CONFIG"]
    assert any((w >> 24) & 7 == 3 and w & 1 for w in words), words


def test_the_page_records_and_lists_deletes_the_camera_logs(camera_host, system_bus,
                                                             start_daemon, tmp_path):
    root = tmp_path / "storage"
    (root / "sd0").mkdir(parents=True)
    cam = Camera(camera_host, system_bus, start_daemon, tmp_path, receiver=False,
                 env={"OVHTTP_HTML_DIR": str(PAGE_DIR), "CAMSIM_STORAGE_ROOT": str(root)})
    url = f"http://{cam.host.CAMERA_IP}:{HTTP_PORT}/local/brenmar/index.html"
    shots = artifacts()
    shots.mkdir(parents=True, exist_ok=True)

    def rows(browser):
        return browser.find_elements(By.CSS_SELECTOR, "#log-rows tr")

    def drive():
        with tempfile.TemporaryDirectory(prefix="brenmar-chromium-") as profile:
            browser = chromium_driver(profile)
            try:
                browser.get(url)
                steps = {"empty": browser.find_element(By.ID, "logs-empty").text}
                browser.find_element(By.ID, "disk_id").send_keys("sd0")
                steps["start"] = press(browser, "start")
                steps["stop"] = press(browser, "stop")
                WebDriverWait(browser, 10).until(
                    lambda b: len(rows(b)) == 1 and "whole" in rows(b)[0].text)
                browser.execute_script("document.getElementById('logs').scrollIntoView();")
                browser.save_screenshot(str(shots / "camera-page-logs.png"))
                row = rows(browser)[0]
                steps["uuid"] = row.get_attribute("data-uuid")
                steps["link"] = row.find_element(By.CSS_SELECTOR, "a.download").get_attribute("href")
                row.find_element(By.CSS_SELECTOR, "button.delete").click()
                WebDriverWait(browser, 10).until(lambda b: len(rows(b)) == 0)
                return steps
            finally:
                browser.quit()

    try:
        steps = cam.host.on_receiver(drive)
    finally:
        cam.close()
    assert steps["empty"] == "No logs."
    assert steps["start"] == ("HTTP 200 OK", "Done", "")
    assert steps["stop"] == ("HTTP 200 OK", "Done", "")
    assert steps["link"].endswith(f"/local/brenmar/logs.cgi?cmd=download&uuid={steps['uuid']}")
    assert not (root / "sd0" / "brenmar-logs" / steps["uuid"]).exists()


NOT_THE_ENDPOINT = b"Error: 7000 Unexpected internal application error"


def test_only_files_of_the_page_are_served(camera):
    page = (PAGE_DIR / "index.html").read_bytes()
    for method, path, reply in [
            ("GET", "/local/brenmar/index.html", (200, page)),
            ("GET", "/local/brenmar/app.js", (200, (PAGE_DIR / "app.js").read_bytes())),
            # Everything else reaches the endpoint, whose replies stay as they are.
            ("GET", "/local/brenmar/missing.html", (400, NOT_THE_ENDPOINT)),
            ("GET", "/local/brenmar/index.html/", (400, NOT_THE_ENDPOINT)),
            ("POST", "/local/brenmar/index.html", (400, NOT_THE_ENDPOINT)),
            ("GET", "/local/brenmar/control.cgi", (200, b""))]:
        assert camera.http.request(method=method, path=path,
                                   body=b"" if method == "POST" else None) == reply, path
