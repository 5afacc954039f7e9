"""A card anyone can write, end to end: each row puts one hostile thing on the
simulated camera's disk and records and streams beside it. For every row
nothing outside the disk is touched, control.cgi and D-Bus keep answering
while logs.cgi works, the stream loses nothing, the log lines stay few, and
a stop still answers."""
import json
import struct
import threading
import time
import uuid as uuidlib
import zlib

import pytest

from harness.clients import HTTP_PORT, HttpControl
from harness.processes import wait_until

from test_recording import FAST, LOGS, RATES, StreamCounter, delivered

ROTATE = "storage_limit_mb=1&storage_rotate=1"
# Generous beside the 100 ms the daemon aims at: the machine is shared.
ANSWER_BOUND_S = 2.0
# The storage's own lines (the probes' requests log lines of their own).
MAX_STORAGE_LINES = 20
STORAGE_MODULES = ("recorder:", "logs:", "logging:")


def header(log_uuid, start_us, entry=0):
    """A log entry's header, as the recorder writes it."""
    fields = struct.pack("<8sHHI16sqIIBBBB32s40x", b"BRENMLOG", 1, 128, entry,
                         uuidlib.UUID(log_uuid).bytes, start_us, 0, 0, 1, 1, 0, 0, b"hostile")
    return fields + struct.pack("<I", zlib.crc32(fields))


def some_uuid(n):
    return f"{n:08x}-2222-4333-8444-555555555555"


class Prober:
    """control.cgi and D-Bus Running, every quarter second on a thread of their
    own: how long each took to answer, and when."""

    def __init__(self, cam):
        self.http = HttpControl(cam.host.camera_ns, "127.0.0.1", HTTP_PORT)
        self.dbus = cam.dbus
        self.answers = []  # (sent at, seconds to answer)
        self.failures = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            sent = time.monotonic()
            try:
                status, _ = self.http.request("cmd=bogus")
                assert status == 501
                self.dbus.value("Running")
                self.answers.append((sent, time.monotonic() - sent))
            except Exception as error:  # noqa: BLE001 - every failure is reported
                self.failures.append(repr(error))
            self._stop.wait(0.25)

    def during(self, start, end):
        return [took for sent, took in self.answers if start <= sent and sent + took <= end]

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.http.close()
        assert not self.failures, self.failures
        assert self.answers
        assert max(took for _, took in self.answers) < ANSWER_BOUND_S, self.answers


def logs_request(cam, query=None):
    return cam.http.request(query, path=LOGS)


def listed(cam):
    status, body = logs_request(cam)
    assert status == 200, body
    return json.loads(body)["logs"]


NOT_FOUND = (400, b"Error: 2000 Log not found")


# Each row: what to put on the disk (storage root, disk folder, outside
# folder; returns what the check needs), the start's settings, what to wait
# for in the daemon's output, and the row's own check.
def disk_link(root, disk, outside):
    disk.rmdir()
    disk.symlink_to(outside, target_is_directory=True)


def logs_link(root, disk, outside):
    (disk / "brenmar-logs").symlink_to(outside, target_is_directory=True)


def log_folder_link(root, disk, outside):
    (disk / "brenmar-logs").mkdir()
    (disk / "brenmar-logs" / some_uuid(1)).symlink_to(outside, target_is_directory=True)
    return some_uuid(1)


def file_named_like_a_log(root, disk, outside):
    (disk / "brenmar-logs").mkdir()
    (disk / "brenmar-logs" / some_uuid(2)).write_bytes(b"x" * 4096)
    return some_uuid(2)


def log_folder_holding_a_folder(root, disk, outside):
    folder = disk / "brenmar-logs" / some_uuid(3)
    (folder / "sub").mkdir(parents=True)
    (folder / "0000.blog").write_bytes(header(some_uuid(3), 1000))
    return some_uuid(3)


