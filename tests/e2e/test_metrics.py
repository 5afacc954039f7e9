"""brenmar-recv's Prometheus metrics: a real Prometheus scrapes a receiver
during a stream and ends with the summary's figures; /metrics on the page's
port answers under the page's Host checks."""
import http.client
import json
import re
import socket
import struct
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from harness.paths import SOURCE_DIR
from harness.processes import end_process, wait_until

METRICS_PORT = 9464
PROMETHEUS_PORT = 9090


class Prometheus:
    """Debian's prometheus in the receiver namespace, its data in a folder of the test."""

    def __init__(self, host, folder, target):
        self.host = host
        self.url = f"http://{host.RECEIVER_IP}:{PROMETHEUS_PORT}"
        config = folder / "prometheus.yml"
        config.write_text("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                          "scrape_configs:\n  - job_name: brenmar-recv\n"
                          f"    static_configs:\n      - targets: ['{target}']\n")
        self.log = open(folder / "prometheus.log", "wb")
        self.proc = subprocess.Popen(
            [*host.receiver_prefix, "prometheus", f"--config.file={config}",
             f"--storage.tsdb.path={folder / 'data'}",
             f"--web.listen-address={host.RECEIVER_IP}:{PROMETHEUS_PORT}"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        ready = wait_until(lambda: self.proc.poll() is not None or self._ready(), timeout=60,
                           interval=0.2)
        assert ready and self.proc.poll() is None, (folder / "prometheus.log").read_text()

    def _get(self, path):
        def fetch():
            with urllib.request.urlopen(self.url + path, timeout=5) as reply:
                return reply.read()
        return self.host.on_receiver(fetch)

    def _ready(self):
        try:
            return self._get("/-/ready") is not None
        except OSError:
            return False

    def query(self, expression):
        """The instant vector of expression: {(camera, sensor): value}."""
        answer = json.loads(self._get("/api/v1/query?" +
                                      urllib.parse.urlencode({"query": expression})))
        assert answer["status"] == "success", answer
        return {(r["metric"].get("camera"), r["metric"].get("sensor")): float(r["value"][1])
                for r in answer["data"]["result"]}

    def close(self):
        end_process(self.proc, 10)
        self.log.close()


@pytest.fixture
def prometheus(camera_host, tmp_path):
    started = []

    def start(target):
        started.append(Prometheus(camera_host, tmp_path / "prometheus", target))
        return started[-1]

    (tmp_path / "prometheus").mkdir()
    yield start
    for p in started:
        p.close()


def scrape(host, url):
    def fetch():
        with urllib.request.urlopen(url, timeout=5) as reply:
            return reply.headers["Content-Type"], reply.read().decode()
    return host.on_receiver(fetch)


def test_prometheus_scrapes_the_summarys_figures(camera_host, make_camera, start_receiver,
                                                 prometheus, tmp_path):
    cam = make_camera(receiver=False)
    target = f"{camera_host.RECEIVER_IP}:{METRICS_PORT}"
    recv = start_receiver("--json", "--metrics", target, host=camera_host)
    prom = prometheus(target)
    records = "brenmar_recv_records_total"
    assert cam.http.request("gyro_enabled=1&gyro_rate_div=7&accel_enabled=1") == (200, b"")
    assert cam.start() == (200, b"")
    # Scraped while the stream runs: the figures grow from one scrape to a later one.
    seen = []
    def growing():
        seen.append(sum(prom.query(records).values()))
        return len({v for v in seen if v > 0}) >= 2
    assert wait_until(growing, timeout=60, interval=0.5), seen
    assert cam.http.request("cmd=stop") == (200, b"")

    content_type, text = scrape(camera_host, f"http://{target}/metrics")
    assert content_type.startswith("text/plain; version=0.0.4")
    lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                          text=True, timeout=30)
    assert lint.returncode == 0, lint.stdout + lint.stderr

    # Once the stream has ended, Prometheus settles on the receiver's own figures.
    def direct():
        _, now = scrape(camera_host, f"http://{target}/metrics")
        return sorted(line for line in now.splitlines() if line.startswith(records))
    time.sleep(0.5)  # the last datagrams in flight
    final = direct()
    assert wait_until(lambda: len(prom.query(records)) == len(final) and
                      sum(prom.query(records).values()) == sum(
                          float(line.rsplit(" ", 1)[1]) for line in final),
                      timeout=30, interval=0.5), (final, prom.query(records))
    stored = prom.query(records)
    summary = recv.stop_with_summary()
    source = summary["sources"][0]
    for sensor in ("gyro", "accel"):
        count = source["sensors"][sensor]["count"]
        assert count > 0
        assert stored[(source["source"], sensor)] == count, (sensor, stored, count)
    assert prom.query("brenmar_recv_datagrams_total")[(None, None)] == summary["datagrams"]


def get(port, path, host_header):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path, headers={"Host": host_header})
        reply = connection.getresponse()
        return reply.status, reply.getheader("Content-Type"), reply.read().decode()
    finally:
        connection.close()


