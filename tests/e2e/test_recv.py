"""brenmar-recv, the real binary: datagrams from a UDP socket on loopback in,
CSV, gcsv, the live view and the summary out."""
import fcntl
import os
import pty
import signal
import socket
import struct
import termios
import time

import pytest

from harness.processes import read_terminal as read_pty
from harness.receiver import LOOPBACK, Receiver, ReceiverError, run
from harness.records import compact as record, f32, precise


def replayed_run():
    """A short run as the daemon sends it: gyroscope every 1/1024 s, the
    accelerometer every fourth pass in the same datagram; values with many digits."""
    datagrams, gyro, accel = [], [], []
    for i in range(40):
        t = f32(10 + i / 1024)
        g = (f32(i / 131), f32(-i / 131), f32(21 / 131))
        d = record(b"G", t, *g)
        gyro.append((t, *g))
        if i % 4 == 0:
            a = (f32(i * 2 ** -12), f32(0.1), f32(1 - i * 2 ** -12))
            d += record(b"A", t, *a)
            accel.append((t, *a))
        datagrams.append(d)
    return datagrams, gyro, accel


def fmt(*values):
    return ",".join("%.9g" % v for v in values)


def test_replayed_run_is_recorded_line_by_line(start_receiver, tmp_path):
    csv, gcsv = tmp_path / "run.csv", tmp_path / "run.gcsv"
    datagrams, gyro, accel = replayed_run()
    total = len(gyro) + len(accel)
    sent_from = time.time()
    recv = start_receiver("--csv", str(csv), "--gcsv", str(gcsv), "--count", str(total), "--json")
    recv.send(*datagrams)
    assert recv.wait() == 0, recv.stderr
    done_at = time.time()

    # Each float32 time here is exact to far below a microsecond: the best
    # time is the wire time. Lines of one sensor keep their order; a record
    # may wait for the next ones of its sensor until a period is known.
    lines = csv.read_text().splitlines()
    assert lines[0] == "sensor,t,x,y,z,t_wire,seq,source"
    for name, records in (("gyro", gyro), ("accel", accel)):
        assert [line for line in lines[1:] if line.startswith(name + ",")] == [
            "%s,%.6f,%s,%.9g,,%s" % (name, r[0], fmt(*r[1:]), r[0], recv.source)
            for r in records]
    assert len(lines) == 1 + len(gyro) + len(accel)

    # Between two accelerometer records the values are interpolated linearly;
    # after the last one it is held.
    expected_rows = []
    for g in gyro:
        t = g[0]
        before = [a for a in accel if a[0] <= t][-1]
        after = [a for a in accel if a[0] > t]
        if after and before[0] != t:
            frac = (t - before[0]) / (after[0][0] - before[0])
            a = [f32(p + (q - p) * frac) for p, q in zip(before[1:], after[0][1:])]
        else:
            a = before[1:]
        expected_rows.append("%.6f," % t + fmt(*g[1:], *a))
    lines = gcsv.read_text().splitlines()
    # The UNIX time at which the first row's record arrived, by this host's clock.
    key, stamp = lines[4].split(",")
    assert key == "timestamp" and sent_from - 0.001 <= float(stamp) <= done_at + 0.001, lines[4]
    assert lines[:4] + lines[5:] == [
        "GYROFLOW IMU LOG", "version,1.3", "id,brenmar", "orientation,XYZ", "tscale,1",
        "gscale,0.017453292519943295", "ascale,1", "t,gx,gy,gz,ax,ay,az", *expected_rows]

    summary = recv.summary()
    assert summary["records"] == total
    assert summary["datagrams"] == len(datagrams)
    assert summary["malformed"]["total"] == 0
    assert [s["source"] for s in summary["sources"]] == [recv.source]
    (only,) = summary["sources"]
    assert (only["address"], only["port"]) == (LOOPBACK, recv.sock.getsockname()[1])
    assert (only["datagrams"], only["records"]) == (len(datagrams), total)
    # One camera: its figures are the totals.
    assert only["sensors"] == summary["sensors"]
    g, a = summary["sensors"]["gyro"], summary["sensors"]["accel"]
    assert (g["count"], a["count"]) == (len(gyro), len(accel))
    # Timestamps are written as in the CSV: nine digits, read back as single precision.
    assert (f32(g["first_t"]), f32(g["last_t"])) == (gyro[0][0], gyro[-1][0])
    assert (f32(a["first_t"]), f32(a["last_t"])) == (accel[0][0], accel[-1][0])
    assert g["rate_hz"] == pytest.approx(1024, rel=1e-4)
    assert a["rate_hz"] == pytest.approx(256, rel=1e-4)
    assert g["gaps"] == a["gaps"] == 0
    # Compact records cannot tell lost, reordered or duplicated ones.
    assert g["lost"] is g["reordered"] is g["duplicated"] is None
    assert g["worst_correction_s"] < 1e-6


