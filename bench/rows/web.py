"""The receiver's live page: how long a sample waits for its frame, and what is lost; the
Foxglove connection: what one client gets at a rate."""
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time

from benchlib import Figure, PageClient, RowResult, Scenario, fmt_ns, web_get
from harness.camera_host import CameraHost
from harness.paths import SOURCE_DIR
from harness.processes import end_process, wait_until
from harness.procfs import proc_cpu_ns


# ---------------------------------------------------------------- live page

WEB_PAGES = 2


def web(bench):
    """The live page with two pages open at 8 kHz + 1 kHz: how long a sample waits from its
    arrival to its frame leaving the receiver, and what is lost on the way."""
    seconds = bench.pick(30.0, 10.0, 2.0)
    env = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "1000"}
    with Scenario(bench, env=env) as sc:
        rx = sc.start_receiver(["--web", f"{CameraHost.RECEIVER_IP}:0"])
        port = rx.web_port
        pages = [PageClient(sc.host, port) for _ in range(WEB_PAGES)]
        try:
            if not wait_until(lambda: all(p.status for p in pages), timeout=10):
                raise RuntimeError("the pages got no status: " + rx.stderr)
            cpu0 = proc_cpu_ns(rx.pid)
            sc.start_streaming("gyro_enabled=1&accel_enabled=1&gyro_rate_div=0&accel_rate_div=0")
            t0 = time.monotonic()
            time.sleep(seconds)
            sc.stop_streaming()
            time.sleep(0.5)  # the last frames go out and are acknowledged
            cpu = (proc_cpu_ns(rx.pid) - cpu0) / (time.monotonic() - t0)
            stats = web_get(sc.host, port, "/stats.json")
        finally:
            for p in pages:
                p.close()
        summary = rx.stop_with_summary()
        camsim = sc.stats()
    waits = stats["web"]["frame_latency"]
    by_id = {p["id"]: p for p in stats["web"]["pages"]}
    delivered = sum(camsim["streams"][s]["delivered"] for s in ("gyro_raw", "accel_raw"))
    received = sum(summary["sensors"][s]["count"] for s in ("gyro", "accel"))
    page_parts = []
    for k, (client, status) in enumerate(zip(pages, sorted(by_id.values(),
                                                           key=lambda p: p["id"]))):
        page_parts.append(f"page {k + 1}: {client.frames} frames, {client.samples} samples, "
                          f"{status['frames_dropped']} frames dropped by the receiver "
                          f"({client.skipped} missing by sequence)"
                          + (f", ended early: {client.error}" if client.error else ""))
    return RowResult([Figure(
        "-", f"live page: sample arrival to its frame leaving, {WEB_PAGES} pages at "
             "8 kHz + 1 kHz",
        f"p50 {fmt_ns(waits['p50_us'] * 1e3)}, p99 {fmt_ns(waits['p99_us'] * 1e3)}, max "
        f"{fmt_ns(waits['max_us'] * 1e3)} (n={waits['count']}, over 1 s {waits['over_1s']}); "
        f"loss: simulator delivered {delivered}, receiver records {received}, lost "
        f"{delivered - received}, kernel drops {summary['kernel_drops']}; "
        + "; ".join(page_parts) + f"; receiver CPU {cpu / 1e7:.1f}% of one core",
        "-",
        f"{seconds:g} s, gyro_rate_div=0 and accel_rate_div=0 on the simulated camera; "
        f"brenmar-recv --web at 198.18.0.1 with {WEB_PAGES} pages, each a WebSocket client of "
        "/stream in Python (bench/benchlib.py PageClient) that acknowledges every frame as it "
        "reads it; wait = the receiver's own figure in /stats.json (web.frame_latency: "
        "CLOCK_MONOTONIC when the frame is handed to the pages - the datagram's kernel "
        "arrival time, per sample, 10 us steps); lost = simulator delivered (CAMSIM_STATS) - "
        "records received; frames dropped = the receiver's per-page count; CPU = schedstat "
        "of brenmar-recv over the run")],
        {"seconds": seconds, "frame_latency": waits, "pages": stats["web"]["pages"],
         "clients": [{"frames": p.frames, "samples": p.samples, "skipped": p.skipped,
                      "error": p.error} for p in pages],
         "delivered": delivered, "received": received, "kernel_drops": summary["kernel_drops"],
         "receiver_cpu_pct": cpu / 1e7})


# ---------------------------------------------------------------- Foxglove

FOXGLOVE_CLIENT = SOURCE_DIR / "tests" / "e2e" / "foxglove_client.js"
NODE_MODULES = SOURCE_DIR / "web" / "node_modules"


