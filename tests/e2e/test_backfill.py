"""brenmar-recv --backfill end to end: the simulated camera streams precise
records and records them; its link is cut; the receiver finds the hole from
the sequence numbers, reads just the missing records from the camera's
logs.cgi and publishes them, so that the stream (read back with --from-nats)
holds every record the camera delivered, once, with its exact time."""
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.request

from harness.clients import HTTP_PORT
from harness.nats_cluster import NatsClient, NatsCluster
from harness.paths import SOURCE_DIR, recv_binary
from harness.receiver import Receiver
from harness.daemon import fatal_criticals

RATES = "gyro_enabled=1&gyro_rate_div=0&accel_enabled=1&accel_rate_div=0&record_format=precise"
FAST = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "4000"}
CUT_SECONDS = 4


def recording_camera(make_camera, tmp_path):
    root = tmp_path / "storage"
    (root / "sd0").mkdir(parents=True)
    stats = tmp_path / "camsim-stats.json"
    cam = make_camera(env={"CAMSIM_STORAGE_ROOT": str(root), "CAMSIM_STATS": str(stats), **FAST},
                      receiver=False)
    cam.stats = stats
    return cam


def delivered(cam):
    streams = json.loads(cam.stats.read_text())["streams"]
    return streams["gyro_raw"]["delivered"], streams["accel_raw"]["delivered"]


def link(host, state):
    host.run_camera(["ip", "link", "set", f"bmc{host.suffix}", state], check=True)


def page_get(host, port, path):
    def get():
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as reply:
            return reply.read()
    return host.on_receiver(get)


def stats_json(host, port):
    return json.loads(page_get(host, port, "/stats.json"))


def check_metrics(text, figures):
    """/metrics: the backfill's families documented, well formed, the summary's figures."""
    documented = (SOURCE_DIR / "docs" / "metrics.md").read_text()
    families = re.findall(r"^# TYPE (brenmar_recv_backfill\S+) ", text, flags=re.M)
    assert families and [f for f in families if f"`{f}`" not in documented] == []
    if shutil.which("promtool"):
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                              text=True, timeout=30)
        assert lint.returncode == 0, lint.stdout + lint.stderr
    values = {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1])
              for line in text.splitlines() if line and not line.startswith("#")}
    labels = f'{{camera="{figures["camera"]}",sensor="gyro"}}'
    # Taken before the summary: nothing more came in between (the camera had stopped).
    assert values["brenmar_recv_backfill_backfilled_records_total" + labels] == \
        figures["gyro"]["backfilled"]
    assert values["brenmar_recv_backfill_pending_records" + labels] == 0
    assert values[f'brenmar_recv_backfill_fill_seconds_count{{camera="{figures["camera"]}"}}'] == \
        figures["fills"]


def backfill_of(stats):
    [camera] = stats["backfill"]
    return camera


def read_back(host, cluster, tmp_path, source):
    csv_path = tmp_path / "back.csv"
    result = host.run_receiver(
        [str(recv_binary()), "--from-nats", cluster.urls, "--source", source, "--json",
         "--csv", str(csv_path)],
        capture_output=True, text=True, timeout=120,
        env={**os.environ, "G_DEBUG": fatal_criticals(os.environ.get("G_DEBUG"))})
    assert result.returncode == 0, result.stderr
    rows = {"gyro": [], "accel": []}
    with open(csv_path) as f:
        header = f.readline().strip().split(",")
        at = {name: header.index(name) for name in ("sensor", "seq", "t")}
        for line in f:
            cells = line.rstrip("\n").split(",")
            rows[cells[at["sensor"]]].append((int(cells[at["seq"]]), cells[at["t"]]))
    return json.loads(result.stdout), rows


def page_backfill_row(host, rx):
    """The page's backfill line of the camera, read in a browser; None without Chromium."""
    if shutil.which("chromium") is None or shutil.which("chromedriver") is None:
        return None
    from test_web import Browser
    browser = Browser(host.receiver_ns)
    try:
        browser.run(lambda d: d.get(f"http://127.0.0.1:{rx.web_port}/"))
        return browser.wait(lambda: browser.text(f"stream-backfill-{host.CAMERA_IP}"))
    finally:
        browser.close()


def start_receiver(host, cluster, control):
    return Receiver("--json", "--nats", cluster.urls, "--camera", control, "--backfill",
                    "--web", "127.0.0.1:0", address=host.RECEIVER_IP, port=5000,
                    netns=host.receiver_ns)


