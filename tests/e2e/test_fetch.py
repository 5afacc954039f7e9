"""brenmar-recv --fetch against a camera that does not behave: a fake logs.cgi
on the camera's address of a namespace pair serves logs whose wall clock and
camera are known, and endless, trickled, short or oversized replies."""
import json
import socket
import struct
import threading
import time
import uuid as uuidlib
import zlib

import pytest

from harness import mcap, receiver
from harness.camera_logs import FIXED_UUID, fixed_log
from harness.namespaces import call_in_netns

LOGS = "/local/brenmar/logs.cgi"
UUID = "5e1f0c2a-7b3d-4e8f-9a10-2b3c4d5e6f70"
CAMERA = "cam-7"
# 2027-01-04 13:19:07.150 UTC, the first block's wall time.
WALL_US = 1799068747_150000
GYRO, ACCEL = 0xE7, 0xE1


def log_header(uuid=UUID, identity=CAMERA, entry=0):
    out = bytearray(128)
    out[0:8] = b"BRENMLOG"
    struct.pack_into("<HHI", out, 8, 1, 128, entry)
    out[16:32] = uuidlib.UUID(uuid).bytes
    struct.pack_into("<qII", out, 32, WALL_US, 1000, 500)
    out[48] = 1  # precise records
    out[52:52 + len(identity)] = identity.encode()
    struct.pack_into("<I", out, 124, zlib.crc32(bytes(out[:124])))
    return bytes(out)


def block(kind, index, wall_us, payload, count):
    head = bytearray(32)
    head[0:4] = b"BLK1"
    head[4] = kind
    struct.pack_into("<HIIIq", head, 6, count, index, 0, len(payload), wall_us)
    struct.pack_into("<I", head, 28, zlib.crc32(payload, zlib.crc32(bytes(head[:28]))))
    return bytes(head) + payload


def records_block(index, first_seq, count=40):
    """count records, gyro and accel in turn, 1 ms apart on the driver's clock."""
    payload = b""
    for k in range(count):
        seq = first_seq + k
        kind = GYRO if k % 2 == 0 else ACCEL
        t_us = 5_000_000 + seq * 1000
        payload += struct.pack("<BIiihhh", kind, seq // 2, t_us // 10**6, t_us % 10**6, 10, -20, 30)
    return block(1, index, WALL_US + first_seq * 1000, payload, count)


def whole_log(blocks=3):
    body = log_header()
    for i in range(blocks):
        body += records_block(i, i * 40)
    end = struct.pack("<QQ", blocks * 40, 0)
    return body + block(2, blocks, WALL_US + blocks * 40_000, end, 0)


class FakeLogs:
    """A logs.cgi on the camera's address: answer(conn, query) replies to each
    request, raw; requests holds the request lines it saw."""

    def __init__(self, camera_host, answer):
        self.answer = answer
        self.requests = []

        def listen():
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((camera_host.CAMERA_IP, 0))
            sock.listen(8)
            return sock
        self.sock = call_in_netns(camera_host.camera_ns, listen)
        self.url = f"http://{camera_host.CAMERA_IP}:{self.sock.getsockname()[1]}{LOGS}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                request = b""
                while b"\r\n\r\n" not in request:
                    got = conn.recv(4096)
                    if not got:
                        break
                    request += got
                line = request.split(b"\r\n", 1)[0].decode()
                self.requests.append(line)
                try:
                    self.answer(conn, line.split(" ")[1].partition("?")[2])
                except OSError:
                    pass  # the receiver gave up on it

    def close(self):
        self.sock.close()


@pytest.fixture
def fake_logs(camera_host):
    made = []

    def make(answer):
        fake = FakeLogs(camera_host, answer)
        made.append(fake)
        return fake
    yield make
    for fake in made:
        fake.close()


def reply(body, length=None, status="200 OK", kind="application/octet-stream"):
    length = len(body) if length is None else length
    head = f"HTTP/1.1 {status}\r\nContent-Type: {kind}\r\nContent-Length: {length}\r\n"
    return head.encode() + b"Connection: close\r\n\r\n" + body


def serving(body, length=None, kind="application/octet-stream"):
    return lambda conn, query: conn.sendall(reply(body, length, kind=kind))


def fetch(camera_host, url, *args, timeout=60):
    return camera_host.on_receiver(receiver.run, "--fetch", url, *args, timeout=timeout)


def test_a_fetched_log_keeps_its_wall_clock_and_its_camera(camera_host, fake_logs, tmp_path):
    fake = fake_logs(serving(whole_log()))
    out = tmp_path / "new" / "folder"  # made as mkdir -p would
    refused = fake_logs(lambda conn, query: conn.sendall(
        reply(b"Error: 2000 Log not found\n", status="404 Not Found", kind="text/plain")))
    run = fetch(camera_host, refused.url, "--uuid", UUID, "--out", str(out))
    assert run.returncode == 1 and "2000 Log not found" in run.stderr, run.stderr
    assert not (tmp_path / "new").exists(), "a folder made for a log that did not come"
    run = fetch(camera_host, fake.url, "--uuid", UUID, "--out", str(out))
    assert run.returncode == 0, run.stderr
    assert fake.requests == [f"GET {LOGS}?cmd=download&uuid={UUID} HTTP/1.0"]
    source = f"{CAMERA} log {UUID}"
    # The --open of the downloaded log gives the same names and times.
    opened = tmp_path / "opened.gcsv"
    again = receiver.run("--open", str(out / f"{UUID}.blog"), "--json", "--gcsv", str(opened))
    assert again.returncode == 0, again.stderr
    for gcsv, summary in ((out / f"{UUID}.gcsv", (out / f"{UUID}.json").read_text()),
                          (opened, again.stdout)):
        header = gcsv.read_text().splitlines()
        assert "timestamp,1799068747.150" in header, header[:8]
        assert [s["source"] for s in json.loads(summary)["sources"]] == [source]
    rows = (out / f"{UUID}.csv").read_text().splitlines()
    assert len(rows) == 1 + 120 and all(r.endswith("," + source) for r in rows[1:]), rows[:3]


def endless_log(conn, query):
    """A log that never ends, with no length: as fast as the receiver takes it."""
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
                 + log_header())
    index = 0
    while True:
        conn.sendall(b"".join(records_block(index + k, (index + k) * 40) for k in range(64)))
        index += 64


