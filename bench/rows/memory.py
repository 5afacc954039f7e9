"""The heap that hostile sources can make the receiver hold (bench/recv_memory.cpp)."""
import json
import subprocess

from benchlib import Figure, RowResult


def recv_memory(bench):
    """Each source its sequence windows and, for both sensors, as many compact
    records as wait at most for their time."""
    if not bench.recv_memory.exists():
        why = "not built"
        return RowResult([Figure("-", "receiver memory held for hostile sources", why, "-", "-")],
                         skipped=why)
    sources, per_sensor = bench.pick(1024, 256, 16), 4096
    out = json.loads(subprocess.run([str(bench.recv_memory), str(sources), str(per_sensor)],
                                    check=True, capture_output=True, text=True).stdout)
    per_source = out["per_source_bytes"]
    return RowResult([Figure(
        "-", "receiver memory held for hostile sources",
        f"{per_source / 1024:.0f} KiB per source ({out['most_held']} records held per sensor); "
        f"{per_source * 1024 / 2**20:.0f} MiB at the default 1024 sources",
        "well under 256 MiB at 1024 sources",
        f"bench/recv_memory: {sources} sources in one receive state, each one precise record "
        f"per sensor, then {per_sensor} compact datagrams (both sensors) whose float time "
        f"changes once and never again; glibc mallinfo2 in-use heap before and after")], out)
