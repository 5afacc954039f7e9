"""Bad input over HTTP, D-Bus and the log-level file: each is answered as the
endpoints define it or refused with a clear error, and the daemon keeps running.

One daemon on a simulated camera host serves the HTTP and D-Bus cases; each
case leaves logging stopped and checks what it changed through D-Bus getters
or the simulator's trace.
"""
import json
import os
import pathlib
import re
import signal
import subprocess
import tempfile

import pytest
from gi.repository import GLib

from harness import process_reports
from harness.camera_host import CameraHost
from harness.clients import Camera, DBusError, control_request, trace_lines
from harness.daemon import Daemon
from harness.paths import build_dir
from harness.private_bus import PrivateBus

pytestmark = pytest.mark.memcheck

WORD = 0x00A50000
OK = (200, b"")
NOT_IMPLEMENTED = (501, b"")
DISK_ID_REQUIRED = (400, b"Error: 3002 Disk id is required")
PARAMETER_ERROR = (400, b"Error: 6002 ")
REFUSED_BY_HOST = (400, b"")
FORM = {"Content-Type": "application/x-www-form-urlencoded"}
MB = 1 << 20


@pytest.fixture(scope="module")
def cam():
    """One daemon for the module; its sanitizer reports are checked at the end."""
    before = process_reports.snapshot()
    host = CameraHost()
    bus = PrivateBus().start()
    daemons = []
    with tempfile.TemporaryDirectory(prefix="brenmar-bad-input-") as tmp:
        try:
            def start_daemon(env, prefix):
                daemons.append(Daemon(env=env, prefix=prefix))
                return daemons[-1]
            camera = Camera(host, bus, start_daemon, pathlib.Path(tmp), word=WORD)
            yield camera
            camera.close()
            assert camera.daemon.stop(signal.SIGTERM, timeout=30) == 0
        finally:
            for daemon in daemons:
                daemon.close()
            bus.close()
            host.close()
    faults = process_reports.faults_since(before)
    assert not faults, "\n".join(f"--- {name}\n{text}" for name, text in faults)


@pytest.fixture
def fresh(cam):
    """Logging stopped and the intervals at known values before each case; the
    daemon still serving after it."""
    assert cam.http.request("cmd=stop&write_interval_seconds=10&wait_interval_seconds=300"
                            "&gyro_enabled=1&accel_enabled=1&gyro_rate_div=1"
                            "&accel_rate_div=0") == OK
    mark = len(cam.daemon.stderr)
    yield cam, lambda: cam.daemon.stderr[mark:]
    assert cam.daemon.proc.poll() is None, cam.daemon.stderr[-4000:]
    assert cam.http.request("cmd=stop") == OK
    assert cam.dbus.value("Running") is False


def intervals(cam):
    return cam.dbus.value("GetWriteInterval"), cam.dbus.value("GetWaitInterval")


# --- HTTP ---------------------------------------------------------------------------------------

def get(query):
    return dict(query=query)


def post(body, query=None):
    return dict(query=query, method="POST", body=body, headers=FORM)


PAD = "&pad=" + "x" * 60000  # the host reads request heads of up to 64 KiB