def test_gaps_are_counted_with_the_records_they_miss(start_receiver):
    times = [i / 1024 for i in range(30)] + [(30 + 5 + i) / 1024 for i in range(30)]
    recv = start_receiver("--count", str(len(times)), "--json")
    recv.send(*[record(b"A", f32(t), 0, 0, 1) for t in times])
    assert recv.wait() == 0, recv.stderr
    accel = recv.summary()["sensors"]["accel"]
    assert (accel["gaps"], accel["missing"]) == (1, 5)
    assert accel["median_period_s"] == pytest.approx(1 / 1024)


GYRO = record(b"G", 1.0, 1.0, 2.0, 3.0)
ACCEL = record(b"A", 1.0, 0.0, 0.0, 1.0)


@pytest.mark.parametrize("datagram, fault", [
    (b"", "bad_length"),
    (GYRO[:16], "bad_length"),
    (GYRO + b"\0", "bad_length"),
    (GYRO + ACCEL + GYRO, "bad_length"),
    (b"\x55" * 2000, "bad_length"),
    (b"g" + GYRO[1:], "unknown_type"),
    (GYRO + b"Z" + ACCEL[1:], "unknown_type"),
    (GYRO + GYRO, "duplicate_sensor"),
    (ACCEL + ACCEL, "duplicate_sensor"),
    (ACCEL + GYRO, "wrong_order"),
    (record(b"G", float("nan"), 0, 0, 0), "non_finite"),
    (GYRO + record(b"A", 1.0, float("inf"), 0, 0), "non_finite"),
    (precise(b"G", 0, 1, 0, 0, 0, 0)[:18], "bad_length"),
    (GYRO + precise(b"A", 0, 1, 0, 0, 0, 0), "bad_length"),
    (precise(ord("G"), 0, 1, 0, 0, 0, 0), "unknown_type"),
    (precise(b"G", 0, 1, 0, 0, 0, 0) * 2, "duplicate_sensor"),
    (precise(b"A", 0, 1, 0, 0, 0, 0) + precise(b"G", 0, 1, 0, 0, 0, 0), "wrong_order"),
], ids=lambda p: p if isinstance(p, str) else str(len(p)))
def test_malformed_datagram_is_counted_shown_and_survived(start_receiver, tmp_path, datagram,
                                                          fault):
    csv = tmp_path / "run.csv"
    recv = start_receiver("--count", "2", "--json", "--csv", str(csv))
    recv.send(datagram, GYRO + ACCEL)
    assert recv.wait() == 0, recv.stderr
    summary = recv.summary()
    assert summary["malformed"]["total"] == 1
    assert summary["malformed"][fault] == 1
    assert summary["datagrams"] == 2
    assert summary["records"] == 2
    assert ("malformed datagram: %d bytes from %s: %s" % (len(datagram), recv.source, fault)
            in recv.stderr)
    # Nothing of the malformed datagram is recorded.
    assert csv.read_text().splitlines() == [
        "sensor,t,x,y,z,t_wire,seq,source", "gyro,1.000000,1,2,3,1,," + recv.source,
        "accel,1.000000,0,0,1,1,," + recv.source]