def wait_filled(host, rx, gyro, accel, timeout=30):
    """Until the receiver holds every delivered record live or backfilled, and owes none."""
    deadline = time.monotonic() + timeout
    while True:
        figures = backfill_of(stats_json(host, rx.web_port))
        owed = sum(figures[s]["pending"] for s in ("gyro", "accel"))
        held = {s: figures[s]["live"] + figures[s]["backfilled"] + figures[s]["in_stream_at_start"]
                for s in ("gyro", "accel")}
        if (held["gyro"] >= gyro and held["accel"] >= accel and owed == 0) or \
                time.monotonic() > deadline:
            return
        time.sleep(0.25)


def assert_every_record_once(host, cluster, tmp_path, gyro, accel):
    back, rows = read_back(host, cluster, tmp_path, host.CAMERA_IP)
    assert (back["nats"]["duplicates"], back["nats"]["late"]) == (0, 0), back["nats"]
    for name, total in (("gyro", gyro), ("accel", accel)):
        # In order as read: the backfilled records in their place among the live ones.
        got = rows[name]
        assert [seq for seq, _ in got] == list(range(total)), name
        # Exact times: the sensor clock's, strictly rising with the seq.
        times = [float(t) for _, t in got]
        assert all(a < b for a, b in zip(times, times[1:])), name
    return back


def test_a_cut_link_is_filled_from_the_cameras_log(camera_host, make_camera, tmp_path):
    cam = recording_camera(make_camera, tmp_path)
    control = f"http://{camera_host.CAMERA_IP}:{HTTP_PORT}/local/brenmar/control.cgi"
    with NatsCluster(tmp_path / "nats", netns=camera_host.receiver_ns) as cluster:
        rx = start_receiver(camera_host, cluster, control)
        try:
            query = f"{RATES}&cmd=start&disk_id=sd0&target_ip={camera_host.RECEIVER_IP}"
            assert cam.http.request(query) == (200, b"")
            time.sleep(2)
            link(camera_host, "down")
            time.sleep(CUT_SECONDS)
            link(camera_host, "up")
            time.sleep(2)
            assert cam.http.request("cmd=stop") == (200, b"")
            gyro, accel = delivered(cam)
            # Filled within a bound that a slow machine meets: the grace, the
            # reads at the default rate, the acknowledgements.
            wait_filled(camera_host, rx, gyro, accel)
            page = page_backfill_row(camera_host, rx)
            metrics = page_get(camera_host, rx.web_port, "/metrics").decode()
            summary = rx.stop_with_summary(signal.SIGINT, timeout=60)
        finally:
            rx.close()
        figures = backfill_of(summary)
        if page is not None:
            # The page's figures are the summary's.
            assert page.startswith(f"gyro {figures['gyro']['live']}, "
                                   f"{figures['gyro']['backfilled']}, 0, 0; accel "), page
            assert "gap end to fill last" in page, page
        assert figures["log_uuid"] is not None
        check_metrics(metrics, figures)
        for name, total in (("gyro", gyro), ("accel", accel)):
            f = figures[name]
            assert (f["pending"], f["unrecoverable"]) == (0, 0), figures
            assert f["live"] + f["backfilled"] == total, (name, figures, total)
            # The cut's records came from the log, not the link.
            assert f["backfilled"] >= CUT_SECONDS * (8000 if name == "gyro" else 4000) * 0.8
        assert figures["fills"] >= 1 and figures["fill_max_s"] is not None
        assert summary["nats"]["records_dropped"] == 0
        assert_every_record_once(camera_host, cluster, tmp_path, gyro, accel)
        # Backfilled messages say so, name the log, and take the live ones' layout.
        with NatsClient(cluster.url(0), netns=camera_host.receiver_ns) as nc:
            count = nc.stream_info("BRENMAR")["state"]["messages"]
            kinds = set()
            for seq in range(1, count + 1):
                stored = nc.request("$JS.API.STREAM.MSG.GET.BRENMAR", {"seq": seq})["message"]
                data = base64.b64decode(stored["data"])
                kinds.add((data[:4], data[5]))
        assert (b"BRN2", 0x03) in kinds and not any(m == b"BRN1" for m, _ in kinds), kinds


