"""logs.cgi's range download on the simulated camera: a sensor's records by
sequence or time range while the camera records at 8 + 4 kHz precise and
after the stop, byte for byte as the full download reads back with
brenmar-recv; a small range of a big log reads the blocks it meets, not the
log; and a range on a slow card leaves control.cgi, D-Bus and the stream alone."""
import json
import pathlib
import struct
import time
import uuid as uuidlib
import zlib

from harness import records
from harness.processes import wait_until
from test_recording import RATES, download, log_list, logs, open_log, recording_camera

STATUS = "/local/brenmar/status.cgi"
HEAD = struct.Struct("<4sBBHIIII")
NONE = 0xFFFFFFFF
MAX_RECORDS = 65536
SENSORS = {"gyro": b"G", "accel": b"A"}


def ask(cam, uuid, sensor, **bounds):
    """(header fields, the records' bytes one by one) of a 200 reply."""
    query = "&".join(f"{k}={v}" for k, v in bounds.items())
    status, body = logs(cam, f"cmd=records&uuid={uuid}&sensor={sensor}&{query}")
    assert status == 200, body
    magic, kind, state, zero, lowest, highest, count, zero2 = HEAD.unpack_from(body)
    assert (magic, kind, zero, zero2) == (b"BRR1", ord(SENSORS[sensor]), 0, 0)
    assert len(body) == HEAD.size + 19 * count
    rows = [body[HEAD.size + 19 * i:HEAD.size + 19 * (i + 1)] for i in range(count)]
    return {"state": state, "lowest": lowest, "highest": highest}, rows


def seq_of(record):
    return records.PRECISE.unpack(record)[1]


def log_records(cam, tmp_path, uuid):
    """The log as a full download reads back with brenmar-recv --open: per
    sensor, seq -> the 19 bytes of its precise record."""
    status, _, rows, err = open_log(download(cam, tmp_path, uuid), tmp_path)
    assert status == 0, err
    out = {}
    for sensor, kind in SENSORS.items():
        by_seq = {}
        for row in rows[sensor]:
            sec, usec = row["t"].split(".")
            # The raw counts back from the scaled values: x / 131 for the
            # gyroscope, x * 2^-12 for the accelerometer, one rounding each.
            scale = 131.0 if sensor == "gyro" else 4096.0
            x, y, z = (round(float(row[a]) * scale) for a in "xyz")
            by_seq[int(row["seq"])] = records.precise(kind, int(row["seq"]), int(sec), int(usec),
                                                      x, y, z)
        out[sensor] = by_seq
    return out