def entry_link(root, disk, outside):
    folder = disk / "brenmar-logs" / some_uuid(4)
    folder.mkdir(parents=True)
    (folder / "0000.blog").symlink_to(outside / "a")
    return some_uuid(4)


def repeated_magics(root, disk, outside):
    folder = disk / "brenmar-logs" / some_uuid(5)
    folder.mkdir(parents=True)
    (folder / "0000.blog").write_bytes(header(some_uuid(5), 1000) + b"BLK1" * (64 * 1024)
                                       + b"BRENMLOG" * (16 * 1024))
    return some_uuid(5)


def many_logs(root, disk, outside):
    logs = disk / "brenmar-logs"
    logs.mkdir()
    for n in range(5000):
        folder = logs / some_uuid(0x10000 + n)
        folder.mkdir()
        (folder / "0000.blog").write_bytes(header(some_uuid(0x10000 + n), 1000 + n))


def slow_card(root, disk, outside):
    logs = disk / "brenmar-logs"
    logs.mkdir()
    for n in range(12):
        folder = logs / some_uuid(0x100 + n)
        folder.mkdir()
        (folder / "0000.blog").write_bytes(header(some_uuid(0x100 + n), 1000 + n))


def check_unusable_disk(cam, thing, outside):
    assert cam.output().count("4000 Disk is not available") == 1, cam.output()
    assert listed(cam) == []
    assert not (outside / "brenmar-logs").exists()


def check_foreign_log(cam, thing, outside):
    assert "4001 The maximum storage size was reached" in cam.output()
    assert thing not in [log["uuid"] for log in listed(cam)]
    assert logs_request(cam, f"cmd=download&uuid={thing}") == NOT_FOUND
    assert logs_request(cam, f"cmd=delete&uuid={thing}") == NOT_FOUND
    assert (cam.disk_dir / "brenmar-logs" / thing).exists()


def check_entry_link(cam, thing, outside):
    assert thing not in [log["uuid"] for log in listed(cam)]
    assert logs_request(cam, f"cmd=download&uuid={thing}") == NOT_FOUND
    assert logs_request(cam, f"cmd=delete&uuid={thing}") == NOT_FOUND


def check_repeated_magics(cam, thing, outside):
    [damaged] = [log for log in listed(cam) if log["uuid"] == thing]
    assert damaged["damaged_blocks"] >= 1 and damaged["gyro_records"] == 0
    listed(cam)
    # Once per change of the file, not once per list.
    assert cam.output().count("2002 Log format is corrupt") == 1


def list_while_probing(cam, prober):
    """The list on a connection of its own; the probes it overlapped."""
    http = HttpControl(cam.host.camera_ns, "127.0.0.1", HTTP_PORT)
    began = time.monotonic()
    status, body = http.request(path=LOGS)
    ended = time.monotonic()
    http.close()
    assert status == 200, body
    time.sleep(0.6)  # a probe that began during the list has answered by now
    return json.loads(body)["logs"], prober.during(began, ended), ended - began


def check_many_logs(cam, thing, outside, prober):
    logs, during, took = list_while_probing(cam, prober)
    assert len(logs) >= 5000
    assert during or took < 0.25, (took, prober.answers)
    assert len(listed(cam)) == len(logs)


def check_slow_card(cam, thing, outside, prober):
    logs, during, took = list_while_probing(cam, prober)
    assert len(logs) >= 12
    # Each entry's reads take 200 ms each on this card: seconds of listing,
    # through which control.cgi and D-Bus answered.
    assert took > 2, took
    assert len(during) >= 3, (took, prober.answers)