HTTP_CASES = [
    # name, request, reply, (write, wait) intervals afterwards, text logged or None
    ("query near the host's limit", get("cmd=stop" + PAD), OK, (10, 300), "stop logging"),
    # Form bodies of up to 64 KiB are read (a longer one is refused 413,
    # test_hostile_clients.py).
    ("60 kB form body", post("cmd=stop&pad=" + "x" * 60000), OK, (10, 300), "stop logging"),
    # A number too large for 64 bits is clamped: its low 32 bits are all ones.
    ("60 kB number", post("write_interval_seconds=" + "9" * 60000), OK, (-1, 300), None),
    ("5000 parameters", get("&".join(f"p{i}={i}" for i in range(5000))
                            + "&write_interval_seconds=33&cmd=stop"), OK, (33, 300),
     "stop logging"),
    ("%00 drops the pair", get("cmd=st%00op&wait_interval_seconds=4%00"), OK, (10, 300),
     "cmd = (null)"),
    # The address must not be cut short at the NUL and taken.
    ("%00 in the target", get("cmd=start&target_ip=198.18.0.1%00.example"), DISK_ID_REQUIRED,
     (10, 300), "Disk id is required"),
    ("%00 in a name", get("cmd%00=start&target_ip=198.18.0.1"), OK, (10, 300), "cmd = (null)"),
    ("%00 in the path", dict(path="/local/brenmar/control.cgi%00.txt", query="cmd=stop"),
     REFUSED_BY_HOST, (10, 300), None),
    ("bad escape in the query", get("cmd=%zz"), REFUSED_BY_HOST, (10, 300), None),
    ("bad escape in a form pair", post("cmd=%zz&wait_interval_seconds=6"), OK, (10, 6),
     "cmd = (null)"),
    # (bytes that are not UTF-8 are written out in the log)
    ("invalid UTF-8 command", get("cmd=%ff%fe"), NOT_IMPLEMENTED, (10, 300),
     "unknown cmd \\xff\\xfe"),
    ("invalid UTF-8 path", dict(path="/%c3%28/control.cgi", query="cmd=stop"), OK, (10, 300),
     "stop logging"),
    ("repeated command: the first holds", get("cmd=stop&cmd=start&target_ip=198.18.0.1"), OK,
     (10, 300), "stop logging"),
    ("repeated setting: the first holds",
     get("write_interval_seconds=5&write_interval_seconds=x"), OK, (5, 300), None),
    ("query before form body", post("wait_interval_seconds=9", query="wait_interval_seconds=8"),
     OK, (10, 8), None),
]


@pytest.mark.parametrize("name, sent, reply, after, logged", HTTP_CASES,
                         ids=[c[0] for c in HTTP_CASES])
def test_http_request(fresh, name, sent, reply, after, logged):
    cam, output = fresh
    assert cam.http.request(**sent) == reply
    assert intervals(cam) == after
    assert cam.dbus.value("Running") is False
    if logged is not None:
        assert logged in output()


def test_request_head_over_the_host_limit_is_dropped_and_serving_goes_on(fresh):
    # libsoup reads request heads of up to 64 KiB and closes the connection
    # on a longer one without an answer; the endpoint never sees it.
    cam, output = fresh
    head = f"GET /local/brenmar/control.cgi?cmd=start&target_ip=198.18.0.1&pad={'x' * MB}"
    assert cam.http.raw(f"{head} HTTP/1.1\r\nHost: camera\r\n\r\n".encode()) == b""
    assert "query:" not in output()
    assert cam.http.request("cmd=stop") == OK


def test_raw_non_ascii_bytes_in_the_request_line(fresh):
    cam, _ = fresh
    reply = cam.http.raw(b"GET /\xff/control.cgi?cmd=\xff\xc3( HTTP/1.1\r\nHost: camera\r\n"
                         b"Connection: close\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 501 ")


# Numbers that do not parse, or do not fit, in every setting. The write
# interval alone is checked strictly; the others take what g_ascii_strtoll
# reads from the front (0 without digits, clamped to 64 bits), low 32 bits.
TOO_BIG = "99999999999999999999"
INTERVAL_CASES = [
    ("write_interval_seconds", "abc", PARAMETER_ERROR, 10),
    ("write_interval_seconds", "12x", PARAMETER_ERROR, 10),
    ("write_interval_seconds", "0x10", PARAMETER_ERROR, 10),
    ("write_interval_seconds", "1e3", PARAMETER_ERROR, 10),
    ("write_interval_seconds", "", OK, 10),
    ("write_interval_seconds", TOO_BIG, OK, -1),
    ("write_interval_seconds", "-" + TOO_BIG, OK, 0),
    ("write_interval_seconds", "4294967306", OK, 10),
    ("write_interval_seconds", "%20-5", OK, -5),
    ("wait_interval_seconds", "abc", OK, 0),
    ("wait_interval_seconds", "12x", OK, 12),
    ("wait_interval_seconds", TOO_BIG, OK, -1),
    ("wait_interval_seconds", "-2147483649", OK, 2147483647),
]


@pytest.mark.parametrize("name, value, reply, stored", INTERVAL_CASES)
def test_interval_numbers(fresh, name, value, reply, stored):
    cam, _ = fresh
    assert cam.http.request(f"{name}={value}") == reply
    write, wait = intervals(cam)
    assert (write if name.startswith("write") else wait) == stored


