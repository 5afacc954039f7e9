"""The receiver's live page: how long a sample waits for its frame, and what is lost."""
import time

from benchlib import Figure, PageClient, RowResult, Scenario, fmt_ns, web_get
from harness.camera_host import CameraHost
from harness.processes import wait_until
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