@pytest.mark.parametrize("limits, said, capped", [
    (["--record-max-bytes", "1M", "--record-min-free", "0"], "size cap of 1.0 MiB", True),
    (["--record-min-free", "100T"], "less than the floor of 100.0 TiB", False),
], ids=["size-cap", "free-floor"])
def test_the_recording_limits_hold_for_a_fetch_and_its_log(camera_host, fake_logs, tmp_path,
                                                           limits, said, capped):
    fake = fake_logs(endless_log)
    out = tmp_path / "out"
    run = fetch(camera_host, fake.url, "--uuid", UUID, "--out", str(out), *limits)
    assert run.returncode == 1 and said in run.stderr, run.stderr
    files = {p.name: p.stat().st_size for p in out.iterdir()}
    if capped:
        data = {n: s for n, s in files.items() if not n.endswith(".json")}
        assert sorted(data) == [f"{UUID}{e}" for e in (".blog", ".csv", ".gcsv")], files
        assert 0 < sum(data.values()) <= 1 << 20, files
        summary = json.loads((out / f"{UUID}.json").read_text())
        assert any(said in note for note in summary["recordings_ended"]), summary
    else:
        assert files == {}, files  # refused before a byte was written


@pytest.mark.parametrize("planted", [".blog", ".csv", ".gcsv", ".json"])
def test_no_file_of_a_fetch_is_written_through_a_link(camera_host, fake_logs, tmp_path, planted):
    fake = fake_logs(serving(whole_log()))
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    target = elsewhere / "precious"
    target.write_text("keep\n")
    (out / f"{UUID}{planted}").symlink_to(target)
    run = fetch(camera_host, fake.url, "--uuid", UUID, "--out", str(out))
    assert run.returncode == 1 and "exists" in run.stderr, run.stderr
    assert target.read_text() == "keep\n"
    # Nothing of the fetch is left beside the link.
    assert [p.name for p in out.iterdir()] == [f"{UUID}{planted}"]


