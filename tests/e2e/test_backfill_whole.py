"""The fleet stream made whole from the camera's own log: a simulated camera
streams precise records at 8 + 4 kHz and records them, brenmar-recv --backfill
publishes them to a real 3-node JetStream cluster, and whatever UDP, the
receiver or the cluster lost is read from the camera's log and published
again. Then --from-nats must give every record the simulator delivered, each
once, in sequence order, with the driver's own time (harness.stream_check).

Each test waits for the receiver's figures to say that nothing is pending
any more, at most COMPLETE_WITHIN seconds after the camera stopped, then
reads the stream back and asserts exactly. The tests share one camera host
and one cluster (each its own stream and subjects, so no read-back sees
another's records: two streams may not share a subject); the cluster's own
absence is the last test's event.
"""
import itertools
import json
import signal
import time
import urllib.request

import pytest

from harness import camsim
from harness.camera_host import CameraHost
from harness.clients import HTTP_PORT, MOTION_PORT, Camera
from harness.nats_cluster import NatsCluster
from harness.receiver import Receiver
from harness.stream_check import assert_exact, faults, read_back

# Minutes of links cut and a cluster away: once, not again under the sanitizers,
# where test_backfill.py runs the same paths (tests/meson.build).
pytestmark = pytest.mark.whole_system

FAST = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "4000"}
SETTINGS = ("record_format=precise&gyro_enabled=1&gyro_rate_div=0&accel_enabled=1"
            "&accel_rate_div=0")
SENSORS = ("gyro", "accel")
# From the camera's stop to a stream with nothing pending: the largest gap
# here is the cluster's 30 s absence (about 360,000 records to read back at
# the default rate) with room for a slow, shared machine.
COMPLETE_WITHIN = 90.0
POLL = 0.5
# Streaming before and after each event: long enough for the status poll to
# have matched the log, and for live records to follow the gap.
AROUND = 2.0
_streams = itertools.count(1)


class Site:
    """The camera host and the cluster that every test here shares."""

    def __init__(self, folder):
        self.host = CameraHost()
        try:
            self.cluster = NatsCluster(folder, netns=self.host.receiver_ns).start()
        except BaseException:
            self.host.close()
            raise

    def close(self):
        try:
            self.cluster.close()
        finally:
            self.host.close()


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    s = Site(tmp_path_factory.mktemp("backfill-site"))
    yield s
    s.close()