# Sensor settings show in what a start sets up: the streams subscribed and
# the dividers written into the configuration word (bits 24-26, 27-29).
SENSOR_CASES = [
    ("gyro_enabled=abc", {"accel_raw"}, None, 0),
    ("gyro_enabled=4294967296", {"accel_raw"}, None, 0),  # low 32 bits: 0
    (f"gyro_enabled={TOO_BIG}", {"gyro_raw", "accel_raw"}, 1, 0),
    ("accel_enabled=%20%2B1x", {"gyro_raw", "accel_raw"}, 1, 0),
    ("accel_enabled=", {"gyro_raw"}, 1, None),
    ("gyro_rate_div=abc", {"gyro_raw", "accel_raw"}, 0, 0),
    (f"gyro_rate_div={TOO_BIG}", {"gyro_raw", "accel_raw"}, 7, 0),
    ("gyro_rate_div=-9", {"gyro_raw", "accel_raw"}, 7, 0),
    ("accel_rate_div=4294967301", {"gyro_raw", "accel_raw"}, 1, 5),
    (f"accel_rate_div=-{TOO_BIG}", {"gyro_raw", "accel_raw"}, 1, 0),
]


@pytest.mark.parametrize("setting, streams, gyro_div, accel_div", SENSOR_CASES)
def test_sensor_setting_numbers(fresh, setting, streams, gyro_div, accel_div):
    cam, _ = fresh
    offset = os.path.getsize(cam.trace) if cam.trace.exists() else 0
    assert cam.http.request(setting) == OK
    assert cam.start() == OK
    assert cam.dbus.value("Running") is True
    assert cam.http.request("cmd=stop") == OK

    lines = trace_lines(cam.trace, offset=offset)
    assert {line["name"] for line in lines if line["req"] == "DC_SUBSCRIBE"} == streams
    words = [line["value"] for line in lines if line["req"] == "CAM_SET_SENSOR_CONFIG"]
    composed, restored = words[:-len(streams)], words[-len(streams):]
    assert restored == [WORD] * len(streams)
    word = composed[-1] if composed else WORD
    if gyro_div is not None:
        assert word & 1 and (word >> 24) & 7 == gyro_div, hex(word)
    if accel_div is not None:
        assert word & 2 and (word >> 27) & 7 == accel_div, hex(word)


# --- D-Bus --------------------------------------------------------------------------------------

INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
PROPERTIES = "org.freedesktop.DBus.Properties"

DBUS_CASES = [
    # method, signature, arguments, keyword arguments, error name
    ("SetWriteInterval", "x", (5,), {}, INVALID_ARGS),
    ("SetWriteInterval", "ii", (5, 6), {}, INVALID_ARGS),
    ("SetWaitInterval", "u", (7,), {}, INVALID_ARGS),
    ("Start", "s", ("true",), {}, INVALID_ARGS),
    ("Stop", "", (), {}, INVALID_ARGS),
    ("SetStorageRoot", "i", (1,), {}, INVALID_ARGS),
    ("Running", "b", (True,), {}, INVALID_ARGS),
    # The bus policy refuses any other interface before the daemon sees it.
    ("Start", "b", (True,), {"interface": "com.orvane.brenmar.Other"}, ACCESS_DENIED),
    ("Start", "b", (True,), {"path": "/com/orvane/brenmar/other"}, UNKNOWN_METHOD),
    ("Get", "ss", ("com.orvane.brenmar", "Running"), {"interface": PROPERTIES}, INVALID_ARGS),
    ("Set", "ssv", ("com.orvane.brenmar", "Running", GLib.Variant("b", True)),
     {"interface": PROPERTIES}, INVALID_ARGS),
]


@pytest.mark.parametrize("method, signature, args, where, error", DBUS_CASES)
def test_dbus_call_is_refused_and_changes_nothing(fresh, method, signature, args, where, error):
    cam, output = fresh
    with pytest.raises(DBusError) as refused:
        cam.dbus.call(method, signature, *args, **where)
    assert refused.value.name == error
    assert intervals(cam) == (10, 300)
    assert cam.dbus.value("Running") is False
    assert not re.search(r"Received|CRITICAL|WARNING", output())


def test_dbus_properties_of_the_interface_are_none(fresh):
    cam, _ = fresh
    assert cam.dbus.call("GetAll", "s", "com.orvane.brenmar", interface=PROPERTIES) == ({},)


@pytest.mark.parametrize("path", ["/" + "d" * MB, "line\nbreak\ttab\x01 ünïcødé ✓"],
                         ids=["1 MB", "control characters and non-ASCII"])
