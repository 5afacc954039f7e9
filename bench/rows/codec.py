"""The record codec's cost, from Google Benchmark (bench/bench_codec.cpp), the
camera log reader's speed on hostile entries (bench/log_reader_speed.cpp), and
the receiver's recording formats writing a log read back."""
import json
import pathlib
import subprocess
import tempfile
import time

from benchlib import Figure, RowResult
from harness.camera_logs import ACCEL, GYRO, fixed_log



# ---------------------------------------------------------------- codec

def codec(bench):
    if not bench.bench_codec.exists():
        why = "not built (libbenchmark-dev missing)"
        return RowResult([Figure(1, "encode / decode cost", why, "-", "-")], skipped=why)
    reps = bench.pick(5, 3, 1)
    min_time = bench.pick(0.2, 0.2, 0.01)
    out = subprocess.run([str(bench.bench_codec), "--benchmark_format=json",
                          f"--benchmark_repetitions={reps}", f"--benchmark_min_time={min_time}",
                          "--benchmark_enable_random_interleaving=true"],
                         check=True, capture_output=True, text=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            runs.setdefault(b["run_name"], []).append(b["cpu_time"])
    med = {name: sorted(v)[len(v) // 2] for name, v in runs.items()}
    spread = {name: (min(v), max(v)) for name, v in runs.items()}
    copy = med["BM_CopyRecord"]
    how = (f"Google Benchmark (bench_codec): median CPU time of {reps} interleaved repetitions "
           f"(min-max), 1024 varying samples; beside it in the same run a 17-byte memcpy "
           f"= {copy:.2f} ns")
    figures = []
    for measure, cases in (
            ("encode / decode cost per record, compact (17 bytes)",
             (("BM_EncodeGyro", "encode gyro", 1), ("BM_EncodeAccel", "encode accel", 1),
              ("BM_DecodeRecord", "receiver decode", 1),
              ("BM_ClassifyDatagram", "receiver check + decode of a 34-byte datagram", 2))),
            ("encode / decode cost per record, precise (19 bytes)",
             (("BM_EncodePreciseGyro", "encode gyro", 1),
              ("BM_EncodePreciseAccel", "encode accel", 1),
              ("BM_DecodePreciseRecord", "receiver decode with scaling and exact time", 1),
              ("BM_ClassifyPreciseDatagram", "receiver check + decode of a 38-byte datagram",
               2)))):
        parts = []
        for name, label, per in cases:
            lo, hi = spread[name]
            parts.append(f"{label} {med[name] / per:.1f} ns/record "
                         f"({lo / per:.1f}-{hi / per:.1f}, {med[name] / per / copy:.1f}x copy)")
        figures.append(Figure(1, measure, "; ".join(parts), "-", how))
    return RowResult(figures, {"median_ns": med, "min_max_ns": spread})


# ---------------------------------------------------------------- log reader

def log_reader(bench):
    """The log reader on entries a hostile card can hold: runs of either magic,
    a log whose every block fails its CRC, random bytes; a good log beside them."""
    measure = "camera log reader on hostile entries"
    if not bench.log_reader_speed.exists():
        why = "not built"
        return RowResult([Figure("-", measure, why, "-", "-")], skipped=why)
    small, large, reps = bench.pick(4, 4, 1), bench.pick(64, 16, 4), bench.pick(5, 3, 1)
    out = subprocess.run([str(bench.log_reader_speed), "--mib-small", str(small),
                          "--mib-large", str(large), "--reps", str(reps)],
                         check=True, capture_output=True, text=True).stdout
    runs = [json.loads(line) for line in out.splitlines() if line.strip()]
    if not runs:
        raise RuntimeError("log_reader_speed printed nothing")
    parts = []
    for r in runs:
        if r["seconds"] <= 0:
            raise RuntimeError(f"no time measured for {r['name']}")
        mib = r["bytes"] / 2**20
        parts.append(f"{r['name']} ({mib:.0f} MiB) {r['seconds'] * 1000:.0f} ms "
                     f"({mib / r['seconds']:.0f} MiB/s)")
    return RowResult([Figure(
        "-", measure, "; ".join(parts),
        f"well under 1 s for {small} MiB of either magic repeated and {large} MiB of damage",
        f"bench/log_reader_speed: each entry made in memory, read in 64 KiB pieces as the "
        f"list reads a file; the best of {reps} runs")], {"runs": runs})


# ---------------------------------------------------------------- recording formats

def formats(bench):
    """brenmar-recv --open of one log into each recording format alone: the time per
    record beyond reading the log into no file, and the bytes per record."""
    measure = "recording formats: cost and size per record of a log read back"
    gyro = bench.pick(400_000, 100_000, 20_000)
    records, g, a = [], 0, 0
    for k in range(gyro):
        t = 7_000_000 + k * 1000
        records.append((GYRO, g, t, (k * 37) % 2000 - 1000, (k * 53) % 3000 - 1500, -(k % 700)))
        g += 1
        if k % 4 == 1:
            records.append((ACCEL, a, t + 250, 4096 - k % 300, (k * 7) % 500 - 250,
                            -4096 + k % 90))
            a += 1
    reps = bench.pick(5, 3, 1)
    with tempfile.TemporaryDirectory(prefix="bench-formats-") as scratch:
        folder = pathlib.Path(scratch)
        log = folder / "log.blog"
        log.write_bytes(fixed_log(records))

        def best(args):
            times = []
            for n in range(reps):
                for old in folder.glob("out*"):
                    old.unlink()
                start = time.perf_counter()
                subprocess.run([str(bench.recv), "--open", str(log), *args], check=True,
                               capture_output=True, cwd=folder)
                times.append(time.perf_counter() - start)
            size = sum(p.stat().st_size for p in folder.glob("out*"))
            return min(times), size

        base, _ = best([])
        figures = {}
        for name in ("csv", "gcsv", "mcap"):
            seconds, size = best([f"--{name}", f"out.{name}"])
            figures[name] = {"ns_per_record": (seconds - base) / len(records) * 1e9,
                             "bytes_per_record": size / len(records)}
    parts = [f"{name} {f['ns_per_record']:.0f} ns, {f['bytes_per_record']:.1f} bytes"
             for name, f in figures.items()]
    return RowResult([Figure(
        "-", measure, "; ".join(parts), "-",
        f"brenmar-recv --open of a log of {len(records)} precise records (1 kHz gyroscope, "
        f"250 Hz accelerometer) into one format; the best of {reps} runs less the best of "
        f"reading it into no file, per record; the file's bytes per record")],
        {"records": len(records), "base_s": base, "formats": figures})