ROWS = [
    # id, prepare, faults, start settings, wait for, check
    ("disk-folder-link", disk_link, "", "", "4000 Disk is not available", check_unusable_disk),
    ("logs-folder-link", logs_link, "", "", "4000 Disk is not available", check_unusable_disk),
    ("log-folder-link", log_folder_link, "", ROTATE, "4001", check_foreign_log),
    ("file-named-like-a-log", file_named_like_a_log, "", ROTATE, "4001", check_foreign_log),
    ("log-folder-holding-a-folder", log_folder_holding_a_folder, "", ROTATE, "4001",
     check_foreign_log),
    ("entry-link", entry_link, "", "", "recording to", check_entry_link),
    ("repeated-magics", repeated_magics, "", "", "recording to", check_repeated_magics),
    ("5000-logs", many_logs, "", "", "recording to", check_many_logs),
    ("slow-card", slow_card, "disk-slow", "", "recording to", check_slow_card),
]


@pytest.mark.parametrize("prepare,faults,settings,wait_for,check",
                         [row[1:] for row in ROWS], ids=[row[0] for row in ROWS])
def test_a_hostile_disk_is_never_followed_and_never_stalls_the_daemon(
        make_camera, tmp_path, prepare, faults, settings, wait_for, check):
    root = tmp_path / "storage"
    disk = root / "sd0"
    disk.mkdir(parents=True)
    outside = tmp_path / "outside"
    outside.mkdir()
    for name in ("a", "b"):
        (outside / name).write_bytes(name.encode() * 1000)
    before = {p.name: p.read_bytes() for p in outside.iterdir()}
    thing = prepare(root, disk, outside)

    stats = tmp_path / "camsim-stats.json"
    cam = make_camera(faults=faults, env={"CAMSIM_STORAGE_ROOT": str(root),
                                          "CAMSIM_STATS": str(stats), **FAST})
    cam.disk_dir, cam.stats = disk, stats
    prober = Prober(cam)
    counter = StreamCounter(cam)
    query = f"{RATES}&{settings}&cmd=start&disk_id=sd0&target_ip={cam.host.RECEIVER_IP}"
    assert cam.http.request(query) == (200, b"")
    assert wait_until(lambda: wait_for in cam.output(), 60), cam.output()[-3000:]
    if check in (check_many_logs, check_slow_card):
        check(cam, thing, outside, prober)
    else:
        check(cam, thing, outside)
    # The stop's own wait for the writer's last writes is not probed.
    prober.stop()
    assert cam.http.request("cmd=stop") == (200, b"")
    streamed = counter.stop()

    assert streamed == delivered(cam), cam.output()[-3000:]
    assert {p.name: p.read_bytes() for p in outside.iterdir()} == before
    assert cam.daemon.proc.poll() is None
    storage_lines = [line for line in cam.output().splitlines()
                     if any(module in line for module in STORAGE_MODULES)]
    assert len(storage_lines) < MAX_STORAGE_LINES, storage_lines


def test_a_full_disk_ends_the_recording_which_then_lists_as_cut_and_deletes(make_camera,
                                                                            tmp_path):
    root = tmp_path / "storage"
    disk = root / "sd0"
    disk.mkdir(parents=True)
    # A small tmpfs on the disk folder, in a mount namespace of the daemon's own.
    mount = ["unshare", "-m", "--propagation", "private", "sh", "-c",
             f"mount -t tmpfs -o size=256k tmpfs {disk} && exec \"$@\"", "sh"]
    stats = tmp_path / "camsim-stats.json"
    cam = make_camera(prefix=mount, env={"CAMSIM_STORAGE_ROOT": str(root),
                                         "CAMSIM_STATS": str(stats), **FAST})
    cam.stats = stats
    counter = StreamCounter(cam)
    query = f"{RATES}&cmd=start&disk_id=sd0&target_ip={cam.host.RECEIVER_IP}"
    assert cam.http.request(query) == (200, b"")
    assert wait_until(lambda: "5000 File IO error" in cam.output(), 30), cam.output()
    # Still running, but the log is no longer being recorded.
    assert cam.dbus.value("Running")
    [log] = listed(cam)
    assert log["state"] == "cut"
    drops = cam.dbus.call("Get", "ss", "com.orvane.brenmar.Statistics", "RecordingDrops",
                          interface="org.freedesktop.DBus.Properties")[0]
    assert wait_until(lambda: cam.dbus.call(
        "Get", "ss", "com.orvane.brenmar.Statistics", "RecordingDrops",
        interface="org.freedesktop.DBus.Properties")[0] > drops, 5)
    assert logs_request(cam, f"cmd=delete&uuid={log['uuid']}") == (200, b"")
    assert listed(cam) == []
    assert cam.http.request("cmd=stop") == (200, b"")
    assert counter.stop() == delivered(cam)