def test_precise_records_give_exact_times_and_every_lost_record(start_receiver, tmp_path):
    csv = tmp_path / "run.csv"
    sec = 2 ** 31 - 10
    seqs = [0, 1, 2, 5, 4, 6, 6, 7]  # 3 lost, 4 late, 6 twice
    datagrams = []
    for k in seqs:
        d = precise(b"G", k, sec, k * 125, 131 * k, 0, 0)
        if k % 2 == 0:
            d += precise(b"A", k // 2, sec, k * 125, 4096, 0, -4096)
        datagrams.append(d)
    total = len(seqs) + sum(1 for k in seqs if k % 2 == 0)
    recv = start_receiver("--count", str(total), "--json", "--csv", str(csv))
    recv.send(*datagrams)
    assert recv.wait() == 0, recv.stderr
    lines = csv.read_text().splitlines()
    assert lines[0] == "sensor,t,x,y,z,t_wire,seq,source"
    gyro = [line.split(",") for line in lines[1:] if line.startswith("gyro,")]
    assert [g[1] for g in gyro] == ["2147483638.%06d" % (k * 125) for k in seqs]
    assert [g[5] for g in gyro] == [""] * len(seqs)
    assert [int(g[6]) for g in gyro] == seqs
    assert [g[2] for g in gyro] == [str(k) for k in seqs]
    g, a = recv.summary()["sensors"]["gyro"], recv.summary()["sensors"]["accel"]
    assert (g["lost"], g["reordered"], g["duplicated"]) == (1, 1, 1)
    assert g["precise"] == len(seqs) and g["compact"] == 0
    assert g["worst_correction_s"] is None
    # The accelerometer's own numbers: 0, 1, 2, 3, then 3 again (a copy).
    assert (a["lost"], a["reordered"], a["duplicated"]) == (0, 0, 1)


def test_count_stops_inside_a_datagram_and_prints_the_text_summary(start_receiver):
    recv = start_receiver("--count", "3")
    recv.send(GYRO + ACCEL, GYRO + ACCEL, b"junk")
    assert recv.wait() == 0, recv.stderr
    lines = recv.stdout.splitlines()
    assert lines[0].startswith("brenmar-recv: 3 records in 2 datagrams over ")
    assert lines[0].endswith(" on 127.0.0.1:%d from %s" % (recv.port, recv.source))
    assert any(line.startswith("gyro   2 records at ") for line in lines), lines
    assert any(line.startswith("accel  1 records at ") for line in lines), lines
    # The datagram after the last counted record is not part of the run.
    assert "malformed 0 (" in recv.stdout


def test_duration_ends_a_run_without_traffic(start_receiver):
    recv = start_receiver("--duration", "0.3", "--json")
    assert recv.wait() == 0, recv.stderr
    summary = recv.summary()
    assert summary["records"] == summary["datagrams"] == 0
    assert summary["elapsed_s"] >= 0.3
    assert summary["sensors"]["gyro"]["first_t"] is None
    assert summary["sources"] == []


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_signal_ends_with_the_summary_of_what_arrived(start_receiver, signum):
    recv = start_receiver("--json")
    recv.send(GYRO + ACCEL, GYRO, ACCEL)
    recv.proc.send_signal(signum)
    assert recv.wait() == 0, recv.stderr
    summary = recv.summary()
    assert summary["sensors"]["gyro"]["count"] == 2
    assert summary["sensors"]["accel"]["count"] == 2


@pytest.mark.parametrize("paused", [False, True], ids=["running", "paused"])
def test_every_datagram_is_received_or_counted_as_dropped(start_receiver, tmp_path, paused):
    """A flood far above 8 kHz, recorded to both files: nothing vanishes silently.
    Paused, the receiver finds a full queue and the stop request together: what
    had arrived before the stop still counts."""
    sent = 50000
    recv = start_receiver("--json", "--csv", str(tmp_path / "f.csv"),
                      "--gcsv", str(tmp_path / "f.gcsv"))
    if paused:
        recv.proc.send_signal(signal.SIGSTOP)
    batch = [record(b"G", f32(i / 8000), 1, 2, 3) + record(b"A", f32(i / 8000), 0, 0, 1)
             for i in range(1000)]
    for _ in range(sent // len(batch)):
        recv.send(*batch)
    recv.proc.send_signal(signal.SIGTERM)
    if paused:
        recv.proc.send_signal(signal.SIGCONT)
    assert recv.wait() == 0, recv.stderr
    summary = recv.summary()
    assert summary["datagrams"] + summary["kernel_drops"] == sent
    assert summary["records"] == 2 * summary["datagrams"]
    assert len((tmp_path / "f.csv").read_text().splitlines()) == 1 + summary["records"]


def test_arrival_times_and_latency_use_the_monotonic_clock(start_receiver, tmp_path):
    csv = tmp_path / "run.csv"
    base = time.monotonic_ns()
    recv = start_receiver("--count", "4", "--json", "--csv", str(csv), "--arrival-times",
                      "--clock-base", str(base))
    recv.send(*[record(b"G", 0.0, 0, 0, 0)] * 4)
    assert recv.wait() == 0, recv.stderr
    after = time.monotonic_ns()
    lines = csv.read_text().splitlines()
    assert lines[0] == "sensor,t,x,y,z,t_wire,seq,source,arrival_ns"
    arrivals = [int(line.rsplit(",", 1)[1]) for line in lines[1:]]
    assert len(arrivals) == 4
    assert arrivals == sorted(arrivals)
    # The kernel's receive time is moved to CLOCK_MONOTONIC; allow 1 ms for that.
    assert base - 1_000_000 <= arrivals[0] and arrivals[-1] <= after
    latency = recv.summary()["sensors"]["gyro"]["latency_s"]
    assert latency["min"] == pytest.approx((arrivals[0] - base) / 1e9, abs=1e-6)
    assert latency["max"] == pytest.approx((arrivals[-1] - base) / 1e9, abs=1e-6)


def read_terminal(fd, proc, timeout=20):
    return read_pty(fd, proc, timeout, interval=0.1).decode(errors="replace")


def test_live_view_on_a_terminal_redraws_one_screen(start_receiver):
    master, slave = pty.openpty()
    try:
        recv = start_receiver("--duration", "1.5", stdout=slave)
        os.close(slave)
        slave = None
        recv.send(*[record(b"G", f32(i / 1024), 1.5, -2.0, 0.25) for i in range(100)])
        recv.send(GYRO + GYRO)
        screen = read_terminal(master, recv.proc)
        assert recv.wait() == 0, recv.stderr
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    frames = screen.split("\x1b[H\x1b[2J")
    assert frames[0] == ""
    views, summary = frames[1:-1], frames[-1]
    assert len(views) >= 2, screen
    # Every refresh draws the same lines from the top: nothing scrolls.
    assert len({view.count("\n") for view in views}) == 1
    last = views[-1].replace("\r", "")
    assert "source          %s" % recv.source in last
    assert "gyro (deg/s)" in last and "accel (g)" in last
    rows = {line[:16].strip(): line[16:].split() for line in last.splitlines()}
    assert rows["records"] == ["100", "0"]
    assert rows["x"] == ["+1.500000", "-"]
    assert rows["t s"] == ["%.6f" % (99 / 1024), "-"]
    assert rows["malformed"][0] == "1"
    assert "34 bytes from %s: duplicate_sensor" % recv.source in last
    assert "brenmar-recv: 100 records in 101 datagrams" in summary


@pytest.mark.parametrize("rows, columns, footer_shown", [(24, 80, "first line"), (50, 200, "all")])
def test_live_view_keeps_its_figures_on_screen_beneath_a_footer(start_receiver, rows, columns,
                                                                 footer_shown):
    """An 80x24 terminal shows every figure and the footer's first line; a
    larger one the whole footer. Nothing scrolls the figures away."""
    footer = "Page http://127.0.0.1:8090/  Commands: cat /tmp/x/help\n" + "\n".join(
        "  line %d " % k + "x" * 120 for k in range(6))
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    try:
        recv = start_receiver("--duration", "1.2", "--footer", footer, stdout=slave)
        os.close(slave)
        slave = None
        recv.send(*[record(b"G", f32(i / 1024), 1.5, -2.0, 0.25) for i in range(10)])
        screen = read_terminal(master, recv.proc)
        assert recv.wait() == 0, recv.stderr
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    last = screen.replace("\r", "").split("\x1b[H\x1b[2J")[-2]
    lines = last.split("\n")
    assert lines[-1] == ""
    used = sum(max(1, -(-len(line) // columns)) for line in lines[:-1])
    assert used < rows, last  # the cursor ends on the screen's last row at most
    assert "gyro (deg/s)" in last and "kernel drops" in last
    assert "Commands: cat /tmp/x/help" in last
    assert ("line 5 xxx" in last) == (footer_shown == "all"), last


@pytest.mark.parametrize("args", [
    ["--port", "70000"], ["--port", "x"], ["--address", "::1"], ["--address", "300.1.1.1"],
    ["--count", "0"], ["--count", "-3"], ["--count", "1x"], ["--duration", "0"],
    ["--duration", "soon"], ["--orientation", "XXY"], ["--clock-base", "x"],
    ["--csv", ""], ["stray"], ["--no-such-option"],
    ["--web", "0", "--camera", "198.18.0.2:8080"], ["--web", "0", "--camera", "ftp://camera/"],
    ["--record-max-bytes", "4095"], ["--record-max-bytes", "1X"], ["--record-min-free", "-1"],
    ["--record-min-free", "20000000T"],
    ["--uuid", "u"], ["--all"], ["--open", "a.blog", "--fetch", "http://camera/logs.cgi"],
    ["--fetch", "http://camera/logs.cgi", "--uuid", "u", "--all"],
    ["--fetch", "http://camera/logs.cgi", "--csv", "a.csv"],
    ["--fetch", "http://camera/logs.cgi", "--out", "/dev/null"],
], ids=" ".join)
def test_bad_usage_exits_2_with_a_message(args):
    result = run(*args)
    assert result.returncode == 2
    assert result.stderr.startswith("brenmar-recv: ")
    assert result.stdout == ""


def test_help_exits_0():
    result = run("--help")
    assert result.returncode == 0
    assert "--gcsv=FILE" in result.stdout and "--count=N" in result.stdout


def test_port_in_use_exits_1():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind((LOOPBACK, 0))
        port = taken.getsockname()[1]
        result = run("--address", LOOPBACK, "--port", str(port))
    assert result.returncode == 1
    assert "cannot listen on 127.0.0.1:%d" % port in result.stderr


def test_unwritable_recording_exits_1(tmp_path):
    result = run("--address", LOOPBACK, "--port", "0",
                 "--gcsv", str(tmp_path / "missing" / "run.gcsv"))
    assert result.returncode == 1
    assert "cannot write" in result.stderr


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_recording_that_fails_to_write_exits_1_after_the_summary(start_receiver):
    recv = start_receiver("--count", "2", "--csv", "/dev/full")
    recv.send(GYRO + ACCEL)
    assert recv.wait() == 1
    assert "writing /dev/full failed: " in recv.stderr
    assert recv.stdout.startswith("brenmar-recv: 2 records in 1 datagrams")


@pytest.mark.parametrize("threads", ["1", "3"])
def test_several_sources_keep_their_own_figures_and_files(start_receiver, tmp_path, threads):
    """Three senders interleaved, two kept (--max-sources 2): per-camera CSV
    files, a plain gcsv name that holds the first camera only and says so."""
    recv = start_receiver("--threads", threads, "--max-sources", "2", "--json", "--duration", "1.5",
                      "--csv", str(tmp_path / "run-{source}.csv"),
                      "--gcsv", str(tmp_path / "run.gcsv"))
    senders = [recv.sock] + [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    for s in senders[1:]:
        s.bind((LOOPBACK, 0))
    names = ["%s:%d" % s.getsockname() for s in senders]
    first, second, third = names
    counts = {first: 30, second: 20, third: 0}
    # The third camera comes when the first two have taken the budget.
    for i in range(30):
        for k, s in enumerate(senders):
            if (i < 30, i < 20, i >= 20)[k]:
                s.sendto(record(b"G", 10 + i / 1024, k, 0, 0), (LOOPBACK, recv.port))
        if i == 19:
            time.sleep(0.2)
    assert recv.wait() == 0, recv.stderr
    summary = recv.summary()
    by_name = {s["source"]: s for s in summary["sources"]}
    assert set(by_name) == {first, second}
    assert summary["refused"] == 10 and summary["more_sources"] is True
    assert summary["threads"] == int(threads)
    for name in (first, second):
        assert by_name[name]["sensors"]["gyro"]["count"] == counts[name]
        assert by_name[name]["sensors"]["gyro"]["gaps"] == 0
        lines = (tmp_path / f"run-{name}.csv").read_text().splitlines()
        assert lines[0] == "sensor,t,x,y,z,t_wire,seq,source"
        assert len(lines) == 1 + counts[name]
        assert all(line.endswith("," + name) for line in lines[1:])
    assert not (tmp_path / f"run-{third}.csv").exists()
    assert summary["sensors"]["gyro"]["count"] == 50
    # The plain gcsv: the first camera whose record came, the other counted.
    gcsv_source = summary["gcsv"]["source"]
    other = second if gcsv_source == first else first
    assert summary["gcsv"]["left_out"] == {other: counts[other]}
    lines = (tmp_path / "run.gcsv").read_text().splitlines()
    rows = lines[lines.index("t,gx,gy,gz,ax,ay,az") + 1:]
    assert len(rows) == counts[gcsv_source]
    assert ("run.gcsv holds %s only; left out: %s (%d records)" % (gcsv_source, other,
                                                                   counts[other])) in recv.stderr
    for s in senders[1:]:
        s.close()


def test_senders_on_consecutive_ports_share_the_threads_out_evenly(camera_host, start_receiver):
    """Twelve senders on consecutive ports of one address, three receive threads:
    every sender on one thread, four senders and their datagrams on each, as the
    summary's per_thread and each source's thread say."""
    each, ports = 50, range(40001, 40013)

    def bind_senders():
        made = []
        for port in ports:
            made.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            made[-1].bind((camera_host.RECEIVER_IP, port))
        return made

    senders = camera_host.on_receiver(bind_senders)
    recv = start_receiver("--threads", "3", "--json", "--count", str(each * len(ports)),
                          host=camera_host)
    for i in range(each):
        for s in senders:
            s.sendto(record(b"G", 10 + i / 1024, 0, 0, 0), (recv.address, recv.port))
    assert recv.wait() == 0, recv.stderr
    for s in senders:
        s.close()
    summary = recv.summary()
    assert "cannot steer" not in recv.stderr
    assert summary["threads"] == 3
    assert summary["per_thread"] == [{"datagrams": 4 * each, "sources": 4}] * 3
    sources = summary["sources"]
    assert sorted(s["port"] for s in sources) == list(ports)  # each once: on one thread
    for t, figures in enumerate(summary["per_thread"]):
        mine = [s for s in sources if s["thread"] == t]
        assert sum(s["datagrams"] for s in mine) == figures["datagrams"]
        assert all(s["datagrams"] == each for s in mine)


def test_a_receiver_that_ends_at_start_is_reported_with_its_message():
    with pytest.raises(ReceiverError, match=r"ended with status 2\nbrenmar-recv: .*--count"):
        Receiver("--count", "0")