def test_a_list_too_long_or_too_slow_is_given_up(camera_host, fake_logs, tmp_path):
    entry = '{"uuid":"%s","state":"whole"},' % UUID
    huge = ('{"logs":[' + entry * (3 * 1024 * 1024 // len(entry)) + "]}").encode()
    fake = fake_logs(serving(huge, kind="application/json"))
    run = fetch(camera_host, fake.url, "--all", "--out", str(tmp_path / "out"))
    assert run.returncode == 1 and "the list is longer than 1 MiB" in run.stderr, run.stderr
    assert not (tmp_path / "out").exists()

    def trickle(conn, query):
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n")
        for byte in b'{"logs":[' * 100:
            conn.sendall(bytes([byte]))
            time.sleep(0.5)
    fake = fake_logs(trickle)
    started = time.monotonic()
    run = fetch(camera_host, fake.url, "--fetch-timeout", "2")
    # Given up at its deadline, long before the camera would have finished.
    assert run.returncode == 1 and "no whole reply within 2 s" in run.stderr, run.stderr
    assert time.monotonic() - started < 30


@pytest.mark.parametrize("uuid", ["../escaped-x", UUID.upper(), UUID + "/", UUID[:-1], ""])
def test_a_uuid_that_is_none_is_refused_before_anything(camera_host, fake_logs, tmp_path, uuid):
    fake = fake_logs(serving(whole_log()))
    out = tmp_path / "out"
    run = fetch(camera_host, fake.url, "--uuid", uuid, "--out", str(out))
    assert run.returncode == 2 and "is not a log uuid" in run.stderr, run.stderr
    assert fake.requests == [] and list(tmp_path.iterdir()) == []


def test_a_transfer_cut_short_is_not_a_log_the_camera_cut(camera_host, fake_logs, tmp_path):
    body = whole_log()  # whole as far as it goes: its end block is in it
    fake = fake_logs(serving(body, length=len(body) + 4096))
    out = tmp_path / "out"
    run = fetch(camera_host, fake.url, "--uuid", UUID, "--out", str(out))
    assert run.returncode == 1, run.stderr
    assert f"transfer cut: {len(body)} of {len(body) + 4096} bytes" in run.stderr, run.stderr
    assert "whole" not in run.stderr and "did not close it" not in run.stderr, run.stderr
    summary = json.loads((out / f"{UUID}.json").read_text())
    assert summary["log"]["state"] == "transfer cut", summary["log"]


def page_fetch(camera_host, recv, method, fields=None):
    """The page's camera/logs/fetch, from the receiver's side: (status, JSON)."""
    import urllib.parse
    from harness.clients import http_exchange
    headers = {"Origin": f"http://{camera_host.RECEIVER_IP}:{recv.web_port}"}
    body = None
    if fields is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
        body = urllib.parse.urlencode(fields)
    status, _, reply = camera_host.on_receiver(
        http_exchange, camera_host.RECEIVER_IP, recv.web_port, "/camera/logs/fetch",
        method=method, body=body, headers=headers)
    return status, json.loads(reply)


# The page's "convert to gcsv" is the same fetch: the same limits, the same end.
@pytest.mark.parametrize("answer, said", [
    (endless_log, "size cap of 1.0 MiB"),
    (serving(whole_log(), length=len(whole_log()) + 100), "transfer cut"),
], ids=["size-cap", "transfer-cut"])
def test_the_page_converts_a_log_as_a_fetch_does(camera_host, fake_logs, start_receiver,
                                                 tmp_path, answer, said):
    from harness.processes import wait_until
    fake = fake_logs(answer)
    record_dir = tmp_path / "recordings"
    record_dir.mkdir()
    recv = start_receiver("--web", f"{camera_host.RECEIVER_IP}:0", "--record-dir", str(record_dir),
                          "--camera", fake.url.replace("logs.cgi", "control.cgi"),
                          "--record-max-bytes", "1M", "--record-min-free", "0", host=camera_host)
    assert page_fetch(camera_host, recv, "POST", {"uuid": UUID})[0] == 202
    assert wait_until(lambda: page_fetch(camera_host, recv, "GET")[1]["error"] is not None, 30)
    state = page_fetch(camera_host, recv, "GET")[1]
    assert not state["ok"] and said in state["error"], state
    data = sum(p.stat().st_size for p in record_dir.iterdir() if p.suffix != ".json")
    assert 0 < data <= 1 << 20


def test_a_fetch_writes_the_formats_it_is_told_mcap_too(camera_host, fake_logs, tmp_path):
    fake = fake_logs(serving(fixed_log()))
    out = tmp_path / "out"
    run = fetch(camera_host, fake.url, "--uuid", FIXED_UUID, "--out", str(out),
                "--record-formats", "csv,gcsv,mcap")
    assert run.returncode == 0, run.stderr
    assert sorted(p.name for p in out.iterdir()) == [
        f"{FIXED_UUID}{e}" for e in (".blog", ".csv", ".gcsv", ".json", ".mcap")]
    [result] = mcap.read(out / f"{FIXED_UUID}.mcap")
    mcap.assert_whole(result)
    mcap.assert_matches_csv(result, out / f"{FIXED_UUID}.csv", out / f"{FIXED_UUID}.gcsv")

    # MCAP alone; a planted link in its place is refused and left alone.
    alone, elsewhere = tmp_path / "alone", tmp_path / "elsewhere"
    alone.mkdir()
    elsewhere.mkdir()
    (alone / f"{FIXED_UUID}.mcap").symlink_to(elsewhere / "precious")
    run = fetch(camera_host, fake.url, "--uuid", FIXED_UUID, "--out", str(alone),
                "--record-formats", "mcap")
    assert run.returncode == 1 and "exists" in run.stderr, run.stderr
    assert list(elsewhere.iterdir()) == []
    (alone / f"{FIXED_UUID}.mcap").unlink()
    run = fetch(camera_host, fake.url, "--uuid", FIXED_UUID, "--out", str(alone),
                "--record-formats", "mcap")
    assert run.returncode == 0, run.stderr
    assert sorted(p.suffix for p in alone.iterdir()) == [".blog", ".json", ".mcap"]
    assert (alone / f"{FIXED_UUID}.mcap").read_bytes() == (out / f"{FIXED_UUID}.mcap").read_bytes()