def stored_log(root, log_uuid, size):
    """A log of one entry on disk sd0 that began in 2023; its entry's bytes."""
    folder = root / "sd0" / "brenmar-logs" / log_uuid
    folder.mkdir(parents=True)
    head = header(log_uuid, 1_700_000_000_000_000)
    body = head + bytes(range(256)) * ((size - len(head)) // 256)
    (folder / "0000.blog").write_bytes(body)
    return body


READ_CUT = 100_000


def test_a_read_that_fails_mid_download_leaves_the_transfer_cut(make_camera, tmp_path):
    root = tmp_path / "storage"
    log_uuid = some_uuid(7)
    body = stored_log(root, log_uuid, 300_000)
    cam = make_camera(env={"CAMSIM_STORAGE_ROOT": str(root),
                           "CAMSIM_DISK_READ_CUT": str(READ_CUT)})
    reply = cam.http.raw(f"GET {LOGS}?cmd=download&uuid={log_uuid} HTTP/1.1\r\n"
                         f"Host: 127.0.0.1:{HTTP_PORT}\r\n\r\n".encode())
    head, _, got = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    lengths = [line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
               if line.lower().startswith(b"content-length:")]
    # The length announced is the whole entry's; what came is what read.
    assert lengths == [str(len(body)).encode()], head
    assert got == body[:READ_CUT]
    assert wait_until(lambda: "5000 File IO error" in cam.output(), 10), cam.output()[-3000:]


def test_a_log_that_cannot_be_deleted_is_skipped_once_and_kept(make_camera, tmp_path):
    root = tmp_path / "storage"
    old = some_uuid(8)
    body = stored_log(root, old, 700_000)
    stats = tmp_path / "camsim-stats.json"
    cam = make_camera(env={"CAMSIM_STORAGE_ROOT": str(root), "CAMSIM_UNDELETABLE": old,
                           "CAMSIM_STATS": str(stats), **FAST})
    cam.stats = stats
    counter = StreamCounter(cam)
    query = f"{RATES}&{ROTATE}&cmd=start&disk_id=sd0&target_ip={cam.host.RECEIVER_IP}"
    assert cam.http.request(query) == (200, b"")
    # Rotation meets only the log it cannot delete: nothing to free, so the
    # recording stops at the limit while the stream goes on.
    assert wait_until(lambda: "4001" in cam.output(), 60), cam.output()[-3000:]
    assert cam.dbus.value("Running")
    assert cam.dbus.call("Get", "ss", "com.orvane.brenmar.Statistics", "RecordingState",
                         interface="org.freedesktop.DBus.Properties")[0] == "ended"
    status, reply = logs_request(cam, f"cmd=delete&uuid={old}")
    assert (status, reply[:11]) == (400, b"Error: 5000"), reply
    assert (root / "sd0" / "brenmar-logs" / old / "0000.blog").read_bytes() == body
    assert old in [log["uuid"] for log in listed(cam)]
    assert cam.http.request("cmd=stop") == (200, b"")
    assert counter.stop() == delivered(cam)
    skipped = [line for line in cam.output().splitlines()
               if "rotation leaves it" in line and old in line]
    assert len(skipped) == 1, skipped
    full = [line for line in cam.output().splitlines() if "4001" in line and "recorder:" in line]
    assert len(full) == 1, full