def test_a_restarted_receiver_fills_the_gap_of_its_absence(camera_host, make_camera, tmp_path):
    cam = recording_camera(make_camera, tmp_path)
    control = f"http://{camera_host.CAMERA_IP}:{HTTP_PORT}/local/brenmar/control.cgi"
    with NatsCluster(tmp_path / "nats", netns=camera_host.receiver_ns) as cluster:
        first = start_receiver(camera_host, cluster, control)
        try:
            query = f"{RATES}&cmd=start&disk_id=sd0&target_ip={camera_host.RECEIVER_IP}"
            assert cam.http.request(query) == (200, b"")
            time.sleep(3)
            first.proc.kill()
            first.proc.wait(timeout=10)
        finally:
            first.close()
        time.sleep(3)
        rx = start_receiver(camera_host, cluster, control)
        try:
            time.sleep(2)
            assert cam.http.request("cmd=stop") == (200, b"")
            gyro, accel = delivered(cam)
            wait_filled(camera_host, rx, gyro, accel)
            summary = rx.stop_with_summary(signal.SIGINT, timeout=60)
        finally:
            rx.close()
        figures = backfill_of(summary)
        for name in ("gyro", "accel"):
            f = figures[name]
            assert (f["pending"], f["unrecoverable"]) == (0, 0), figures
            assert f["in_stream_at_start"] > 0, figures
        assert_every_record_once(camera_host, cluster, tmp_path, gyro, accel)


def test_a_camera_that_does_not_record_has_its_gap_counted_unrecoverable(
        camera_host, make_camera, tmp_path):
    cam = recording_camera(make_camera, tmp_path)
    control = f"http://{camera_host.CAMERA_IP}:{HTTP_PORT}/local/brenmar/control.cgi"
    with NatsCluster(tmp_path / "nats", netns=camera_host.receiver_ns) as cluster:
        rx = start_receiver(camera_host, cluster, control)
        try:
            # Streaming, no disk: nothing is recorded.
            assert cam.http.request(f"{RATES}&cmd=start&target_ip={camera_host.RECEIVER_IP}") \
                == (200, b"")
            time.sleep(1.5)
            link(camera_host, "down")
            time.sleep(1.5)
            link(camera_host, "up")
            time.sleep(1.5)
            assert cam.http.request("cmd=stop") == (200, b"")
            gyro, accel = delivered(cam)
            deadline = time.monotonic() + 20
            while True:
                figures = backfill_of(stats_json(camera_host, rx.web_port))
                if all(figures[s]["live"] + figures[s]["unrecoverable"] >= total
                       for s, total in (("gyro", gyro), ("accel", accel))) or \
                        time.monotonic() > deadline:
                    break
                time.sleep(0.25)
            summary = rx.stop_with_summary(signal.SIGINT, timeout=60)
        finally:
            rx.close()
        figures = backfill_of(summary)
        assert (figures["log_uuid"], figures["requests"], figures["fills"]) == (None, 0, 0), figures
        for name, total in (("gyro", gyro), ("accel", accel)):
            f = figures[name]
            # Exactly the cut's records, nothing invented.
            assert f["unrecoverable"] == total - f["live"] > 0, (name, figures, total)
            assert (f["backfilled"], f["pending"]) == (0, 0), figures
        _, rows = read_back(camera_host, cluster, tmp_path, camera_host.CAMERA_IP)
        assert len(rows["gyro"]) == figures["gyro"]["live"]


def test_compact_records_are_named_once_and_nothing_is_backfilled(
        camera_host, make_camera, tmp_path):
    cam = recording_camera(make_camera, tmp_path)
    control = f"http://{camera_host.CAMERA_IP}:{HTTP_PORT}/local/brenmar/control.cgi"
    with NatsCluster(tmp_path / "nats", netns=camera_host.receiver_ns) as cluster:
        rx = start_receiver(camera_host, cluster, control)
        try:
            compact = RATES.replace("record_format=precise", "record_format=compact")
            query = f"{compact}&cmd=start&disk_id=sd0&target_ip={camera_host.RECEIVER_IP}"
            assert cam.http.request(query) == (200, b"")
            time.sleep(3)
            assert cam.http.request("cmd=stop") == (200, b"")
            summary = rx.stop_with_summary(signal.SIGINT, timeout=60)
            stderr = rx.stderr
        finally:
            rx.close()
    figures = backfill_of(summary)
    assert figures["needs_precise"] is True
    assert (figures["requests"], figures["gyro"]["backfilled"]) == (0, 0)
    assert stderr.count("--backfill needs the precise record format") == 1, stderr
