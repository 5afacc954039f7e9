"""What the simulated camera handed the daemon: its counters (CAMSIM_STATS) and,
from its trace (CAMSIM_TRACE), the stamp of every sample it delivered.

    delivered(stats_path)        {"gyro": 80123, "accel": 40061}
    delivered_stamps(trace_path) {"gyro": ["0.000125", ...], "accel": [...]}, in order

Sample i of a stream is the daemon's record with sequence number i (one
subscription a stream, from the daemon's start), and its stamp is the
driver's SEC.USEC as a precise record carries it.
"""
import json
import re

STREAMS = {"gyro": "gyro_raw", "accel": "accel_raw"}

_READ = re.compile(rb'"subscription_id":(\d+),"sec":(\d+),"usec":(\d+)')


def delivered(stats_path):
    """Samples each stream's reads returned (written at each unsubscribe and at exit)."""
    streams = json.loads(open(stats_path, encoding="utf-8").read())["streams"]
    return {sensor: streams[name]["delivered"] for sensor, name in STREAMS.items()}


def delivered_stamps(trace_path):
    """Every delivered sample's SEC.USEC (six decimals), per sensor, in delivery order."""
    names = {name: sensor for sensor, name in STREAMS.items()}
    ids, stamps = {}, {sensor: [] for sensor in STREAMS}
    with open(trace_path, "rb") as trace:
        for line in trace:
            if b'"req":"DC_READ"' in line:
                found = _READ.search(line)
                if found and b'"ret":6' in line:
                    sensor = ids.get(int(found.group(1)))
                    if sensor:
                        stamps[sensor].append(
                            f"{int(found.group(2))}.{int(found.group(3)):06d}")
            elif b'"req":"DC_SUBSCRIBE"' in line:
                entry = json.loads(line)
                if entry.get("ret", -1) >= 0 and entry.get("name") in names:
                    ids[entry["ret"]] = names[entry["name"]]
    return stamps