def test_metrics_on_the_page_and_on_their_own_port_under_the_host_checks(start_receiver):
    recv = start_receiver("--web", "127.0.0.1:0", "--metrics", "127.0.0.1:0")
    metrics_port = int(recv.stderr.split("metrics on http://127.0.0.1:")[1].split("/")[0])
    for port in (recv.web_port, metrics_port):
        status, content_type, text = get(port, "/metrics", f"127.0.0.1:{port}")
        assert status == 200 and content_type.startswith("text/plain; version=0.0.4"), text
        assert "# TYPE brenmar_recv_datagrams_total counter" in text
        assert "brenmar_recv_page_clients 0" in text
        documented = (SOURCE_DIR / "docs" / "metrics.md").read_text()
        families = re.findall(r"^# TYPE (\S+) ", text, flags=re.M)
        assert families and [f for f in families if f"`{f}`" not in documented] == []
        # A name that could be made to point here (DNS rebinding) is refused.
        assert get(port, "/metrics", f"metrics.example:{port}")[0] == 403
    # The metrics port serves nothing else.
    assert get(metrics_port, "/", f"127.0.0.1:{metrics_port}")[0] == 404
    assert get(metrics_port, "/stats.json", f"127.0.0.1:{metrics_port}")[0] == 404


def samples(text):
    """{name{labels}: value} of an exposition."""
    return {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1])
            for line in text.splitlines() if line and not line.startswith("#")}


def test_nats_figures_and_their_histogram(camera_host, start_receiver, tmp_path):
    from harness.namespaces import call_in_netns  # noqa: PLC0415
    from harness.nats_cluster import NatsCluster  # noqa: PLC0415
    target = f"{camera_host.RECEIVER_IP}:{METRICS_PORT}"
    with NatsCluster(tmp_path, netns=camera_host.receiver_ns) as cluster:
        recv = start_receiver("--nats", cluster.urls, "--metrics", target, host=camera_host)

        def camera_socket():
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((camera_host.CAMERA_IP, 0))
            return sock
        sock = call_in_netns(camera_host.camera_ns, camera_socket)
        for seq in range(200):
            sock.sendto(struct.pack("<BIiihhh", 0xE7, seq, 1000, seq * 1000, 1, 2, 3),
                        (camera_host.RECEIVER_IP, recv.port))
        sock.close()

        def acknowledged():
            return samples(scrape(camera_host, f"http://{target}/metrics")[1]).get(
                "brenmar_recv_nats_acknowledged_records_total") == 200
        assert wait_until(acknowledged, timeout=30, interval=0.2), \
            scrape(camera_host, f"http://{target}/metrics")[1]
        _, text = scrape(camera_host, f"http://{target}/metrics")
        recv.stop()
    values = samples(text)
    assert values["brenmar_recv_nats_published_records_total"] == 200
    assert values["brenmar_recv_nats_dropped_records_total"] == 0
    assert values["brenmar_recv_nats_connected"] == 1
    histogram = "brenmar_recv_nats_ack_latency_seconds"
    assert values[histogram + "_count"] == 200
    assert values[histogram + '_bucket{le="+Inf"}'] == 200
    buckets = [v for k, v in values.items() if k.startswith(histogram + "_bucket")]
    assert buckets == sorted(buckets)
    lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                          text=True, timeout=30)
    assert lint.returncode == 0, lint.stdout + lint.stderr
    documented = (SOURCE_DIR / "docs" / "metrics.md").read_text()
    families = re.findall(r"^# TYPE (\S+) ", text, flags=re.M)
    assert [f for f in families if f"`{f}`" not in documented] == []