def test_dbus_storage_root_of_any_text_is_kept(fresh, path):
    cam, _ = fresh
    assert cam.dbus.call("SetStorageRoot", "s", path) == ()
    assert cam.dbus.value("GetStorageRoot") == path


# --- the log-level file -------------------------------------------------------------------------

def package_dir():
    options = subprocess.run(["meson", "introspect", "--buildoptions", str(build_dir())],
                             check=True, capture_output=True, text=True).stdout
    return next(o["value"] for o in json.loads(options) if o["name"] == "package_dir")


def with_level_file(content_path, make='cp "$LEVEL_FILE" "$PKG/log_level.txt"'):
    """argv prefix: the daemon in a mount namespace of its own, where a fresh
    tmpfs holds the package directory with the log-level file that make puts there."""
    pkg = package_dir()
    if not pkg.startswith("/usr/local/"):
        pytest.skip(f"package_dir {pkg} is not under /usr/local")
    script = ('set -e; mount -t tmpfs -o mode=0755 tmpfs /usr/local; mkdir -p "$PKG"; '
              f'{make}; exec "$@"')
    return ["unshare", "--mount", "--propagation", "private", "env", f"PKG={pkg}",
            f"LEVEL_FILE={content_path}", "sh", "-c", script, "sh"]


LEVEL_CASES = [
    # name, file content, [ERROR] lines written, [DEBUG] lines written
    # A file that names no level filters as no file does: everything is written.
    ("binary junk only", b"\x00\xff\xfe\n\x01\x02 \x7f\x80junk\n" * 50, True, True),
    ("empty", b"", True, True),
    ("no log key", b"level=vv\n", True, True),
    ("unknown value", b"log=loud\n", True, True),
    ("junk, then log=v", b"\xff\x00\x1b[2J\nlog=v\n", True, False),
    # Read in 255-character pieces: the second piece of this line is a line of its own.
    ("log=all after 255 characters", b"x" * 255 + b"log=all\n", True, True),
    ("100 kB line of v", b"log=" + b"v" * 100000 + b"\n", True, False),
    ("a NUL line is nothing", b"log=all\n\x00log=none\n", True, True),
    ("binary in the key", b"log\xff\x00=none\nlog\xfe=vv\n", True, False),
    # Only an explicit none drops errors.
    ("none", b"log=none\n", False, False),
    ("the shipped file", b"log=vvv\n", True, False),
]


@pytest.mark.parametrize("name, content, errors, debug", LEVEL_CASES,
                         ids=[c[0] for c in LEVEL_CASES])
def test_log_level_file(start_daemon, tmp_path, name, content, errors, debug):
    level_file = tmp_path / "log_level.txt"
    level_file.write_bytes(content)
    run_level_file_case(start_daemon, tmp_path, with_level_file(level_file), errors, debug)


# Only a regular file counts; a FIFO without a writer must not hold start-up.
@pytest.mark.parametrize("make", ['mkfifo "$PKG/log_level.txt"', 'mkdir "$PKG/log_level.txt"'],
                         ids=["FIFO", "directory"])
def test_log_level_path_that_is_no_regular_file_counts_as_none(start_daemon, tmp_path, make):
    run_level_file_case(start_daemon, tmp_path, with_level_file(tmp_path / "unused", make),
                        True, True)


def run_level_file_case(start_daemon, tmp_path, prefix, errors, debug):
    daemon = start_daemon(env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus",
                               "OVHTTP_LISTEN": "127.0.0.1:0"}, prefix=prefix)
    daemon.wait_for("ovhttp: listening on", timeout=30)
    port = int(re.search(r"listening on http://[\d.]+:(\d+)/", daemon.stderr).group(1))
    # The first writes an ERROR line (and DEBUG lines), the second DEBUG lines only.
    for query, status in (("cmd=start", 400), ("cmd=START", 501)):
        assert control_request("127.0.0.1", port, query, timeout=30)[0] == status
    assert daemon.stop(signal.SIGTERM, timeout=30) == 0
    assert ("[ERROR]" in daemon.stderr) is errors, daemon.stderr
    assert ("[DEBUG]" in daemon.stderr) is debug, daemon.stderr
    # Lines without a level are written whatever the file says.
    assert "pelvast_dbus_init: dbus_owner_id" in daemon.stderr
