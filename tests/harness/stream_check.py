"""Reads a camera's records back from a JetStream stream (brenmar-recv
--from-nats) and holds them to what the simulated camera delivered.

    back = read_back(host, cluster.url(0), "198.18.0.2:5000", folder, stream="S1",
                     subject="s1")
    assert_exact(back, camsim.delivered_stamps(trace))

Exact means, per sensor: every record the camera delivered, each once, in
sequence order with no gap, and each with the driver's own time (the CSV's
t, SEC.USEC, as the simulator stamped it). The reader drops a second copy of
a record and counts it (its summary's nats.duplicates): a stream that holds
one is not exact either.
"""
import csv
import json
import os

from harness.daemon import fatal_criticals
from harness.paths import recv_binary


class ReadBack:
    """A --from-nats run: its summary and, per sensor, (seq, t) in the order read."""

    def __init__(self, summary, rows):
        self.summary = summary
        self.rows = rows

    def seqs(self, sensor):
        return [seq for seq, _ in self.rows[sensor]]


def read_back(host, url, source, folder, stream=None, subject=None, args=(), timeout=120):
    """--from-nats URL --source SOURCE into FOLDER/back.csv (new each time), in the
    receiver's namespace of host; raises with its stderr unless it ends with 0.
    stream and subject: --nats-stream and --nats-subject, when not the defaults."""
    path = folder / "back.csv"
    path.unlink(missing_ok=True)
    argv = [str(recv_binary()), "--from-nats", url, "--source", source, "--json",
            "--csv", str(path), *(["--nats-stream", stream] if stream else []),
            *(["--nats-subject", subject] if subject else []), *args]
    env = {**os.environ, "G_DEBUG": fatal_criticals(os.environ.get("G_DEBUG"))}
    result = host.run_receiver(argv, capture_output=True, text=True, timeout=timeout, env=env)
    if result.returncode != 0:
        raise AssertionError(f"--from-nats ended with {result.returncode}: {result.stderr}")
    rows = {"gyro": [], "accel": []}
    with open(path, newline="") as f:
        for r in csv.DictReader(f):
            rows[r["sensor"]].append((int(r["seq"]), r["t"]))
    path.unlink()
    return ReadBack(json.loads(result.stdout), rows)


def _runs(values):
    """Sorted numbers as "a-b" ranges, the first few."""
    out, start, prev = [], None, None
    for v in sorted(values):
        if start is None:
            start = prev = v
        elif v == prev + 1:
            prev = v
        else:
            out.append(f"{start}-{prev}" if prev != start else str(start))
            start = prev = v
    if start is not None:
        out.append(f"{start}-{prev}" if prev != start else str(start))
    return ", ".join(out[:8]) + (f" and {len(out) - 8} more runs" if len(out) > 8 else "")


def faults(back, stamps, expected=None):
    """What keeps the read-back from being exact: a list of texts, empty when it is.

    stamps: per sensor the delivered SEC.USEC in seq order (harness.camsim);
    expected: per sensor the seqs that should be there (default: all of them).
    """
    found = []
    copies = back.summary["nats"]["duplicates"]
    if copies:
        found.append(f"the stream holds {copies} records more than once (the reader dropped them)")
    for sensor, want_stamps in stamps.items():
        got = back.rows.get(sensor, [])
        want = set(range(len(want_stamps))) if expected is None else set(expected[sensor])
        seqs = [seq for seq, _ in got]
        seen, twice = set(), set()
        for seq in seqs:
            (twice if seq in seen else seen).add(seq)
        if twice:
            found.append(f"{sensor}: {len(twice)} seqs read more than once: {_runs(twice)}")
        backwards = sum(1 for a, b in zip(seqs, seqs[1:]) if b <= a)
        if backwards:
            found.append(f"{sensor}: {backwards} records out of sequence order")
        if seen - want:
            found.append(f"{sensor}: {len(seen - want)} seqs the camera never delivered: "
                         f"{_runs(seen - want)}")
        if want - seen:
            found.append(f"{sensor}: {len(want - seen)} of {len(want)} delivered records "
                         f"missing: {_runs(want - seen)}")
        wrong = [(seq, t) for seq, t in got if seq < len(want_stamps) and t != want_stamps[seq]]
        if wrong:
            seq, t = wrong[0]
            found.append(f"{sensor}: {len(wrong)} records with a time not the driver's "
                         f"(seq {seq}: {t}, delivered {want_stamps[seq]})")
    return found


def assert_exact(back, stamps, expected=None):
    problems = faults(back, stamps, expected)
    assert not problems, "\n".join(problems)

