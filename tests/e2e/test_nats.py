"""brenmar-recv hands its records to a real 3-node NATS JetStream cluster
(harness.nats_cluster) and reads them back with --from-nats: every record
equal, through a node's death, the whole cluster's absence and the
receiver's own restart. The sender is a paced UDP socket on the camera side
sending precise records, so every record has a sequence number and an exact
time to check against."""
import base64
import csv
import itertools
import json
import math
import os
import queue
import secrets
import shlex
import signal
import socket
import struct
import subprocess
import threading
import time
import urllib.request

import pytest

from harness import mcap
from harness.daemon import fatal_criticals
from harness.namespaces import become_private_root, call_in_netns
from harness.nats_cluster import NatsClient, NatsCluster
from harness.pacing import send_paced
from harness.paths import SOURCE_DIR, build_dir, recv_binary
from harness.receiver import Receiver
from harness.records import precise

STREAM = "BRENMAR"


def recv_env():
    """brenmar-recv started here as the harness starts it: a GLib critical ends it."""
    return {**os.environ, "G_DEBUG": fatal_criticals(os.environ.get("G_DEBUG"))}


@pytest.fixture
def cluster(camera_host, tmp_path):
    with NatsCluster(tmp_path, netns=camera_host.receiver_ns) as c:
        yield c


