"""The control paths: control.cgi under load, HTTP cmd=start to the first datagram, and
D-Bus calls through a private bus."""
import shutil
import socket
import time

from benchlib import (
    BOTH_SENSORS, Figure, RowResult, Scenario, fmt_ns, percentile, rsyslog_available, try_call)
from harness.camera_host import CameraHost
from harness.clients import ENDPOINT, HTTP_PORT, MOTION_PORT, control_request
from harness.processes import wait_until


# ---------------------------------------------------------------- control

def wrk(host, url, seconds):
    r = host.run_receiver(["wrk", "-t2", "-c8", f"-d{seconds}s", "--latency", url],
                          capture_output=True, text=True, timeout=seconds + 30)
    out = r.stdout

    def unit(v):
        for suffix, scale in (("us", 1e3), ("ms", 1e6), ("s", 1e9)):
            if v.endswith(suffix):
                return float(v[:-len(suffix)]) * scale
        return float(v)
    rps = float(next(line.split()[1] for line in out.splitlines()
                     if line.startswith("Requests/sec:")))
    dist = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] in ("50%", "90%", "99%"):
            dist[parts[0]] = unit(parts[1])
    return {"rps": rps, "latency": dist}


def control_syslog():
    """Where the control rows' daemon logs: a real rsyslogd where there is one."""
    return "rsyslog" if rsyslog_available() else "quiet"


SYSLOG_HOW = {
    "rsyslog": "the daemon's syslog to a real rsyslogd (Debian's, imuxsock on the /dev/log "
               "of a mount namespace of its own, every line written to a file: "
               "tests/harness/syslog_daemon.py)",
    "quiet": "rsyslogd is not installed: the daemon's syslog falls back to a console that "
             "is /dev/null in its mount namespace",
}


def http_control(bench):
    """control.cgi under load against the HTTP host alone, with the daemon's syslog going
    to a real syslog daemon, and with syslog on the console (benchlib.daemon_syslog)."""
    if not shutil.which("wrk"):
        return RowResult([Figure(7, "HTTP control.cgi without a command", "wrk not installed",
                                 "-", "-")], skipped="wrk not installed")
    seconds = bench.pick(3, 2, 1)
    base = f"http://{CameraHost.CAMERA_IP}:{HTTP_PORT}"
    kind = control_syslog()
    lines = None
    with Scenario(bench, env={"CAMSIM_ACCEL_HZ": "4000"}, syslog=kind) as sc:
        plain = wrk(sc.host, base + ENDPOINT, seconds)
        if sc.syslog is not None:
            lines = sc.syslog_lines()
        # Refused by the HTTP host itself (bad escape) before the endpoint sees it.
        host_only = wrk(sc.host, base + "/local/brenmar/%zz", seconds)
    with Scenario(bench, syslog="console") as as_is:
        console = wrk(as_is.host, base + ENDPOINT, seconds)
    logged = (f"; rsyslogd wrote {lines} lines of the daemon "
              f"({lines / max(1, plain['rps'] * seconds):.1f} a request)" if lines is not None
              else "")
    return RowResult([Figure(
        7, "HTTP control.cgi without a command",
        f"{plain['rps']:.0f} requests/s = {plain['rps'] / host_only['rps']:.2f}x the HTTP "
        f"host alone ({host_only['rps']:.0f}/s); latency p50 {fmt_ns(plain['latency']['50%'])}"
        f", p99 {fmt_ns(plain['latency']['99%'])}{logged}; with syslog falling back to this "
        f"machine's console: {console['rps']:.0f}/s, p50 {fmt_ns(console['latency']['50%'])}",
        "-", f"wrk -t2 -c8 -d{seconds}s --latency from 198.18.0.1, keep-alive; "
        + SYSLOG_HOW[kind] + "; host alone = a request with a bad escape, answered 400 by the "
        "host before the endpoint (same daemon); console = another daemon with no syslog "
        "daemon at all, so that glibc writes each line to /dev/console")],
        {"syslog": kind, "control": plain, "host_only": host_only, "console": console,
         "syslog_lines": lines})


