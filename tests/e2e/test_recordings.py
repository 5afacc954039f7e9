"""brenmar-recv's recording files as a process writes them: a name in the way
is never written through, and a full folder, a failed write or a limit ends
that recording while the receiver goes on receiving. The full disk is a small
tmpfs mounted in a mount namespace of the receiver's own."""
import json
import os
import pathlib
import shutil
import time

import pytest

from harness.clients import http_exchange
from harness.processes import wait_until
from harness.receiver import LOOPBACK, run
from harness.records import compact


def datagram(i):
    t = i / 4000
    return compact(b"G", t, 1.5, -2.25, 3.125) + compact(b"A", t, 0.01, 0.02, 0.98)


def in_tmpfs(size, folder):
    """A prefix that runs the receiver in a mount namespace of its own, with a
    tmpfs of that size over folder (which only it sees)."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
            'mount -t tmpfs -o "size=$1" brenmar-full "$2"; shift 2; exec "$@"',
            "sh", size, str(folder)]


def inside(recv, path):
    """A path as the receiver sees it, in its own mount namespace."""
    return pathlib.Path(f"/proc/{recv.pid}/root") / pathlib.Path(path).relative_to("/")


class Sender:
    """Datagrams of one camera at 4 kHz of sensor time, as fast as a loopback takes them."""

    def __init__(self, recv):
        self.recv = recv
        self.sent = 0

    def send(self, count):
        for _ in range(count):
            self.recv.send(datagram(self.sent))
            self.sent += 1
            if self.sent % 50 == 0:
                # No flood: what arrives is what counts, also for a receiver
                # under a sanitizer on a busy machine.
                time.sleep(0.002)

    def send_until(self, condition, timeout=20):
        deadline = time.monotonic() + timeout
        while not condition():
            assert time.monotonic() < deadline and recv_alive(self.recv), self.recv.stderr
            self.send(2000)


def recv_alive(recv):
    return recv.proc.poll() is None


def page(recv, method, path, body=None):
    headers = {"Origin": f"http://{LOOPBACK}:{recv.web_port}"}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    status, _, reply = http_exchange(LOOPBACK, recv.web_port, path, method=method, body=body,
                                     headers=headers)
    return status, json.loads(reply)


def needs_mount_namespaces():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a tmpfs in a mount namespace of its own needs root and unshare")


# (--csv or the page, the tmpfs size, options, what the end says, the exit status)
ENDINGS = [
    ("csv", "256k", ["--record-min-free", "0"], "No space left on device", 1),
    ("page", "256k", ["--record-min-free", "0"], "No space left on device", 0),
    # Two flushes of the file's 1 MiB buffer take the 8 MiB folder below 6 MiB,
    # long before it is full.
    ("csv", "8m", ["--record-min-free", "6M"], "less than the floor of 6.0 MiB", 0),
    ("page", "8m", ["--record-max-bytes", "64K", "--record-min-free", "0"],
     "size cap of 64.0 KiB", 0),
]


@pytest.mark.parametrize("where, size, limits, reason, status", ENDINGS,
                         ids=["csv-disk-full", "page-disk-full", "csv-free-floor", "page-size-cap"])
def test_a_full_folder_or_a_limit_ends_that_recording_not_the_receiver(
        tmp_path, start_receiver, where, size, limits, reason, status):
    needs_mount_namespaces()
    folder = tmp_path / "rec"
    folder.mkdir()
    args = ["--csv", str(folder / "run.csv")] if where == "csv" else [
        "--web", f"{LOOPBACK}:0", "--record-dir", str(folder)]
    recv = start_receiver("--json", *args, *limits, prefix=in_tmpfs(size, folder))
    sender = Sender(recv)
    if where == "page":
        answer, state = page(recv, "POST", "/record", "action=start")
        assert answer == 200 and state["active"], state
        recorded = pathlib.Path(state["csv"])
    else:
        recorded = folder / "run.csv"

    sender.send_until(lambda: "the recording ended" in recv.stderr)
    assert reason in recv.stderr
    if where == "page":
        # The page's state says why, and which files it wrote.
        _, stats = page(recv, "GET", "/stats.json")
        assert any(reason in note for note in stats["recordings_ended"]), stats
        answer, state = page(recv, "POST", "/record", "action=stop")
        assert answer == 409 and not state["active"], state
        assert reason in state["error"] and state["csv"] == str(recorded), state
    written = inside(recv, recorded).stat().st_size
    if "size cap" in reason:
        gcsv = inside(recv, recorded.with_suffix(".gcsv")).stat().st_size
        assert 64 * 1024 - 200 < written + gcsv <= 64 * 1024

    # Still receiving, and nothing more is written.
    before = sender.sent
    sender.send(3000)
    assert recv.stop() == status, recv.stderr
    summary = recv.summary()
    assert summary["datagrams"] > before, summary  # kernel_drops in it say it fell behind
    assert [reason in note for note in summary["recordings_ended"]] == [True], summary
    assert not (folder / recorded.name).exists(), "written outside the receiver's own tmpfs"
    assert written <= int(size.rstrip("km")) * (1024 if size.endswith("k") else 1024 ** 2)


def planted_names(folder, outside, seconds):
    """Dangling links, at the names that the page's recordings of the next
    seconds take, into a folder outside."""
    now = time.time()
    for k in range(seconds):
        stamp = time.strftime("%Y%m%d-%H%M%S", time.localtime(now + k))
        (folder / f"brenmar-{stamp}.csv").symlink_to(outside / f"{stamp}.csv")


def test_files_in_the_way_are_never_written_through(tmp_path, start_receiver):
    folder, outside = tmp_path / "rec", tmp_path / "outside"
    folder.mkdir()
    outside.mkdir()
    # A name given on the command line that exists is refused as bad usage.
    taken = tmp_path / "taken.csv"
    taken.write_text("keep\n")
    result = run("--address", LOOPBACK, "--port", "0", "--csv", str(taken))
    assert result.returncode == 2, result.stderr
    assert f"{taken} exists" in result.stderr
    assert taken.read_text() == "keep\n"

    # The page's next name is a link out of the folder: its files take the next number.
    planted_names(folder, outside, 5)
    recv = start_receiver("--web", f"{LOOPBACK}:0", "--record-dir", str(folder))
    answer, state = page(recv, "POST", "/record", "action=start")
    assert answer == 200, state
    Sender(recv).send(200)
    assert wait_until(lambda: page(recv, "GET", "/stats.json")[1]["records"] == 400, 10)
    answer, state = page(recv, "POST", "/record", "action=stop")
    assert answer == 200, state
    csv, gcsv = pathlib.Path(state["csv"]), pathlib.Path(state["gcsv"])
    assert csv.name.endswith("-2.csv") and gcsv.name == csv.name.replace(".csv", ".gcsv"), state
    assert csv.parent == folder and not csv.is_symlink()
    assert len(csv.read_text().splitlines()) == 1 + 400
    assert list(outside.iterdir()) == []
    assert recv.stop() == 0


def taken_port(kind):
    """A socket holding a port of 127.0.0.1, and the port."""
    import socket
    sock = socket.socket(socket.AF_INET, kind)
    sock.bind((LOOPBACK, 0))
    if kind == socket.SOCK_STREAM:
        sock.listen()
    return sock, sock.getsockname()[1]


@pytest.mark.parametrize("taken", ["udp", "web"])
def test_a_receiver_that_cannot_start_leaves_no_file(tmp_path, taken):
    import socket
    holder, port = taken_port(socket.SOCK_STREAM if taken == "web" else socket.SOCK_DGRAM)
    args = {
        "udp": ["--port", str(port)],
        "web": ["--port", "0", "--web", f"{LOOPBACK}:{port}"],
    }[taken]
    folder = tmp_path / "rec"
    folder.mkdir()
    files = ["--csv", str(folder / "run.csv"), "--gcsv", str(folder / "run.gcsv")]
    try:
        result = run("--address", LOOPBACK, *args, *files)
        assert result.returncode == 1 and "listening on" not in result.stderr, result.stderr
        assert list(folder.iterdir()) == []
    finally:
        holder.close()
    # So the same command, once the port is free, is not refused.
    if taken == "udp":
        result = run("--address", LOOPBACK, *args, *files, "--duration", "0.2")
        assert result.returncode == 0, result.stderr
        assert sorted(p.name for p in folder.iterdir()) == ["run.csv", "run.gcsv"]