class Run:
    """One test's camera (recording to its own disk unless record=False) and its
    --backfill receiver on port 5000, publishing to a stream of its own."""

    def __init__(self, site, bus, start_daemon, folder, record=True, args=()):
        self.site, self.host, self.folder = site, site.host, folder
        self.record = record
        root = folder / "storage"
        (root / "sd0").mkdir(parents=True)
        self.stats_path = folder / "camsim-stats.json"
        self.cam = Camera(self.host, bus, start_daemon, folder, receiver=False,
                          env={"CAMSIM_STORAGE_ROOT": str(root),
                               "CAMSIM_STATS": str(self.stats_path), **FAST})
        n = next(_streams)
        self.stream, self.subject = f"BACKFILL{n}", f"backfill{n}"
        self.source = f"{self.host.CAMERA_IP}:{MOTION_PORT}"
        control = f"http://{self.host.CAMERA_IP}:{HTTP_PORT}/local/brenmar/control.cgi"
        self.rx = Receiver("--threads", "2", "--json", "--nats", site.cluster.urls,
                           "--nats-stream", self.stream, "--nats-subject", self.subject,
                           "--camera", control, "--backfill",
                           "--web", "127.0.0.1:0", *args, address=self.host.RECEIVER_IP,
                           port=MOTION_PORT, netns=self.host.receiver_ns)

    def start(self):
        disk = "&disk_id=sd0" if self.record else ""
        assert self.cam.http.request(
            f"{SETTINGS}&cmd=start&target_ip={self.host.RECEIVER_IP}{disk}") == (200, b"")
        time.sleep(AROUND)

    def stop_camera(self):
        """Streams AROUND seconds more, stops; what the simulator delivered, per sensor."""
        time.sleep(AROUND)
        self.stats_path.unlink(missing_ok=True)
        assert self.cam.http.request("cmd=stop") == (200, b"")
        deadline = time.monotonic() + 10
        while not self.stats_path.exists():
            assert time.monotonic() < deadline, "the simulator wrote no counters"
            time.sleep(0.05)
        self.delivered = camsim.delivered(self.stats_path)
        return self.delivered

    def stats(self):
        def get():
            with urllib.request.urlopen(self.rx.url + "stats.json", timeout=5) as reply:
                return json.loads(reply.read())
        return self.host.on_receiver(get)

    def figures(self, stats=None):
        """The receiver's backfill figures of the camera, per sensor."""
        stats = stats or self.stats()
        (camera,) = [c for c in stats["backfill"] if c["camera"] == self.host.CAMERA_IP]
        self.last = camera  # all of it, for a failure's message
        return {name: camera[name] for name in SENSORS}

    @staticmethod
    def accounted(f):
        """Records this receiver run knows the fate of: taken live, backfilled, found
        in the stream when it started (an earlier run's), or unrecoverable."""
        return f["live"] + f["backfilled"] + f["in_stream_at_start"] + f["unrecoverable"]

    def settled(self, figures):
        """Nothing pending, and every delivered record counted somewhere (more than
        delivered is the callers' to see)."""
        return all(f["pending"] == 0 and self.accounted(f) >= self.delivered[name]
                   for name, f in figures.items())

    def assert_accounted(self, figures):
        """Each delivered record counted exactly once."""
        assert self.settled(figures), (self.delivered, self.last, self.rx.stderr[-2000:])
        assert self.published(self.nats, figures), self.nats
        for name, f in figures.items():
            assert self.accounted(f) == self.delivered[name], (name, self.delivered, self.last)

    @staticmethod
    def published(nats, figures):
        """Every record this run took live handed to the stream and answered (a live
        record counts as live from its arrival, before its batch is even closed)."""
        live = sum(f["live"] for f in figures.values())
        return (nats["records_offered"] >= live and nats["records_unacked"] == 0
                and nats["queued"] == 0 and nats["in_flight"] == 0)

    def wait_complete(self, timeout=COMPLETE_WITHIN):
        deadline = time.monotonic() + timeout
        while True:
            stats = self.stats()
            figures = self.figures(stats)
            if (self.settled(figures) and self.published(stats["nats"], figures)) or \
                    time.monotonic() > deadline:
                self.nats = stats["nats"]
                return figures
            time.sleep(POLL)

    def read_back(self, node=0):
        return read_back(self.host, self.site.cluster.url(node), self.source, self.folder,
                         stream=self.stream, subject=self.subject)

    def stamps(self):
        return camsim.delivered_stamps(self.cam.trace)

    def close(self):
        try:
            self.rx.close()
        finally:
            self.cam.close()


@pytest.fixture
def run(site, system_bus, start_daemon, tmp_path):
    made = []

    def make(**kwargs):
        made.append(Run(site, system_bus, start_daemon, tmp_path, **kwargs))
        return made[-1]

    yield make
    for r in made:
        r.close()
    # The next test finds the link up and the whole cluster there.
    site.host.set_link(True)
    site.cluster.restart_all()


def assert_complete(r, figures):
    r.assert_accounted(figures)
    back = r.read_back()
    assert_exact(back, r.stamps())
    for name in SENSORS:
        assert figures[name]["unrecoverable"] == 0, figures
        assert back.summary["sources"][0]["sensors"][name]["duplicated"] == 0
    return back