def dbus_control(bench):
    import gi  # here, so that the camera host is made before any GLib thread exists
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    from harness.private_bus import BUS_NAME, INTERFACE, OBJECT_PATH, PrivateBus

    calls = bench.pick(3000, 1000, 100)
    with PrivateBus(build_dir=bench.build) as bus, \
            Scenario(bench, env={"CAMSIM_ACCEL_HZ": "4000"}, bus_env=bus.env):
        conn = Gio.DBusConnection.new_for_address_sync(
            bus.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

        def call(interface, method, reply):
            return conn.call_sync(BUS_NAME, OBJECT_PATH, interface, method, None,
                                  GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 5000, None)

        if not wait_until(lambda: try_call(lambda: call(INTERFACE, "GetWriteInterval", "(i)")),
                          timeout=10):
            raise RuntimeError("the daemon did not answer on the private bus")

        def timed(interface, method, reply):
            times = []
            for _ in range(calls):
                t = time.perf_counter_ns()
                call(interface, method, reply)
                times.append(time.perf_counter_ns() - t)
            times.sort()
            return {"per_s": calls / (sum(times) / 1e9), "p50": percentile(times, 50),
                    "p99": percentile(times, 99)}

        ping = timed("org.freedesktop.DBus.Peer", "Ping", None)
        get = timed(INTERFACE, "GetWriteInterval", "(i)")
        conn.close_sync(None)
    return RowResult([Figure(
        7, "D-Bus GetWriteInterval",
        f"{get['per_s']:.0f} calls/s = {get['per_s'] / ping['per_s']:.2f}x Peer.Ping on the "
        f"same daemon ({ping['per_s']:.0f}/s); p50 {fmt_ns(get['p50'])}, p99 {fmt_ns(get['p99'])}",
        "-", f"{calls} sequential calls each from one Gio client (Python) through a private "
        "dbus-daemon (scripts/private-bus config); Ping is answered by GDBus itself")],
        {"GetWriteInterval": get, "Ping": ping})


def start_to_first(bench):
    cycles = bench.pick(20, 10, 3)

    def start_cycles():
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((CameraHost.RECEIVER_IP, MOTION_PORT))
        sock.settimeout(5)

        def request(query):
            return control_request(CameraHost.CAMERA_IP, HTTP_PORT, query)[0]

        first, replies, plain = [], [], []
        request(BOTH_SENSORS)
        for _ in range(cycles):
            t = time.perf_counter_ns()
            request("")
            plain.append(time.perf_counter_ns() - t)
            t = time.perf_counter_ns()
            request(f"cmd=start&target_ip={CameraHost.RECEIVER_IP}")
            replies.append(time.perf_counter_ns() - t)
            sock.recv(64)
            first.append(time.perf_counter_ns() - t)
            request("cmd=stop")
            sock.settimeout(0.05)
            try:
                while True:
                    sock.recv(64)
            except socket.timeout:
                pass
            sock.settimeout(5)
        sock.close()
        return sorted(first), sorted(replies), sorted(plain)

    kind = control_syslog()
    with Scenario(bench, env={"CAMSIM_ACCEL_HZ": "4000"}, syslog=kind) as sc:
        first, replies, plain = sc.host.on_receiver(start_cycles)
    return RowResult([Figure(
        7, "HTTP cmd=start to the first datagram",
        f"p50 {fmt_ns(percentile(first, 50))}, max {fmt_ns(first[-1])} = "
        f"{percentile(first, 50) / percentile(plain, 50):.1f}x a plain request "
        f"(p50 {fmt_ns(percentile(plain, 50))}); start reply itself p50 "
        f"{fmt_ns(percentile(replies, 50))}",
        "-", f"{cycles} start/stop cycles, one new HTTP connection each, from 198.18.0.1; "
        "synthetic 8 kHz + 4 kHz; first datagram on a UDP socket at 198.18.0.1:5000; "
        + SYSLOG_HOW[kind])],
        {"syslog": kind, "first_ns": first, "reply_ns": replies, "plain_ns": plain})
