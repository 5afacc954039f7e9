"""Time on a camera whose clock shows a month of uptime, end to end: the daemon
on the simulated camera with CAMSIM_CLOCK_START, brenmar-recv on the other
side reconstructing the time of the float32 (compact) records; and the gcsv
a stabiliser reads, checked with the gcsv reader's own row rule."""
import csv
import json
import signal
import time

import pytest

from harness.clients import Camera, trace_lines
from harness.records import f32

THIRTY_DAYS = 2592000
GYRO_PERIOD = 1 / 8000


def stream(cam, seconds, query):
    assert cam.http.request(query) == (200, b"")
    assert cam.start() == (200, b"")
    time.sleep(seconds)
    assert cam.http.request("cmd=stop") == (200, b"")


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def gcsv_accelerometer_samples(path):
    """Rows a gcsv reader takes as accelerometer samples: after the header, any
    row of seven or more fields, an empty field reading as 0."""
    lines = path.read_text().splitlines()
    data = lines[lines.index("t,gx,gy,gz,ax,ay,az") + 1:]
    return [[float(v) if v else 0.0 for v in line.split(",")[4:7]]
            for line in data if len(line.split(",")) >= 7], len(data)


def test_month_old_clock_gives_strictly_increasing_times_a_period_apart(
        camera_host, system_bus, start_daemon, start_receiver, tmp_path):
    stats_path = tmp_path / "camsim-stats.json"
    cam = Camera(camera_host, system_bus, start_daemon, tmp_path, receiver=False,
                 env={"CAMSIM_CLOCK_START": str(THIRTY_DAYS), "CAMSIM_STATS": str(stats_path)})
    csv_path, gcsv_path = tmp_path / "run.csv", tmp_path / "run.gcsv"
    recv = start_receiver("--json", "--csv", str(csv_path), "--gcsv", str(gcsv_path),
                          host=camera_host)
    try:
        stream(cam, 3.0, "gyro_enabled=1&gyro_rate_div=0&accel_enabled=0")
    finally:
        summary = recv.stop_with_summary(signal.SIGINT)
        cam.close()

    rows = [r for r in read_csv(csv_path) if r["sensor"] == "gyro"]
    assert len(rows) > 8000, len(rows)
    wire = [float(r["t_wire"]) for r in rows]
    # The float32 times step by 0.25 s here: most records share one.
    assert len(set(wire)) < len(wire) / 100
    assert all(r["seq"] == "" for r in rows)
    t = [float(r["t"]) for r in rows]
    assert THIRTY_DAYS <= t[0] < THIRTY_DAYS + 10
    steps = [b - a for a, b in zip(t, t[1:])]
    assert min(steps) > 0
    # A step is one period, or a whole number of them where the camera's FIFO
    # overran (a loaded machine, a sanitizer): exactly the records it dropped.
    periods = [round(step / GYRO_PERIOD) for step in steps]
    bad = [(i, s) for i, (s, k) in enumerate(zip(steps, periods))
           if abs(s - k * GYRO_PERIOD) > 0.03 * GYRO_PERIOD]
    assert bad == [], bad[:10]
    overruns = json.loads(stats_path.read_text())["streams"]["gyro_raw"]["overruns"]
    assert sum(k - 1 for k in periods) == overruns
    # Each best time stays within the float32 step of the time received.
    assert max(abs(a - b) for a, b in zip(t, wire)) <= 0.25

    gyro = summary["sensors"]["gyro"]
    assert gyro["compact"] == len(rows) and gyro["precise"] == 0
    assert gyro["rate_hz"] == pytest.approx(8000, rel=0.01)
    assert gyro["lost"] is None and gyro["reordered"] is None and gyro["duplicated"] is None
    # The receiver joins mid-step: the records held before the floats give the
    # period (2048 at most, fewer than two 0.25 s steps hold here) are placed by
    # the arrival times, and a lost record inside one float32 step shifts the
    # records after it until the next change: a correction may reach the step's
    # width, never past it.
    assert 0 <= gyro["worst_correction_s"] < 0.25
    assert gyro["pauses"] == 0 and (gyro["gaps"] == 0 or overruns > 0)
    accel = summary["sensors"]["accel"]
    assert accel["count"] == 0 and accel["rate_hz"] is None and accel["worst_correction_s"] is None

    # The accelerometer was off: a gcsv reader must find no accelerometer sample.
    samples, data_rows = gcsv_accelerometer_samples(gcsv_path)
    assert data_rows == len(rows)
    assert samples == []


