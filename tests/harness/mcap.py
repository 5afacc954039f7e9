"""MCAP files read by the ecosystem's readers (tests/e2e/mcap_check.mjs on
node: @mcap/core's indexed and streamed readers with CRCs,
@foxglove/rosmsg2-serialization for the messages), and checked against the
CSV and gcsv of the same run:

    [result] = read(path)
    assert_whole(result)
    assert_matches_csv(result, csv_path, gcsv_path)

A message is a list: log_time, publish_time (ns, as text), sequence, stamp
sec, nanosec, frame_id, then x, y, z (Vector3Stamped), or angular x, y, z,
linear x, y, z, orientation_covariance[0], linear_acceleration_covariance[0],
angular_velocity_covariance[0], the orientation (Imu).
"""
import csv
import json
import math
import re
import struct
import subprocess

from harness.paths import SOURCE_DIR

CHECKER = SOURCE_DIR / "tests" / "e2e" / "mcap_check.mjs"
RAD_PER_DEG = math.pi / 180
G = 9.80665


def read(*paths):
    run = subprocess.run(["node", str(CHECKER), *map(str, paths)], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return [json.loads(line) for line in run.stdout.splitlines()]


def camera_name(source):
    return "cam" + "".join("_" + part for part in re.findall(r"[A-Za-z0-9]+", source))


def topic(source, what):
    return f"/brenmar/{camera_name(source)}/{what}"


def assert_whole(result):
    """Read whole by both readers, CRCs, indexes and statistics agreeing."""
    assert "indexed_error" not in result, result.get("indexed_error")
    ix, st = result["indexed"], result["streamed"]
    assert st["error"] is None and st["done"] and st["footer"], st["error"]
    assert ix["profile"] == "ros2"
    assert ix["summary_crc_ok"] and ix["data_crc_ok"]
    assert ix["summary_offsets"] == [3, 4, 8, 11]  # schemas, channels, chunk indexes, statistics
    assert ix["compression"] in (["zstd"], [])
    assert {s["name"] for s in ix["schemas"]} == {"sensor_msgs/msg/Imu",
                                                  "geometry_msgs/msg/Vector3Stamped"}
    assert all(s["encoding"] == "ros2msg" for s in ix["schemas"])
    assert all(c["encoding"] == "cdr" for c in ix["channels"])
    stats = ix["statistics"]
    counts = {c["topic"]: len(ix["messages"].get(c["topic"], [])) for c in ix["channels"]}
    assert stats["messages"] == sum(counts.values())
    assert stats["per_channel"] == {str(c["id"]): counts[c["topic"]] for c in ix["channels"]}
    assert stats["chunks"] == ix["chunks"]
    # The index and the stream give the same messages.
    assert sorted(ix["messages"]) == sorted(st["messages"])
    for name, messages in st["messages"].items():
        assert sorted(map(json.dumps, messages)) == sorted(map(json.dumps, ix["messages"][name]))


def csv_records(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def gcsv_rows(path):
    lines = open(path).read().splitlines()
    start = lines.index("t,gx,gy,gz,ax,ay,az") + 1
    return [line.split(",") for line in lines[start:]]


def f32(text):
    """The single-precision value a CSV or gcsv field (%.9g) was printed from."""
    return struct.unpack("<f", struct.pack("<f", float(text)))[0]


def stamp(message):
    return message[3] + message[4] / 1e9


def close(a, b, rel=1e-9):
    return math.isclose(a, b, rel_tol=rel, abs_tol=1e-12)


def assert_matches_csv(result, csv_path, gcsv_path=None, frame_id="brenmar_imu", messages=None):
    """Every CSV record once, in its order, on its camera's topic, in SI units;
    the Imu messages the gcsv's rows. messages: the streamed ones unless given."""
    messages = result["streamed"]["messages"] if messages is None else messages
    records = csv_records(csv_path)
    sources = sorted({r["source"] for r in records})
    assert sorted(messages) == sorted(topic(s, w) for s in sources for w in ("imu", "gyro", "accel"))
    for source in sources:
        for sensor, factor in (("gyro", RAD_PER_DEG), ("accel", G)):
            want = [r for r in records if r["source"] == source and r["sensor"] == sensor]
            got = messages[topic(source, sensor)]
            assert len(got) == len(want), (source, sensor)
            assert [m[2] for m in got] == list(range(len(got)))  # sequence per channel
            for m, r in zip(got, want):
                assert m[5] == frame_id
                assert abs(stamp(m) - float(r["t"])) <= 1e-6 + 1e-9, (m, r)
                assert all(close(m[6 + i], f32(r[a]) * factor) for i, a in enumerate("xyz")), (m, r)
                assert m[0] == m[1]
        imu = messages[topic(source, "imu")]
        gyro = messages[topic(source, "gyro")]
        assert len(imu) == len(gyro)
        for i, g in zip(imu, gyro):
            assert (i[3], i[4], i[6:9]) == (g[3], g[4], g[6:9])
            assert i[12] == -1 and i[14] == 0 and i[15] == [0, 0, 0, 1]
            assert i[0] == g[0]  # the gyroscope record's arrival
        if gcsv_path is not None:
            rows = gcsv_rows(gcsv_path)
            assert len(rows) == len(imu)
            for i, row in zip(imu, rows):
                assert abs(stamp(i) - float(row[0])) <= 1e-6 + 1e-9
                if len(row) == 4:
                    assert i[9:12] == [0, 0, 0] and i[13] == -1, (i, row)
                else:
                    assert i[13] == 0
                    assert all(close(i[9 + k], f32(row[4 + k]) * G) for k in range(3)), (i, row)