def test_what_came_live_is_never_backfilled_again(run):
    """The receiver has asked the camera's status before the recording began (no
    log yet); the records that then come live belong to the log that follows."""
    r = run()
    time.sleep(3)
    r.start()
    r.stop_camera()
    figures = r.wait_complete()
    assert_complete(r, figures)
    assert [figures[name]["backfilled"] for name in SENSORS] == [0, 0], r.last


def test_a_ten_second_link_cut_is_filled_from_the_log(run):
    r = run()
    r.start()
    r.host.cut_link(10)
    r.stop_camera()
    figures = r.wait_complete()
    assert_complete(r, figures)
    # The cut came from the log, not from the live path.
    assert all(figures[name]["backfilled"] > 0 for name in SENSORS), figures


def test_a_camera_whose_link_is_down_still_reads_every_sample(run):
    """What the log can give back is what the camera read: a sender held up by
    its lost link would leave its FIFOs to overrun, lost to the log as well."""
    r = run()
    r.start()
    r.host.cut_link(3)
    r.stop_camera()
    streams = json.loads(r.stats_path.read_text())["streams"]
    assert {name: s["overruns"] for name, s in streams.items()} == \
        {"gyro_raw": 0, "accel_raw": 0}, streams


def test_a_receiver_killed_for_ten_seconds_fills_the_gap_of_its_absence(run):
    r = run()
    r.start()
    time.sleep(AROUND)  # its batches name the log by now
    r.rx.restart(pause=10)
    r.stop_camera()
    figures = r.wait_complete()
    assert_complete(r, figures)
    # The restarted receiver knew its own absence from the stream alone.
    assert all(figures[name]["in_stream_at_start"] > 0 for name in SENSORS), figures
    assert all(figures[name]["backfilled"] > 0 for name in SENSORS), figures


def test_a_receiver_killed_before_its_batches_named_the_log_stores_nothing_twice(run):
    """Killed within its first look at the camera's status: what it published
    names no log, and must still count as the log's when its successor reads."""
    r = run()
    r.start()
    r.rx.restart(pause=3)
    r.stop_camera()
    figures = r.wait_complete()
    assert_complete(r, figures)


def test_without_recording_a_gap_is_unrecoverable_exactly_and_nothing_is_invented(run):
    r = run(record=False)
    r.start()
    r.host.cut_link(3)
    r.stop_camera()
    figures = r.wait_complete()
    r.assert_accounted(figures)
    back = r.read_back()
    stamps = r.stamps()
    held = {name: set(back.seqs(name)) for name in SENSORS}
    # Only what came live, each once with its own time, nothing in the gap...
    assert faults(back, stamps, expected=held) == []
    for name in SENSORS:
        missing = r.delivered[name] - len(held[name])
        assert missing > 0, f"{name}: the cut lost nothing"
        # ...and the gap counted to the record, as unrecoverable.
        assert figures[name]["unrecoverable"] == missing, (name, figures)
        assert figures[name]["backfilled"] == 0, figures
        assert figures[name]["live"] == len(held[name]), figures


def test_a_receiver_restarted_twice_within_a_gap_stores_nothing_twice(run):
    """The backfill slowed so that both restarts land while it is half done."""
    r = run(args=("--backfill-rate", "20000"))
    r.start()
    r.host.cut_link(6)
    for _ in range(2):
        time.sleep(1.5)
        r.rx.restart()
    r.stop_camera()
    figures = r.wait_complete()
    assert_complete(r, figures)


def test_the_whole_cluster_away_for_thirty_seconds_past_a_1_mib_backlog(run):
    r = run(args=("--nats-backlog", "1"))
    r.start()
    r.site.cluster.away(30)
    r.stop_camera()
    figures = r.wait_complete()
    assert_complete(r, figures)
    r.rx.stop(signal.SIGINT, timeout=60)
    nats = r.rx.summary()["nats"]
    # The backlog overflowed: what it dropped, the log gave back.
    assert nats["records_dropped"] > 0, nats
