"""A bounded soak: thousands of start/stop cycles, alternating HTTP and D-Bus,
with the settings changed in between and the enable flags also while logging,
while brenmar-recv takes the stream.

Afterwards the daemon holds no more descriptors, threads or memory than a
small bound above where it started, every stop gave the camera its sensor
configuration word back before it unsubscribed, and brenmar-recv found no
malformed datagram. BRENMAR_SOAK_CYCLES and BRENMAR_SOAK_SECONDS bound the
run (whichever comes first).
"""
import json
import os
import signal
import time

from harness.clients import Camera, trace_lines, words_at_unsubscribe
from harness.procfs import process_resources

WARM_UP = 20
WORD = 0x00A50000
OK = (200, b"")
# Rates low enough that the trace of every delivered sample stays small.
RATES = {"CAMSIM_GYRO_HZ": "2000", "CAMSIM_ACCEL_HZ": "500"}

# Bounds on what the daemon may hold after the run beyond what it held after
# the warm-up: GLib keeps a few idle worker threads and caches.
MORE_DESCRIPTORS = 2
MORE_THREADS = 2
MORE_RSS_KIB = 4096

# (how the cycle starts, how it stops); a D-Bus start has no target address
# and is refused, so only the HTTP starts stream.
KINDS = [("http", "dbus"), ("dbus", "http"), ("http", "http"), ("dbus", "dbus")]


def enabled(i):
    """Now and then one sensor off, and now and then both."""
    return (0 if i % 7 == 3 else 1), (0 if i % 11 == 5 else 1)


def settings(i):
    """Between cycles: dividers through all eight values and the enable flags."""
    gyro, accel = enabled(i)
    return (f"gyro_rate_div={i % 8}&accel_rate_div={(i // 8) % 8}&gyro_enabled={gyro}"
            f"&accel_enabled={accel}&wait_interval_seconds={i + 1}")


def settings_while_logging(i):
    """Flags that change under a running sender: the stop must release all the same."""
    gyro, accel = enabled(i + 3)
    return f"gyro_enabled={gyro}&accel_enabled={accel}"


def test_start_stop_soak(camera_host, system_bus, start_daemon, start_receiver, tmp_path,
                         record_testsuite_property):
    cam = Camera(camera_host, system_bus, start_daemon, tmp_path, word=WORD, env=RATES,
                 receiver=False)
    recv = start_receiver("--json", host=camera_host)
    pid = cam.daemon.proc.pid
    starts = {"http": 0, "dbus": 0, "streaming": 0}

    def start(via, streams):
        starts[via] += 1
        starts["streaming"] += streams
        if via == "http":
            assert cam.start() == OK  # the reply of a refused start, too
        else:
            assert cam.dbus.call("Start", "b", True) == (0 if streams else -1,)

    def stop(via):
        if via == "http":
            assert cam.http.request("cmd=stop") == OK
        else:
            assert cam.dbus.call("Stop", "b", False) == (0,)

    most_cycles = int(os.environ.get("BRENMAR_SOAK_CYCLES", "5000"))
    most_seconds = float(os.environ.get("BRENMAR_SOAK_SECONDS", "110"))
    began = time.monotonic()
    cycles = 0
    baseline = None
    try:
        while cycles < most_cycles and time.monotonic() - began < most_seconds:
            if cycles == WARM_UP:
                baseline = process_resources(pid)
            begin, end = KINDS[cycles % len(KINDS)]
            # On a connection of its own that the client closes, as most clients do.
            assert cam.http.request(settings(cycles), close=True) == OK
            streams = begin == "http" and any(enabled(cycles))
            start(begin, streams)
            assert cam.dbus.value("Running") is streams
            # Settings that apply while running.
            assert cam.dbus.call("SetWriteInterval", "i", cycles + 1) == ()
            assert cam.dbus.call("SetStorageRoot", "s", f"/soak/{cycles}") == ()
            if streams:
                time.sleep(0.2 if cycles % 50 == 0 else 0.005)  # let it stream
                if cycles % 3 == 0:
                    assert cam.http.request(settings_while_logging(cycles)) == OK
            stop(end)
            assert cam.dbus.value("Running") is False
            cycles += 1
        elapsed = time.monotonic() - began
        after = process_resources(pid)
        assert [cam.dbus.value(m) for m in ("GetWriteInterval", "GetWaitInterval",
                                            "GetStorageRoot")] == \
            [cycles, cycles, f"/soak/{cycles - 1}"]
    finally:
        recv.stop(timeout=30)
    assert cycles > WARM_UP, "the soak ended before the warm-up"
    assert cam.daemon.proc.poll() is None
    assert cam.daemon.stop(signal.SIGTERM, timeout=30) == 0

    descriptors, threads, rss = after
    record_testsuite_property("soak", json.dumps({"cycles": cycles, "seconds": round(elapsed, 1),
                                        "starts": starts, "baseline": baseline,
                                        "after": after}))
    assert descriptors <= baseline[0] + MORE_DESCRIPTORS, (baseline, after)
    assert threads <= baseline[1] + MORE_THREADS, (baseline, after)
    if "ASAN_OPTIONS" not in os.environ:  # AddressSanitizer keeps freed memory in quarantine
        assert rss <= baseline[2] + MORE_RSS_KIB, (baseline, after)

    # Each HTTP start with a sensor on bound port 5000 again and streamed; each
    # D-Bus start was refused for want of a target, before it subscribed.
    stdout, stderr = cam.daemon.stdout, cam.daemon.stderr
    assert stdout.count("Start sending") == starts["streaming"]
    assert stdout.count("pelvast_log_start: no target address; not starting") == starts["dbus"]
    assert stdout.count("no sensor stream set up") == starts["http"] - starts["streaming"]
    assert "failed to convert ip" not in stderr
    assert "bind failed" not in stderr and "Wait a while" not in stderr
    assert "CRITICAL" not in stderr and "WARNING" not in stderr

    lines = trace_lines(cam.trace)
    subscribed = [line for line in lines if line["req"] == "DC_SUBSCRIBE"]
    released = [line for line in lines if line["req"] == "DC_UNSUBSCRIBE"]
    assert all(line["ret"] > 0 for line in subscribed)
    assert all(line["ret"] == 0 for line in released)
    assert sorted(line["ret"] for line in subscribed) == \
        sorted(line["subscription_id"] for line in released)
    words, final = words_at_unsubscribe(lines, WORD)
    assert len(words) == len(released) and set(words) == {WORD}
    assert final == WORD

    summary = recv.summary()
    record_testsuite_property("receiver", json.dumps({k: summary[k] for k in
                                            ("datagrams", "records", "malformed",
                                             "kernel_drops")}))
    assert summary["datagrams"] > 0, recv.stderr
    assert summary["malformed"]["total"] == 0, summary["malformed"]
    assert [s["source"] for s in summary["sources"]] == [f"{camera_host.CAMERA_IP}:5000"]
    print(f"soak: {cycles} cycles in {elapsed:.1f} s, starts {starts}, "
          f"{summary['datagrams']} datagrams, {summary['records']} records, "
          f"resources {baseline} -> {after}")