def foxglove(bench):
    """--foxglove with one @foxglove/ws-protocol client (Node) subscribed to a camera's imu,
    gyro and accel at a rate: what it got and what was dropped for it, and the receiver's CPU."""
    node = shutil.which("node")
    if node is None or not (NODE_MODULES / "@foxglove" / "ws-protocol").is_dir():
        return RowResult([], skipped="node or web/node_modules (scripts/install-deps) missing")
    seconds = bench.pick(20.0, 8.0, 2.0)
    # (the rates, their dividers, the client: decoding every message, or counting them only)
    cases = [("8 kHz + 1 kHz", "gyro_rate_div=0&accel_rate_div=0", "decoding", []),
             ("8 kHz + 1 kHz", "gyro_rate_div=0&accel_rate_div=0", "counting", ["--count-only"]),
             ("2 kHz + 1 kHz", "gyro_rate_div=2&accel_rate_div=0", "decoding", [])]
    cases = bench.pick(cases, cases, cases[:1])  # smoke: that the row runs
    figures, data = [], {}
    env = {"CAMSIM_GYRO_HZ": "8000", "CAMSIM_ACCEL_HZ": "1000"}
    for label, dividers, mode, client_args in cases:
        with Scenario(bench, env=env) as sc, tempfile.TemporaryDirectory() as folder:
            rx = sc.start_receiver(["--foxglove", f"{CameraHost.RECEIVER_IP}:0"])
            url = re.search(r"Foxglove on (ws://\S+)", rx.stderr).group(1)
            out = pathlib.Path(folder) / "got.json"
            events = pathlib.Path(folder) / "events.jsonl"
            with open(events, "wb") as log:
                client = subprocess.Popen(
                    [*sc.host.receiver_prefix, node, str(FOXGLOVE_CLIENT), "--url", url,
                     "--out", str(out), *client_args], stdin=subprocess.DEVNULL, stdout=log,
                    stderr=subprocess.STDOUT, env={**os.environ, "NODE_PATH": str(NODE_MODULES)})
            try:
                if not wait_until(lambda: b'"serverInfo"' in events.read_bytes(), timeout=20):
                    raise RuntimeError("the client did not connect: " + events.read_text())
                sc.start_streaming(f"gyro_enabled=1&accel_enabled=1&{dividers}")
                if not wait_until(lambda: b'"subscribed"' in events.read_bytes(), timeout=20):
                    raise RuntimeError("the client did not subscribe: " + events.read_text())
                cpu0 = proc_cpu_ns(rx.pid)
                client_cpu0 = proc_cpu_ns(client.pid)
                t0 = time.monotonic()
                time.sleep(seconds)
                sc.stop_streaming()
                stopped = time.monotonic()
                cpu = (proc_cpu_ns(rx.pid) - cpu0) / (stopped - t0)
                client_cpu = (proc_cpu_ns(client.pid) - client_cpu0) / (stopped - t0)
                # What is in flight arrives: the client's count holds still for a second.
                counts = []
                def settled():
                    lines = [json.loads(line) for line in events.read_text().splitlines()
                             if '"count"' in line]
                    counts.append((time.monotonic(), lines[-1]["messages"] if lines else 0))
                    return len(counts) > 10 and counts[-1][1] == counts[-11][1]
                wait_until(settled, timeout=120, interval=0.1)
                drain_s = counts[-11][0] - stopped
                client.send_signal(signal.SIGTERM)
                client.wait(timeout=60)
                written = json.loads(out.read_text())
                got = written["count"] if "count" in written else len(written["messages"])
            finally:
                end_process(client, 5)
            summary = rx.stop_with_summary()
            camsim = sc.stats()
        f = summary["foxglove"]
        delivered = sum(camsim["streams"][s]["delivered"] for s in ("gyro_raw", "accel_raw"))
        received = sum(summary["sensors"][s]["count"] for s in ("gyro", "accel"))
        offered = f["frames_sent"] + f["frames_dropped"]
        figures.append(Figure(
            "-", f"Foxglove: one ws-protocol client (Node, {mode}) on imu, gyro, accel at {label}",
            f"{f['frames_sent'] / seconds:.0f} messages/s sent, {f['frames_dropped']} of "
            f"{offered} dropped ({100.0 * f['frames_dropped'] / max(offered, 1):.1f} %), "
            f"client got {got}; receiver records {received} of {delivered} delivered, kernel "
            f"drops {summary['kernel_drops']}; receiver CPU {cpu / 1e7:.1f}% of one core, "
            f"client {client_cpu / 1e7:.0f}%; the client's last message {drain_s:.1f} s after the "
            "stream's end",
            "-",
            f"{seconds:g} s from the subscription on, the simulated camera at "
            f"{dividers.replace('&', ' and ')}; tests/e2e/foxglove_client.js, decoding every "
            "message with @foxglove/rosmsg2-serialization or (--count-only) counting them; "
            "sent and dropped = the receiver's summary (foxglove); CPU = schedstat of "
            "brenmar-recv and of node until the stream's end; the last message = when the "
            "client's count (printed every 0.1 s) last moved"))
        data[f"{label}, {mode}"] = {"seconds": seconds, "foxglove": f, "client_messages": got,
                       "delivered": delivered, "received": received,
                       "kernel_drops": summary["kernel_drops"], "receiver_cpu_pct": cpu / 1e7,
                       "client_cpu_pct": client_cpu / 1e7, "drain_s": drain_s}
    return RowResult(figures, data)