def test_a_stop_and_start_is_a_pause_not_loss(camera_host, system_bus, start_daemon,
                                              start_receiver, tmp_path):
    cam = Camera(camera_host, system_bus, start_daemon, tmp_path, receiver=False,
                 env={"CAMSIM_CLOCK_START": "86400"})
    recv = start_receiver("--json", host=camera_host)
    try:
        query = "gyro_enabled=1&gyro_rate_div=7&accel_enabled=1&accel_rate_div=0"
        stream(cam, 1.0, query)
        time.sleep(1.5)
        stream(cam, 1.0, query)
    finally:
        summary = recv.stop_with_summary(signal.SIGINT)
        cam.close()
    for name in ("gyro", "accel"):
        s = summary["sensors"][name]
        assert s["pauses"] == 1, (name, s)
        assert s["missing"] < 5, (name, s)


def test_two_records_per_float_step_and_a_start_without_the_accelerometer(
        camera_host, system_bus, start_daemon, start_receiver, tmp_path):
    """At 6000 s the float32 step (488 us) holds about two 4 kHz records: no
    false gap, steps of the period. Then a start with the accelerometer off:
    no gcsv row of it holds the last accelerometer value."""
    stats_path = tmp_path / "camsim-stats.json"
    cam = Camera(camera_host, system_bus, start_daemon, tmp_path, receiver=False,
                 env={"CAMSIM_CLOCK_START": "6000", "CAMSIM_STATS": str(stats_path)})
    gcsv_path = tmp_path / "run.gcsv"
    recv = start_receiver("--json", "--gcsv", str(gcsv_path), host=camera_host)
    try:
        stream(cam, 2.0, "gyro_enabled=1&gyro_rate_div=1&accel_enabled=1&accel_rate_div=0")
        time.sleep(1.2)  # a pause, not a gap
        stream(cam, 1.0, "gyro_enabled=1&gyro_rate_div=1&accel_enabled=0")
    finally:
        summary = recv.stop_with_summary(signal.SIGINT)
        cam.close()
    overruns = json.loads(stats_path.read_text())["streams"]["gyro_raw"]["overruns"]
    gyro = summary["sensors"]["gyro"]
    assert gyro["count"] > 10000, gyro
    assert gyro["missing"] <= overruns and (gyro["gaps"] == 0 or overruns > 0), (gyro, overruns)
    assert gyro["median_period_s"] == pytest.approx(1 / 4000, rel=0.01)
    assert gyro["pauses"] == 1 and gyro["backwards"] == 0

    lines = gcsv_path.read_text().splitlines()
    rows = [line.split(",") for line in lines[lines.index("t,gx,gy,gz,ax,ay,az") + 1:]]
    times = [float(r[0]) for r in rows]
    restart = next(i for i in range(1, len(times)) if times[i] - times[i - 1] > 0.5)
    assert restart > 6000 and len(rows) - restart > 2000, (restart, len(rows))
    assert all(len(r) == 7 for r in rows[100:restart - 100])
    assert all(len(r) == 4 for r in rows[restart:]), next(r for r in rows[restart:] if len(r) != 4)


# --- precise records ----------------------------------------------------------------------------

def delivered_times(trace, subscription_name="gyro_raw"):
    """(sec, usec) of every sample the simulator delivered on a stream, in order."""
    lines = trace_lines(trace, reads=True)
    ids = {line["ret"] for line in lines
           if line["req"] == "DC_SUBSCRIBE" and line["name"] == subscription_name}
    return [(line["sec"], line["usec"]) for line in lines
            if line["req"] == "DC_READ" and line.get("ret", -1) >= 0
            and line["subscription_id"] in ids]