class Sender:
    """Precise gyroscope + accelerometer datagrams from the camera side, one
    every 1/rate s, seq from 0; send(n) blocks until n more have gone."""

    def __init__(self, host, port, rate=2000):
        self.host, self.port, self.rate = host, port, rate
        self.sock = call_in_netns(host.camera_ns, self._socket)
        self.address = f"{host.CAMERA_IP}:{self.sock.getsockname()[1]}"
        self.sent = 0

    def _socket(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((self.host.CAMERA_IP, 0))
        return sock

    @staticmethod
    def datagram(seq):
        sec, usec = 1000 + seq // 1000, (seq % 1000) * 1000
        return (precise(b"G", seq, sec, usec, seq % 997 - 498, 131, -7)
                + precise(b"A", seq, sec, usec, 4096, seq % 4096, -1))

    def send(self, n):
        first = self.sent
        self.sent += send_paced(self.sock, (self.host.RECEIVER_IP, self.port),
                                lambda i: self.datagram(first + i), n, self.rate)

    def send_in_background(self, n):
        thread = threading.Thread(target=self.send, args=(n,))
        thread.start()
        return thread


@pytest.fixture
def receivers(camera_host):
    """start(name, *args, port=0): a publishing brenmar-recv on the receiver side."""
    started = []

    def start(*args, port=0):
        rx = Receiver("--threads", "2", "--json", *args, address=camera_host.RECEIVER_IP,
                      port=port, netns=camera_host.receiver_ns)
        started.append(rx)
        return rx

    yield start
    for rx in started:
        rx.close()


def stop(rx):
    return rx.stop_with_summary(signal.SIGINT, timeout=60)


def read_back(host, cluster, tmp_path, source, *args, node=0):
    """--from-nats of one camera into back.csv and back.gcsv (new each time); its summary."""
    for name in ("back.csv", "back.gcsv"):
        (tmp_path / name).unlink(missing_ok=True)
    result = host.run_receiver(
        [str(recv_binary()), "--from-nats", cluster.url(node), "--source", source, "--json",
         "--csv", str(tmp_path / "back.csv"), "--gcsv", str(tmp_path / "back.gcsv"), *args],
        capture_output=True, text=True, timeout=60, env=recv_env())
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def stream_leader(host, cluster, timeout=10):
    """The node that leads the stream ("n2" is node 1), once the stream has one."""
    with NatsClient(cluster.url(0), netns=host.receiver_ns) as nc:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            leader = nc.stream_info(STREAM).get("cluster", {}).get("leader")
            if leader:
                return int(leader[1:]) - 1
            time.sleep(0.05)
    raise AssertionError("the stream has no leader")


def wait_stored(host, cluster, settle=0.5, timeout=30):
    """Until the stream's message count has not moved for settle seconds."""
    with NatsClient(cluster.url(0), netns=host.receiver_ns) as nc:
        last, since = None, time.monotonic()
        deadline = since + timeout
        while time.monotonic() < deadline:
            info = nc.stream_info(STREAM)
            now = info.get("state", {}).get("messages")
            if now != last:
                last, since = now, time.monotonic()
            elif now and time.monotonic() - since >= settle:
                return now
            time.sleep(0.05)
    raise AssertionError("the stream's message count did not settle")


def wait_for_stats(url, records, timeout=20):
    """The page's /stats.json once it counts records records."""
    deadline = time.monotonic() + timeout
    while True:
        with urllib.request.urlopen(url, timeout=5) as reply:
            stats = json.loads(reply.read())
        if stats["records"] >= records or time.monotonic() > deadline:
            return stats
        time.sleep(0.1)


def csv_rows(path):
    with open(path, newline="") as f:
        return [(r["sensor"], int(r["seq"]), r["t"], r["x"], r["y"], r["z"], r["source"])
                for r in csv.DictReader(f)]


def seqs(rows, sensor):
    return [r[1] for r in rows if r[0] == sensor]


def sensor(summary, name):
    return summary["sources"][0]["sensors"][name]


def test_publish_then_read_back_gives_every_record_and_figure_of_the_live_run(
        camera_host, cluster, receivers, tmp_path):
    rx = receivers("--nats", cluster.urls,
                  "--csv", str(tmp_path / "live.csv"), "--gcsv", str(tmp_path / "live.gcsv"))
    sender = Sender(camera_host, rx.port)
    sender.send(3000)
    live = stop(rx)
    nats = live["nats"]
    assert (nats["records_offered"], nats["records_acked"], nats["records_dropped"],
            nats["records_unacked"]) == (6000, 6000, 0, 0), nats
    assert nats["ack_latency_p50_s"] is not None

    back = read_back(camera_host, cluster, tmp_path, sender.address)
    # The same lines, times printed from the same doubles (each sensor's in
    # its order; the stream holds them a batch per sensor), and the same gcsv.
    for name in ("gyro", "accel"):
        assert [r for r in csv_rows(tmp_path / "back.csv") if r[0] == name] == \
            [r for r in csv_rows(tmp_path / "live.csv") if r[0] == name]
    assert len(csv_rows(tmp_path / "back.csv")) == 6000
    assert (tmp_path / "back.gcsv").read_bytes() == (tmp_path / "live.gcsv").read_bytes()
    for name in ("gyro", "accel"):
        for figure in ("count", "precise", "lost", "duplicated", "first_t", "last_t", "rate_hz",
                       "gaps", "median_period_s", "receive_rate_hz"):
            assert sensor(back, name)[figure] == sensor(live, name)[figure], (name, figure)
    assert back["nats"]["runs"] == 1 and back["nats"]["batch_gaps"] == 0

    # The live page of a reader that follows the camera: the same figures.
    page = subprocess.Popen(
        [*camera_host.receiver_prefix, str(recv_binary()), "--from-nats", cluster.url(1), "--source", sender.address,
         "--follow", "--web", "127.0.0.1:0"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        env=recv_env())
    try:
        url = page.stderr.readline().split("live page on ")[1].strip()
        stats = camera_host.on_receiver(wait_for_stats, url + "stats.json", 6000)
        assert stats["plotted_source"] == sender.address
        assert sensor(stats, "gyro")["lost"] == sensor(live, "gyro")["lost"] == 0
        assert stats["nats"]["runs"] == 1
    finally:
        page.send_signal(signal.SIGINT)
        assert page.wait(30) == 0

    with NatsClient(cluster.url(2), netns=camera_host.receiver_ns) as nc:
        info = nc.stream_info(STREAM)
        assert info["config"]["num_replicas"] == 3
        assert info["state"]["messages"] == nats["batches_acked"]
        # A stored message published once more, id and all: refused as a duplicate.
        stored = nc.request(f"$JS.API.STREAM.MSG.GET.{STREAM}", {"seq": 1})["message"]
        headers = base64.b64decode(stored["hdrs"]).decode()
        msg_id = next(line.split(":", 1)[1].strip() for line in headers.splitlines()
                      if line.lower().startswith("nats-msg-id:"))
        ack = nc.publish(stored["subject"], base64.b64decode(stored["data"]),
                         {"Nats-Msg-Id": msg_id})
        assert ack.get("duplicate") is True, ack
        # The same bytes under a new id are stored: the id, not the content, decides.
        ack = nc.publish(stored["subject"], base64.b64decode(stored["data"]),
                         {"Nats-Msg-Id": msg_id + "-other"})
        assert not ack.get("duplicate"), ack
        copied = struct.unpack_from("<H", base64.b64decode(stored["data"]), 6)[0]
    # The reader shows the copy for what it is: a batch out of its place, whose
    # records it gave already (the same camera, sensor and seqs): dropped, counted.
    again = read_back(camera_host, cluster, tmp_path, sender.address)
    assert again["records"] == 6000
    assert again["nats"]["batch_gaps"] == 1
    assert again["nats"]["duplicates"] == copied


def test_a_node_killed_mid_stream_loses_nothing(camera_host, cluster, receivers, tmp_path):
    rx = receivers("--nats", cluster.urls)
    sender = Sender(camera_host, rx.port)
    sending = sender.send_in_background(4000)
    time.sleep(0.7)
    cluster.kill(stream_leader(camera_host, cluster))
    sending.join()
    nats = stop(rx)["nats"]
    assert nats["records_acked"] == nats["records_offered"] == 8000, nats
    survivor = next(i for i, n in enumerate(cluster.nodes) if n.proc is not None)
    back = read_back(camera_host, cluster, tmp_path, sender.address, node=survivor)
    rows = csv_rows(tmp_path / "back.csv")
    for name in ("gyro", "accel"):
        assert sorted(seqs(rows, name)) == list(range(4000)), name
        assert sensor(back, name)["lost"] == 0


def test_the_backlog_carries_a_ten_second_outage_or_counts_exactly_what_it_dropped(
        camera_host, cluster, receivers, tmp_path):
    """Two receivers at once: one with the default backlog, one with 1 MiB, which
    10 s of 4000 records/s in the plain layout (about 1.5 MB) must overflow."""
    roomy = receivers("--nats", cluster.urls)
    tight = receivers("--nats", cluster.urls,
                     "--nats-backlog", "1", "--nats-layout", "plain")
    senders = [Sender(camera_host, roomy.port), Sender(camera_host, tight.port)]
    for s in senders:
        s.send(1000)
    cluster.kill_all()
    threads = [s.send_in_background(20000) for s in senders]
    for t in threads:
        t.join()
    cluster.restart_all()
    for s in senders:
        s.send(1000)
    figures = {}
    for name, rx in (("roomy", roomy), ("tight", tight)):
        figures[name] = stop(rx)["nats"]
        assert figures[name]["records_offered"] == 44000, figures[name]
        assert figures[name]["records_unacked"] == 0, figures[name]
    assert figures["roomy"]["records_dropped"] == 0
    assert figures["roomy"]["records_acked"] == 44000
    dropped = figures["tight"]["records_dropped"]
    assert dropped > 0 and figures["tight"]["records_acked"] == 44000 - dropped

    for sender, name in zip(senders, ("roomy", "tight")):
        back = read_back(camera_host, cluster, tmp_path, sender.address)
        rows = csv_rows(tmp_path / "back.csv")
        assert len(rows) == figures[name]["records_acked"]
        missing = 0
        for s in ("gyro", "accel"):
            got = seqs(rows, s)
            assert len(got) == len(set(got)), f"{name}: a record stored twice"
            missing += 22000 - len(got)
            # A gap between stored records is the reader's loss too (one at
            # the end, while the backlog was still full, it cannot see).
            interior = max(got) - min(got) + 1 - len(got)
            assert sensor(back, s)["lost"] == interior, (name, s)
        # What the stream misses is exactly what the receiver said it dropped.
        assert missing == figures[name]["records_dropped"], name


def test_a_restarted_receiver_leaves_a_gap_the_reader_sees_and_stores_nothing_twice(
        camera_host, cluster, receivers, tmp_path):
    first = receivers("--nats", cluster.urls)
    sender = Sender(camera_host, first.port)
    sender.send(1500)
    wait_stored(camera_host, cluster)  # all of it, so that the gap is the one below
    first.stop(signal.SIGKILL)
    sender.send(500)  # to nobody
    second = receivers("--nats", cluster.urls, port=first.port)
    sender.send(1500)
    assert stop(second)["nats"]["records_acked"] == 3000

    back = read_back(camera_host, cluster, tmp_path, sender.address)
    rows = csv_rows(tmp_path / "back.csv")
    assert back["nats"]["runs"] == 2
    for name in ("gyro", "accel"):
        got = seqs(rows, name)
        assert len(got) == len(set(got))
        assert set(got) == set(range(1500)) | set(range(2000, 3500))
        missing = 3500 - len(got)
        assert missing == 500  # sent while no receiver ran
        assert sensor(back, name)["lost"] == missing
        assert sensor(back, name)["gaps"] >= 1  # the time gap too
        # The gap: the last record before it and the first after it.
        ordered = sorted(got)
        jump = next(i for i in range(1, len(ordered)) if ordered[i] != ordered[i - 1] + 1)
        assert ordered[jump] - ordered[jump - 1] - 1 == missing


def test_a_stream_of_both_layouts_reads_back_as_the_live_runs_wrote_it(
        camera_host, cluster, receivers, tmp_path):
    """A receiver publishing plain messages, then one publishing packed ones, on one camera:
    the reader takes both, and gives every line of the live CSVs: times, values, arrivals."""
    live = []
    sender = None
    port = 0
    for layout in ("plain", "packed"):
        path = tmp_path / f"live-{layout}.csv"
        rx = receivers("--nats", cluster.urls, "--nats-layout", layout, "--csv", str(path),
                       "--arrival-times", port=port)
        port = rx.port
        sender = sender or Sender(camera_host, rx.port)
        sender.send(1200)
        assert stop(rx)["nats"]["records_acked"] == 2400
        live.append(csv_rows(path))
    with NatsClient(cluster.url(0), netns=camera_host.receiver_ns) as nc:
        last = nc.stream_info(STREAM)["state"]["last_seq"]
        magics = {base64.b64decode(nc.request(f"$JS.API.STREAM.MSG.GET.{STREAM}",
                                              {"seq": seq})["message"]["data"])[:4]
                  for seq in (1, last)}
    assert magics == {b"BRN1", b"BRN2"}

    back = read_back(camera_host, cluster, tmp_path, sender.address, "--arrival-times")
    assert back["nats"]["runs"] == 2 and back["nats"]["malformed"] == 0
    rows = csv_rows(tmp_path / "back.csv")
    for name in ("gyro", "accel"):
        assert [r for r in rows if r[0] == name] == \
            [r for run in live for r in run if r[0] == name]
        assert seqs(rows, name) == list(range(2400))


def test_read_back_from_a_time_on(camera_host, cluster, receivers, tmp_path):
    rx = receivers("--nats", cluster.urls, "--nats-batch-ms", "10")
    sender = Sender(camera_host, rx.port)
    sender.send(500)
    wait_stored(camera_host, cluster)
    since = time.time()
    time.sleep(0.3)
    sender.send(500)
    stop(rx)
    back = read_back(camera_host, cluster, tmp_path, sender.address, "--since", f"{since:.6f}")
    got = seqs(csv_rows(tmp_path / "back.csv"), "gyro")
    assert got == list(range(500, 1000))
    assert sensor(back, "gyro")["count"] == 500
    # Nothing stored for a camera (or since the time given): said so, and a failure.
    for args in (["--source", "198.18.0.99"],
                 ["--source", sender.address, "--since", f"{time.time() + 60:.3f}"]):
        result = camera_host.run_receiver(
            [str(recv_binary()), "--from-nats", cluster.url(0), "--json", *args],
            capture_output=True, text=True, timeout=60, env=recv_env())
        assert result.returncode == 1, result
        assert "no records of" in result.stderr, result.stderr


def message_body(source, sensor, run, batch, records):
    """A message of the stream's layout: records are (t, seq, wire t, x, y, z)."""
    name = source.encode()
    body = b"BRN1" + sensor + struct.pack("<BHQQB", 0, len(records), run, batch, len(name)) + name
    for t, seq, wire, x, y, z in records:
        body += struct.pack("<dqBIffff", t, 0, ord("P"), seq, wire, x, y, z)
    return body


def stored_id(message):
    headers = base64.b64decode(message["hdrs"]).decode()
    return next(line.split(":", 1)[1].strip() for line in headers.splitlines()
                if line.lower().startswith("nats-msg-id:"))


def test_another_client_of_the_stream_can_neither_take_ids_nor_speak_for_a_camera(
        camera_host, cluster, receivers, tmp_path):
    rx = receivers("--nats", cluster.urls)
    sender = Sender(camera_host, rx.port)
    sender.send(500)
    wait_stored(camera_host, cluster)
    token = sender.address.replace(".", "_").replace(":", ".")
    with NatsClient(cluster.url(0), netns=camera_host.receiver_ns) as nc:
        first = nc.request(f"$JS.API.STREAM.MSG.GET.{STREAM}", {"seq": 1})["message"]
        body = base64.b64decode(first["data"])
        run, batch = struct.unpack_from("<QQ", body, 8)
        known = stored_id(first)
        # What a reader of the stream could guess the next ids to be, stored
        # first, each as an empty message.
        guesses = {}
        for letter, name in (("G", "gyro"), ("A", "accel")):
            for b in range(batch, batch + 40):
                guesses[f"{run:016x}-{sender.address}-{letter}-{b}"] = name
                guesses.setdefault(f"{known.rsplit('-', 1)[0]}-{b}", name)
        for guess, name in guesses.items():
            assert not nc.publish(f"brenmar.{token}.{name}", b"",
                                  {"Nats-Msg-Id": guess}).get("duplicate"), guess
        forged = len(guesses)
        # A message on this camera's subject that speaks for another camera,
        # and one whose values are not numbers.
        good = (1000.5, 9999, 1.5, 1.0, 2.0, 3.0)
        crafted = [message_body("198.18.0.77:5000", b"G", 7, 1, [good]),
                   message_body(sender.address, b"G", 7, 1, [(1000.5, 9999, 1.5, math.nan, 0, 0)]),
                   message_body(sender.address, b"G", 7, 2, [(math.inf, 9999, 1.5, 0, 0, 0)])]
        for c in crafted:
            nc.publish(f"brenmar.{token}.gyro", c, {"Nats-Msg-Id": secrets.token_hex(8)})
    sender.send(500)
    nats = stop(rx)["nats"]
    assert (nats["records_acked"], nats["records_preempted"]) == (2000, 0), nats

    back = read_back(camera_host, cluster, tmp_path, sender.address)
    assert [s["source"] for s in back["sources"]] == [sender.address]
    assert back["nats"]["malformed"] == forged + len(crafted)
    rows = csv_rows(tmp_path / "back.csv")
    for name in ("gyro", "accel"):
        assert seqs(rows, name) == list(range(1000)), name
    text = (tmp_path / "back.csv").read_text() + (tmp_path / "back.gcsv").read_text()
    assert "nan" not in text.lower() and "inf" not in text.lower()


def test_a_slow_cluster_is_still_reached_and_a_timeout_says_so(
        camera_host, cluster, receivers, tmp_path):
    """Every reply of the cluster 1.5 s late (a proxy in front of one node):
    the default timeouts wait for it; a short connect timeout is shown."""
    proxy = camera_host.on_receiver(DelayingProxy, cluster.url(0), 1.5)
    try:
        rx = receivers("--nats", proxy.url)
        sender = Sender(camera_host, rx.port)
        sender.send(500)
        nats = stop(rx)["nats"]
        assert nats["records_acked"] == 1000, nats
        assert nats["connected"] is True

        rx = receivers("--nats", proxy.url, "--nats-connect-timeout", "300", "--nats-linger", "0")
        time.sleep(3)
        nats = stop(rx)["nats"]
        assert nats["connected"] is False
        assert "--nats-connect-timeout" in (nats["last_error"] or ""), nats

        result = camera_host.run_receiver(
            [str(recv_binary()), "--from-nats", proxy.url, "--source", sender.address, "--json"],
            capture_output=True, text=True, timeout=60, env=recv_env())
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout)["records"] == 1000
    finally:
        proxy.close()


def nats_frames(chunks):
    """What a NATS server sends, one protocol message at a time."""
    buf = b""
    for chunk in chunks:
        buf += chunk
        while b"\r\n" in buf:
            line = buf[:buf.index(b"\r\n") + 2]
            size = len(line)
            if line.startswith((b"MSG ", b"HMSG ")):
                size += int(line.split()[-1]) + 2
            if len(buf) < size:
                break
            yield buf[:size]
            buf = buf[size:]
    if buf:
        yield buf


class DelayingProxy:
    """A TCP proxy to one NATS node that hands on what the node says a fixed
    time late and, with gap, one protocol message at a time that far apart
    (what the client says goes at once)."""

    def __init__(self, url, delay, gap=0):
        host, port = url.removeprefix("nats://").split(":")
        self.target, self.delay, self.gap = (host, int(port)), delay, gap
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"nats://127.0.0.1:{self.listener.getsockname()[1]}"
        self.closed = threading.Event()
        self.sockets = []
        self.clients = set()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            self.sockets += [client, server]
            self.clients.add(client)
            threading.Thread(target=self._pipe, args=(client, server, 0), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client, self.delay),
                             daemon=True).start()

    def _pipe(self, src, dst, delay):
        pending = queue.PriorityQueue()

        def later():
            while True:
                due, _, chunk = pending.get()
                if chunk is None:
                    return
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                try:
                    dst.sendall(chunk)
                except OSError:
                    return

        threading.Thread(target=later, daemon=True).start()

        def received():
            while True:
                try:
                    chunk = src.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                yield chunk

        # With gap, only the stream's deliveries (their reply subject is
        # $JS.ACK.…) are spaced; the rest (API answers, PING) go past them.
        paced = self.gap > 0 and dst in self.clients
        last, order = 0, itertools.count()
        for frame in nats_frames(received()) if paced else received():
            due = time.monotonic() + delay
            if paced and b" $JS.ACK." in frame[:frame.index(b"\r\n") if b"\r\n" in frame else 0]:
                due = last = max(due, last + self.gap)
            pending.put((due, next(order), frame))
        pending.put((math.inf, next(order), None))
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.closed.set()
        self.listener.close()
        for sock in self.sockets:
            sock.close()