def test_ranges_while_recording_and_after_match_the_log(make_camera, tmp_path):
    cam = recording_camera(make_camera, tmp_path)
    start = (f"{RATES}&record_format=precise&write_interval_seconds=1&cmd=start&disk_id=sd0"
             f"&target_ip={cam.host.RECEIVER_IP}")
    assert cam.http.request(start) == (200, b"")

    def recording():
        status, body = cam.http.request(path=STATUS)
        assert status == 200
        return json.loads(body)["recording"]

    # The writer names the log once it made it.
    assert wait_until(lambda: recording() is not None, timeout=10)
    uuid = recording()["uuid"]

    # While recording: what is on the card, and nothing of what is not yet.
    def highest():
        return ask(cam, uuid, "gyro", **{"from": 0, "to": 0})[0]["highest"]

    assert wait_until(lambda: highest() != NONE and highest() >= 3 * 4096, timeout=15)
    live = []
    head, rows = ask(cam, uuid, "gyro", **{"from": 4096, "to": 8191})
    assert head["state"] == 0 and head["lowest"] == 0 and head["highest"] >= 8191
    assert [seq_of(r) for r in rows] == list(range(4096, 8192))
    live.append(("gyro", rows))
    head, rows = ask(cam, uuid, "accel", **{"from": 100, "to": 4195})
    assert head["state"] == 0 and [seq_of(r) for r in rows] == list(range(100, 4196))
    live.append(("accel", rows))
    # Above what is written so far: nothing yet, and the header says so.
    head, rows = ask(cam, uuid, "gyro", **{"from": 1 << 30, "to": (1 << 30) + 4095})
    assert rows == [] and head["state"] == 0 and head["highest"] < 1 << 30
    # The time form gives the same records as their seqs.
    first, last = records.PRECISE.unpack(live[0][1][10]), records.PRECISE.unpack(live[0][1][300])
    _, rows = ask(cam, uuid, "gyro", since=f"{first[2]}.{first[3]:06d}",
                  until=f"{last[2]}.{last[3]:06d}")
    assert rows == live[0][1][10:301]
    # A range that grows into what the writer adds meanwhile: the reply
    # ends at the highest its header names.
    head, rows = ask(cam, uuid, "accel", **{"from": 0, "to": NONE})
    assert [seq_of(r) for r in rows] == list(range(0, head["highest"] + 1))
    live.append(("accel", rows))

    # Past one reply's 65536 gyroscope records.
    assert wait_until(lambda: highest() >= MAX_RECORDS + 4096, timeout=30)
    assert cam.http.request("cmd=stop") == (200, b"")
    [entry] = log_list(cam)
    assert entry["state"] == "whole" and entry["dropped"] == 0 and entry["damaged_blocks"] == 0
    log = log_records(cam, tmp_path, uuid)
    assert len(log["gyro"]) == entry["gyro_records"] > MAX_RECORDS
    for sensor, rows in live:
        assert rows == [log[sensor][seq_of(r)] for r in rows], sensor

    # After the stop, every record once, a reply of at most 65536 at a
    # time, each asking on from after the last it got.
    for sensor in SENSORS:
        got, after, replies = [], 0, 0
        while True:
            head, rows = ask(cam, uuid, sensor, **{"from": after, "to": NONE})
            assert head["state"] == 1
            assert (head["lowest"], head["highest"]) == (min(log[sensor]), max(log[sensor]))
            assert len(rows) <= MAX_RECORDS
            replies += 1
            if not rows:
                break
            got += rows
            after = seq_of(rows[-1]) + 1
        assert got == [log[sensor][s] for s in sorted(log[sensor])], sensor
        assert replies == -(-len(got) // MAX_RECORDS) + 1
    # A time range after the stop, and ranges of one at both ends.
    times = {s: (records.PRECISE.unpack(r)[2] * 10**6 + records.PRECISE.unpack(r)[3], r)
             for s, r in log["accel"].items()}
    lo, hi = times[2000][0], times[2500][0]
    _, rows = ask(cam, uuid, "accel", since=f"{lo // 10**6}.{lo % 10**6:06d}",
                  until=f"{hi // 10**6}.{hi % 10**6:06d}")
    assert rows == [r for s, (t, r) in sorted(times.items()) if lo <= t <= hi]
    top = max(log["gyro"])
    assert ask(cam, uuid, "gyro", **{"from": top, "to": top})[1] == [log["gyro"][top]]
    assert ask(cam, uuid, "gyro", **{"from": 0, "to": 0})[1] == [log["gyro"][0]]


# A made log: entries of 256-record gyroscope blocks, as the recorder
# writes them.
def made_entry(log_uuid, entry, first_block, blocks):
    fields = struct.pack("<8sHHI16sqIIBBBB32s40x", b"BRENMLOG", 1, 128, entry,
                         uuidlib.UUID(log_uuid).bytes, 1000, 8000, 0, 1, 1, 0, 0, b"made")
    out = [fields + struct.pack("<I", zlib.crc32(fields))]
    for b in range(first_block, first_block + blocks):
        payload = b"".join(records.precise(records.GYRO, s, 100 + s // 8000, (s % 8000) * 125,
                                           s & 0x7FFF, 1, 2)
                           for s in range(b * 256, b * 256 + 256))
        head = struct.pack("<4sBBHIIIq", b"BLK1", 1, 0, 256, b, 0, len(payload), 1000)
        out.append(head + struct.pack("<I", zlib.crc32(payload, zlib.crc32(head))) + payload)
    return b"".join(out)


def rchar(pid):
    """Bytes the process read through system calls so far."""
    text = pathlib.Path(f"/proc/{pid}/io").read_text()
    return int(dict(line.split(": ") for line in text.splitlines())["rchar"])


def test_a_small_range_of_a_big_log_reads_a_few_blocks(make_camera, tmp_path):
    cam = recording_camera(make_camera, tmp_path, receiver=False)
    log_uuid = "77777777-2222-4333-8444-555555555555"
    folder = cam.disk_dir / "brenmar-logs" / log_uuid
    folder.mkdir(parents=True)
    blocks_per_entry = 2048  # 10 MB an entry
    for n in range(3):
        (folder / f"{n:04d}.blog").write_bytes(
            made_entry(log_uuid, n, n * blocks_per_entry, blocks_per_entry))
    size = sum(f.stat().st_size for f in folder.iterdir())
    pid = cam.daemon.proc.pid

    # The first range indexes the log (one read of it); the later ones read
    # the blocks they meet.
    before = rchar(pid)
    head, rows = ask(cam, log_uuid, "gyro", **{"from": 5, "to": 10})
    assert [seq_of(r) for r in rows] == list(range(5, 11))
    assert head == {"state": 2, "lowest": 0, "highest": 3 * blocks_per_entry * 256 - 1}
    indexed = rchar(pid) - before
    assert size <= indexed < size + 1024 * 1024
    total = 3 * blocks_per_entry * 256
    before = rchar(pid)
    asks = [0, 1, total // 3 - 100, total // 2, total - 4096]
    for first in asks:
        _, rows = ask(cam, log_uuid, "gyro", **{"from": first, "to": first + 4095})
        assert [seq_of(r) for r in rows] == list(range(first, min(first + 4096, total)))
        assert rows[0] == records.precise(records.GYRO, first, 100 + first // 8000,
                                          (first % 8000) * 125, first & 0x7FFF, 1, 2)
    # 4096 records are 16 or 17 blocks (about 80 KiB): far below the log.
    per_range = (rchar(pid) - before) / len(asks)
    assert per_range < 256 * 1024, per_range
    assert per_range * 100 < size
    # A list after them reads nothing again either.
    before = rchar(pid)
    [listed] = log_list(cam)
    assert listed["gyro_records"] == total
    assert rchar(pid) - before < 64 * 1024


def test_a_range_on_a_slow_card_stalls_neither_the_daemon_nor_the_stream(make_camera, tmp_path):
    from test_hostile_disk import Prober
    from test_recording import StreamCounter, delivered
    # Each read of this card takes 200 ms: indexing the log takes seconds.
    cam = recording_camera(make_camera, tmp_path, faults="disk-slow")
    log_uuid = "88888888-2222-4333-8444-555555555555"
    folder = cam.disk_dir / "brenmar-logs" / log_uuid
    folder.mkdir(parents=True)
    (folder / "0000.blog").write_bytes(made_entry(log_uuid, 0, 0, 256))
    prober = Prober(cam)
    counter = StreamCounter(cam)
    assert cam.http.request(f"{RATES}&cmd=start&target_ip={cam.host.RECEIVER_IP}") == (200, b"")
    began = time.monotonic()
    _, rows = ask(cam, log_uuid, "gyro", **{"from": 65000, "to": 65535})
    took = time.monotonic() - began
    assert [seq_of(r) for r in rows] == list(range(65000, 65536))
    time.sleep(0.6)  # a probe that began during the range has answered by now
    assert took > 2, took
    assert len(prober.during(began, began + took)) >= 3, (took, prober.answers)
    prober.stop()
    assert cam.http.request("cmd=stop") == (200, b"")
    assert counter.stop() == delivered(cam)