def test_precise_records_carry_the_drivers_time_exactly_and_every_sequence_number(
        camera_host, system_bus, start_daemon, start_receiver, tmp_path):
    cam = Camera(camera_host, system_bus, start_daemon, tmp_path, receiver=False,
                 env={"CAMSIM_CLOCK_START": str(THIRTY_DAYS)})
    csv_path = tmp_path / "run.csv"
    recv = start_receiver("--json", "--csv", str(csv_path), host=camera_host)
    try:
        stream(cam, 2.0, "record_format=precise&gyro_enabled=1&gyro_rate_div=0&accel_enabled=0")
    finally:
        summary = recv.stop_with_summary(signal.SIGINT)
        cam.close()

    rows = [r for r in read_csv(csv_path) if r["sensor"] == "gyro"]
    assert len(rows) > 8000, len(rows)
    assert [int(r["seq"]) for r in rows] == list(range(len(rows)))
    assert all(r["t_wire"] == "" for r in rows)
    delivered = delivered_times(cam.trace)
    assert len(delivered) == len(rows)
    assert [r["t"] for r in rows] == [f"{sec}.{usec:06d}" for sec, usec in delivered]
    gyro = summary["sensors"]["gyro"]
    assert gyro["precise"] == len(rows) and gyro["compact"] == 0
    assert (gyro["lost"], gyro["reordered"], gyro["duplicated"]) == (0, 0, 0)


def test_the_format_is_taken_at_each_start(camera_host, system_bus, start_daemon, tmp_path):
    cam = Camera(camera_host, system_bus, start_daemon, tmp_path)
    sensors = "gyro_enabled=1&gyro_rate_div=7&accel_enabled=1&accel_rate_div=3"
    precise, compact = {38, 19}, {34, 17}

    def run(query, while_running=None):
        assert cam.http.request(f"{query}&{sensors}") == (200, b"")
        assert cam.start() == (200, b"")
        if while_running is not None:  # acts at the next start only
            assert cam.http.request(while_running) == (200, b"")
        datagrams = cam.receive(40, timeout=10)
        assert cam.http.request("cmd=stop") == (200, b"")
        cam.drain()
        assert len(datagrams) == 40, query
        return {len(d) for d in datagrams}

    assert run("record_format=precise") <= precise
    assert run("record_format=compact") <= compact
    assert run("record_format=precise", while_running="record_format=compact") <= precise
    assert run("") <= compact  # the change made while running
    assert run("record_format=bogus") <= compact  # names no format: the held one stays
    assert run("record_format=precise") <= precise
    cam.close()


@pytest.mark.parametrize("record_format", ["compact", "precise"])
def test_replay_near_the_end_of_signed_seconds_streams(camera_host, system_bus, start_daemon,
                                                       start_receiver, tmp_path, record_format):
    sec = 2 ** 31 - 10
    replay = tmp_path / "gyro.csv"
    replay.write_text("".join(f"{sec + i // 8},{i % 8 * 125000},{i},0,0\n" for i in range(64)))
    cam = Camera(camera_host, system_bus, start_daemon, tmp_path, receiver=False,
                 env={"CAMSIM_GYRO_REPLAY": str(replay)})
    csv_path = tmp_path / "run.csv"
    recv = start_receiver("--json", "--csv", str(csv_path), host=camera_host)
    try:
        stream(cam, 1.0, f"record_format={record_format}&gyro_enabled=1&accel_enabled=0")
    finally:
        summary = recv.stop_with_summary(signal.SIGINT)
        cam.close()
    rows = read_csv(csv_path)
    assert summary["sensors"]["gyro"]["count"] == 64
    assert [int(round(float(r["x"]) * 131)) for r in rows] == list(range(64))
    if record_format == "precise":
        # Exact to the microsecond, every record numbered.
        assert [r["t"] for r in rows] == [f"{sec + i // 8}.{i % 8 * 125000:06d}"
                                          for i in range(64)]
        assert [int(r["seq"]) for r in rows] == list(range(64))
        return
    # Nine digits name the float32 value (2^31 here) but print it as 2.14748365e+09.
    wire = {f32(float(r["t_wire"])) for r in rows}
    assert wire == {f32(sec)}
    # 2^31 - 10 s is one float32 value, 128 s wide: every best time lies in it.
    t = [float(r["t"]) for r in rows]
    assert all(2 ** 31 - 64 <= v <= 2 ** 31 + 64 for v in t)
    assert t == sorted(t)