def test_a_read_back_waits_for_the_last_message(camera_host, cluster, receivers, tmp_path):
    """The stream's messages handed to the reader one at a time, 20 ms apart: a
    reader that said it had caught up a message early would end without the last."""
    rx = receivers("--nats", cluster.urls, "--nats-batch", "50")
    sender = Sender(camera_host, rx.port)
    sender.send(1000)
    assert stop(rx)["nats"]["records_acked"] == 2000
    proxy = camera_host.on_receiver(DelayingProxy, cluster.url(0), 0, 0.02)
    try:
        result = camera_host.run_receiver(
            [str(recv_binary()), "--from-nats", proxy.url, "--source", sender.address, "--json"],
            capture_output=True, text=True, timeout=60, env=recv_env())
    finally:
        proxy.close()
    assert result.returncode == 0, result.stderr
    back = json.loads(result.stdout)
    assert (back["records"], back["nats"]["messages"]) == (2000, 40)


def test_a_read_back_survives_the_loss_of_the_node_that_serves_it(camera_host, cluster, tmp_path):
    """The reader stopped mid-read, the node that holds its consumer killed: it
    goes on from where it was on another node, every record once and in order."""
    camera, per_message, messages = "198.18.0.50:5000", 4096, 240
    record = struct.Struct("<dqBIffff")
    with NatsClient(cluster.url(0), netns=camera_host.receiver_ns) as nc:
        created = nc.request(f"$JS.API.STREAM.CREATE.{STREAM}",
                             {"name": STREAM, "subjects": ["brenmar.>"], "num_replicas": 3,
                              "storage": "file"})
        assert "error" not in created, created
        name = camera.encode()
        for b in range(messages):
            body = bytearray(b"BRN1G" + struct.pack("<BHQQB", 0, per_message, 1, b + 1, len(name))
                             + name + bytes(per_message * record.size))
            at = 25 + len(name)
            for i in range(per_message):
                seq = b * per_message + i
                record.pack_into(body, at, 1000 + seq / 1000, 0, ord("P"), seq, 0.0,
                                 float(seq % 7), 0.0, 1.0)
                at += record.size
            ack = nc.publish("brenmar.198_18_0_50.5000.gyro", bytes(body),
                             {"Nats-Msg-Id": f"load-{b}"})
            assert "error" not in ack, ack
    node = 0
    reader = subprocess.Popen(
        [*camera_host.receiver_prefix, str(recv_binary()), "--from-nats", cluster.url(node),
         "--source", camera, "--json"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=recv_env())
    try:
        assert "reading" in reader.stderr.readline()
        reader.send_signal(signal.SIGSTOP)
        with NatsClient(cluster.url(1), netns=camera_host.receiver_ns) as nc:
            (consumer,) = nc.request(f"$JS.API.CONSUMER.LIST.{STREAM}")["consumers"]
        # Flow control: the server holds back what the reader has not taken.
        assert consumer["num_pending"] > 0, "the server sent everything at once"
        cluster.kill(int(consumer["cluster"]["leader"][1:]) - 1)
        reader.send_signal(signal.SIGCONT)
        out, err = reader.communicate(timeout=90)
    finally:
        reader.kill()
        reader.wait()
    assert reader.returncode == 0, err
    back = json.loads(out)
    gyro = sensor(back, "gyro")
    assert (gyro["count"], gyro["lost"], gyro["duplicated"], gyro["reordered"]) == \
        (per_message * messages, 0, 0, 0), gyro


@pytest.mark.parametrize("args, message", [
    (["--nats", ""], "--nats needs URL"),
    (["--nats", "a,,b"], "--nats needs URL"),
    (["--source", "198.18.0.2"], "belong to --from-nats"),
    (["--from-nats", "127.0.0.1:4222"], "needs --source"),
    (["--from-nats", "127.0.0.1:4222", "--source", "camera.local"], "--source must be"),
    (["--from-nats", "x", "--source", "198.18.0.2", "--since", "yesterday"], "--since must be"),
    (["--nats", "x", "--from-nats", "x", "--source", "198.18.0.2"], "not both"),
    (["--nats-backlog", "8"], "belong to --nats"),
    (["--nats", "x", "--nats-replicas", "0"], "--nats-replicas must be"),
    (["--nats", "x", "--nats-batch", "16385"], "--nats-batch must be"),
    (["--nats", "x", "--nats-stream", "a.b"], "--nats-stream must be"),
    (["--nats", "x", "--nats-subject", "brenmar.>"], "--nats-subject must be"),
    (["--nats", "x", "--nats-connect-timeout", "50"], "--nats-connect-timeout must be"),
    (["--nats", "x", "--nats-api-timeout", "x"], "--nats-api-timeout must be"),
    (["--nats-api-timeout", "1000"], "belong to --nats or --from-nats"),
    (["--nats", "x", "--nats-layout", "zstd"], "--nats-layout must be plain or packed"),
    (["--nats-layout", "plain"], "belong to --nats"),
])
def test_bad_nats_options_are_usage_errors(args, message):
    result = subprocess.run([str(recv_binary()), *args], capture_output=True, text=True,
                            timeout=10, env=recv_env())
    assert result.returncode == 2, result
    assert message in result.stderr


def test_a_fleet_of_two_receivers_and_a_cluster_from_the_script(tmp_path):
    """scripts/camera-fleet --receivers 2 --nats-nodes 3: the cameras shared by
    address, every record each receiver took in the stream, any camera readable
    from the cluster."""
    become_private_root()
    fleet = SOURCE_DIR / "scripts" / "camera-fleet"
    suffix = f"{os.getpid()}x{secrets.token_hex(2)}"
    folder = tmp_path / "fleet"
    out = subprocess.run(
        [str(fleet), "up", "--build", str(build_dir()), "--dir", str(folder), "--receivers", "2",
         "--nats-nodes", "3", "--rates", "1000:125", "4"],
        env={**os.environ, "FLEET_SUFFIX": suffix}, check=True, capture_output=True, text=True,
        timeout=120).stdout
    info = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    try:
        assert info["RECEIVER_IPS"] == "198.18.0.1 198.18.0.2"
        assert len(info["NATS_URLS"].split(",")) == 3
        subprocess.run([str(fleet), "start", suffix], check=True, timeout=60)
        time.sleep(2)
        subprocess.run([str(fleet), "stop", suffix], check=True, timeout=60)
        time.sleep(0.3)
        pids = [int(line.split()[1]) for line in
                (folder / "receivers.txt").read_text().splitlines()]
        for pid in pids:
            os.kill(pid, signal.SIGINT)
        for ip in ("198.18.0.1", "198.18.0.2"):
            summary = folder / f"recv-{ip}.json"
            assert wait_until_text(summary), (folder / f"recv-{ip}.log").read_text()
        summaries = {ip: json.loads((folder / f"recv-{ip}.json").read_text())
                     for ip in ("198.18.0.1", "198.18.0.2")}
        # Camera j to receiver j mod 2.
        assert [s["address"] for s in summaries["198.18.0.1"]["sources"]] == \
            ["198.18.1.2", "198.18.1.4"]
        assert [s["address"] for s in summaries["198.18.0.2"]["sources"]] == \
            ["198.18.1.3", "198.18.1.5"]
        for summary in summaries.values():
            nats = summary["nats"]
            assert nats["records_acked"] == summary["records"] > 0, nats
        camera = summaries["198.18.0.2"]["sources"][1]
        result = subprocess.run(
            ["ip", "netns", "exec", info["RECEIVER_NS"], str(recv_binary()), "--from-nats",
             info["NATS_URLS"], "--source", camera["address"], "--json"],
            capture_output=True, text=True, timeout=60, env=recv_env())
        assert result.returncode == 0, result.stderr
        back = json.loads(result.stdout)
        assert back["records"] == camera["records"]
        # Every figure but the reconstruction's own (how far it moved a compact
        # record), which only the receiver that reconstructed knows.
        for name in ("gyro", "accel"):
            live = dict(camera["sensors"][name], worst_correction_s=None)
            assert back["sources"][0]["sensors"][name] == live, name
    finally:
        subprocess.run([str(fleet), "down", suffix], check=True, timeout=120)


def test_the_fleet_script_with_one_node_prints_a_read_back_that_works_and_ends_at_ctrl_c(
        tmp_path):
    become_private_root()
    fleet = subprocess.Popen(
        [str(SOURCE_DIR / "scripts" / "camera-fleet"), "--build", str(build_dir()), "--dir",
         str(tmp_path / "fleet"), "--receivers", "1", "--nats-nodes", "1", "--rates", "1000:125",
         "1"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = []
    reading = threading.Thread(target=lambda: lines.extend(fleet.stderr), daemon=True)
    reading.start()
    suffix = f"{fleet.pid}x"
    try:
        deadline = time.monotonic() + 120
        while not any("streaming to" in line for line in lines):
            assert fleet.poll() is None and time.monotonic() < deadline, "".join(lines)
            time.sleep(0.1)
        time.sleep(1.5)
        # The command as printed, pasted.
        command = next(line.strip() for line in lines if "--from-nats" in line)
        assert command.startswith("ip netns exec brenmar-fleet-rcv-"), command
        result = subprocess.run([*shlex.split(command), "--json"], capture_output=True,
                                text=True, timeout=60, env=recv_env())
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout)["records"] > 0
    finally:
        fleet.send_signal(signal.SIGINT)
        # Promptly: it used to wait out an hour-long sleep of its own.
        status = fleet.wait(90)
    assert status == 130, "".join(lines)
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    assert f"-{suffix}" not in names, names


def wait_until_text(path, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and path.read_text().strip().endswith("}"):
            return True
        time.sleep(0.05)
    return False


def test_a_read_back_writes_the_mcap_of_the_live_run(camera_host, cluster, receivers, tmp_path):
    rx = receivers("--nats", cluster.urls, "--mcap", str(tmp_path / "live.mcap"),
                   "--csv", str(tmp_path / "live.csv"))
    sender = Sender(camera_host, rx.port)
    sender.send(2000)
    stop(rx)
    wait_stored(camera_host, cluster)
    read_back(camera_host, cluster, tmp_path, sender.address, "--mcap", str(tmp_path / "back.mcap"))
    live, back = mcap.read(tmp_path / "live.mcap", tmp_path / "back.mcap")
    for result, csv_path in ((live, tmp_path / "live.csv"), (back, tmp_path / "back.csv")):
        mcap.assert_whole(result)
        mcap.assert_matches_csv(result, csv_path)
    assert back["indexed"]["statistics"]["messages"] == 3 * 2000
    # The same messages but for when they were logged: each sensor's in its
    # order (the stream keeps a batch per sensor), the Imu's as paired then.
    for name, messages in live["streamed"]["messages"].items():
        assert [m[2:] for m in back["streamed"]["messages"][name]] == [m[2:] for m in messages]
