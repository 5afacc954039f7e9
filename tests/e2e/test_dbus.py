"""The D-Bus control service of the real daemon, driven by real clients on a private system bus."""
import json
import re
import socket
import subprocess
import urllib.request
import xml.etree.ElementTree as ET

import pytest
from gi.repository import GLib

from harness.camera_host import receive_datagrams
from harness.clients import DBusError, ENDPOINT, MOTION_PORT, gdbus_reply
from harness.private_bus import BUS_NAME, OBJECT_PATH, PrivateBus, primary_group
from harness.processes import wait_until

INTERFACE_TABLE = [
    ("Start", [("start", "b", "in"), ("status", "i", "out")]),
    ("Stop", [("start", "b", "in"), ("status", "i", "out")]),
    ("SetStorageRoot", [("path", "s", "in")]),
    ("GetStorageRoot", [("path", "s", "out")]),
    ("Running", [("running", "b", "out")]),
    ("SetWriteInterval", [("interval", "i", "in")]),
    ("GetWriteInterval", [("interval", "i", "out")]),
    ("SetWaitInterval", [("interval", "i", "in")]),
    ("GetWaitInterval", [("interval", "i", "out")]),
]

INVALID_INTERVAL = ("org.freedesktop.DBus.Error.InvalidArgs", "Valid interval time must be >0 s")
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
DBUS_DAEMON = dict(dest="org.freedesktop.DBus", path="/org/freedesktop/DBus",
                   interface="org.freedesktop.DBus")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Service:
    """The daemon on the bus, and a root client."""

    def __init__(self, bus, daemon, http_port):
        self.bus = bus
        self.daemon = daemon
        self.http_port = http_port

    def call(self, method, *args, **kwargs):
        return gdbus_reply(self.bus.gdbus_call(method, *args, **kwargs))

    def value(self, method):
        (value,) = self.call(method)
        return value

    def http(self, query):
        url = f"http://127.0.0.1:{self.http_port}{ENDPOINT}?{query}"
        with urllib.request.urlopen(url, timeout=10) as response:
            return response.status

    def stdout_lines(self):
        return self.daemon.stdout.splitlines()


def name_owned(bus):
    result = bus.gdbus_call("NameHasOwner", f"'{BUS_NAME}'", **DBUS_DAEMON)
    return result.returncode == 0 and gdbus_reply(result) == (True,)


def start_service(bus, start_daemon):
    port = free_port()
    daemon = start_daemon(env={**bus.env, "OVHTTP_LISTEN": f"127.0.0.1:{port}"})
    # The object is registered before the name is requested, so an owned name
    # means a service that answers.
    assert wait_until(lambda: name_owned(bus) or daemon.proc.poll() is not None, timeout=10), \
        daemon.stderr
    assert daemon.proc.poll() is None, daemon.stderr
    return Service(bus, daemon, port)


@pytest.fixture
def service(system_bus, start_daemon):
    return start_service(system_bus, start_daemon)


def test_defaults_right_after_start_up(service):
    assert [service.value(m) for m in
            ("GetWriteInterval", "GetWaitInterval", "Running", "GetStorageRoot")] == \
        [10, 300, False, ""]
    assert service.stdout_lines() == ["GetWriteInterval"]
    assert re.search(r"pelvast_dbus_init: dbus_owner_id [1-9]\d*", service.daemon.stderr)


@pytest.mark.parametrize("name", ["Write", "Wait"])
def test_interval_refuses_zero_and_below_and_stores_positive(service, name):
    setter, getter = f"Set{name}Interval", f"Get{name}Interval"
    before = service.value(getter)
    for refused in ("0", "-5"):
        with pytest.raises(DBusError) as error:
            service.call(setter, refused)
        assert (error.value.name, error.value.message) == INVALID_INTERVAL
        assert service.value(getter) == before
    assert service.call(setter, "1") == ()
    assert service.value(getter) == 1
    assert service.call(setter, "2147483647") == ()
    assert service.value(getter) == 2147483647
    set_lines = [line for line in service.stdout_lines() if line.startswith(setter)]
    assert set_lines == [f"{setter} Received: {v}" for v in (0, -5, 1, 2147483647)]


def test_storage_root_keeps_the_last_path_and_accepts_empty(service):
    paths = ["/mnt/sd0/brenmar", "/var/spool/brenmar data/ü", ""]
    held = []
    for path in paths:
        assert service.call("SetStorageRoot", GLib.Variant("s", path).print_(False)) == ()
        held.append(service.value("GetStorageRoot"))
    assert held == paths
    assert service.stdout_lines() == [f"Received: {p}" for p in paths]


@pytest.mark.memcheck
def test_start_and_stop_follow_the_run_state(service):
    # No target address over D-Bus: every start is refused before it
    # subscribes, and the logger never reports running.
    steps = [
        ("Start", "false", -1, False),
        ("Stop", "true", 0, False),
        ("Start", "true", -1, False),
        ("Stop", "false", 0, False),
    ]
    seen = []
    for method, argument, _, _ in steps:
        (status,) = service.call(method, argument)
        seen.append((method, argument, status, service.value("Running")))
    assert seen == steps
    assert service.stdout_lines().count("pelvast_log_start: no target address; not starting") == 2
    assert "Start sending" not in service.stdout_lines()
    received = [line for line in service.stdout_lines() if line.startswith("Received: ")]
    assert received == [f"Received: {1 if a == 'true' else 0}" for _, a, _, _ in steps]


@pytest.mark.parametrize("argv, error_name", [
    # gdbus checks arguments against the introspection, so send raw calls.
    (["SetWriteInterval", "string:ten"], "org.freedesktop.DBus.Error.InvalidArgs"),
    (["SetWriteInterval"], "org.freedesktop.DBus.Error.InvalidArgs"),
    (["Start", "int32:1"], "org.freedesktop.DBus.Error.InvalidArgs"),
    (["Reset"], "org.freedesktop.DBus.Error.UnknownMethod"),
])
def test_malformed_calls_are_refused_and_change_nothing(service, argv, error_name):
    method, *args = argv
    result = service.bus.run(["dbus-send", "--system", "--print-reply", f"--dest={BUS_NAME}",
                              OBJECT_PATH, f"{BUS_NAME}.{method}", *args])
    assert result.returncode != 0
    assert f"Error {error_name}:" in result.stderr, result.stderr
    assert [service.value(m) for m in ("GetWriteInterval", "Running")] == [10, False]
    assert not any(line.startswith(("SetWriteInterval", "Received")) for line in
                   service.stdout_lines())


def test_introspection_lists_the_nine_methods_in_order(service):
    result = service.bus.run(["gdbus", "introspect", "--system", "--dest", BUS_NAME,
                              "--object-path", OBJECT_PATH, "--xml"])
    assert result.returncode == 0, result.stderr
    node = ET.fromstring(result.stdout)
    (interface,) = [i for i in node.findall("interface") if i.get("name") == BUS_NAME]
    methods = [(m.get("name"), [(a.get("name"), a.get("type"), a.get("direction"))
                                for a in m.findall("arg")])
               for m in interface.findall("method")]
    assert methods == INTERFACE_TABLE
    assert interface.findall("property") == [] and interface.findall("signal") == []


# --- the bus policy -----------------------------------------------------------------------------

REQUEST_NAME = ("RequestName", f"'{BUS_NAME}'", "uint32 0")
NOBODY_CALLS = [
    (("Start", "true"), {}),
    (("Running",), {}),
    (("Introspect",), {"interface": "org.freedesktop.DBus.Introspectable"}),
    (("Ping",), {"interface": "org.freedesktop.DBus.Peer"}),
]


@pytest.mark.parametrize("args, kwargs", NOBODY_CALLS)
def test_other_users_cannot_call_the_service(service, args, kwargs):
    with pytest.raises(DBusError) as error:
        service.call(*args, user="nobody", **kwargs)
    assert error.value.name == ACCESS_DENIED
    assert service.value("Running") is False
    assert not any(line.startswith("Received") for line in service.stdout_lines())


def test_only_the_service_user_may_own_the_name(service):
    with pytest.raises(DBusError) as error:
        service.call(*REQUEST_NAME, user="nobody", **DBUS_DAEMON)
    assert error.value.name == ACCESS_DENIED
    # Root may: it queues behind the daemon (2 = in queue), which keeps the name.
    assert service.call(*REQUEST_NAME, **DBUS_DAEMON) == (2,)
    assert service.value("GetWaitInterval") == 300


def test_caller_group_members_may_call_but_not_own(start_daemon):
    group = primary_group("nobody")
    with PrivateBus(caller_group=group) as bus:
        service = start_service(bus, start_daemon)
        as_member = dict(user="nobody", group=group)
        assert service.call("SetWaitInterval", "7", **as_member) == ()
        assert service.call("GetWaitInterval", **as_member) == (7,)
        assert service.call("Ping", interface="org.freedesktop.DBus.Peer", **as_member) == ()
        # Only the service's own interface and the standard ones are open.
        with pytest.raises(DBusError) as other_interface:
            service.call("Run", interface="org.example.Other", **as_member)
        assert other_interface.value.name == ACCESS_DENIED
        with pytest.raises(DBusError) as own:
            service.call(*REQUEST_NAME, **as_member, **DBUS_DAEMON)
        assert own.value.name == ACCESS_DENIED
        # Without the group the same user is refused.
        with pytest.raises(DBusError) as stranger:
            service.call("GetWaitInterval", user="nobody", group="root")
        assert stranger.value.name == ACCESS_DENIED


def build_option(name):
    build_dir = PrivateBus().build_dir
    options = json.loads(subprocess.run(["meson", "introspect", "--buildoptions", str(build_dir)],
                                        check=True, capture_output=True, text=True).stdout)
    (value,) = [o["value"] for o in options if o["name"] == name]
    return value


def test_shipped_policy_file_gives_the_name_to_the_service_user_only():
    service_user = build_option("service_user")
    shipped = PrivateBus().build_dir / "data" / "com.orvane.brenmar.conf"
    with PrivateBus(policy_file=shipped) as bus:
        as_root = bus.gdbus_call(*REQUEST_NAME, **DBUS_DAEMON)
        if service_user == "root":
            assert gdbus_reply(as_root) == (1,)
        else:
            assert ACCESS_DENIED in as_root.stderr
        with pytest.raises(DBusError) as error:
            gdbus_reply(bus.gdbus_call(*REQUEST_NAME, user="nobody", **DBUS_DAEMON))
        assert error.value.name == ACCESS_DENIED


# --- without a bus ------------------------------------------------------------------------------

def http_served(port):
    url = f"http://127.0.0.1:{port}{ENDPOINT}?wait_interval_seconds=5"
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            return response.status == 200
    except OSError:
        return False


def test_no_reachable_bus_leaves_http_working_and_logs_nothing(start_daemon, tmp_path):
    port = free_port()
    daemon = start_daemon(env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus",
                               "OVHTTP_LISTEN": f"127.0.0.1:{port}"})
    assert wait_until(lambda: http_served(port), timeout=10), daemon.stderr
    assert daemon.proc.poll() is None
    assert daemon.stop() == 0
    problems = [line for line in daemon.stderr.splitlines()
                if re.search(r"bus|GLib|WARNING|CRITICAL", line, re.I)
                and "dbus_owner_id" not in line]
    assert problems == []


def test_bus_going_away_leaves_the_daemon_serving_http(start_daemon):
    bus = PrivateBus().start()
    try:
        service = start_service(bus, start_daemon)
    finally:
        bus.close()
    # GIO ends a process whose system bus connection closes, unless told not
    # to; the daemon must go on with HTTP.
    assert not wait_until(lambda: service.daemon.proc.poll() is not None, timeout=2)
    assert http_served(service.http_port), service.daemon.stderr
    assert service.daemon.stop() == 0


def test_http_and_dbus_share_one_logger_state(service):
    assert service.http("wait_interval_seconds=42&write_interval_seconds=0") == 200
    # HTTP stores any interval; D-Bus reads back what it stored.
    assert [service.value("GetWaitInterval"), service.value("GetWriteInterval")] == [42, 0]
    assert service.call("SetWaitInterval", "9") == ()
    assert service.value("GetWaitInterval") == 9


# --- with a streaming sender --------------------------------------------------------------------


@pytest.mark.memcheck
def test_dbus_start_while_http_streams_is_refused_and_stop_ends_it(system_bus, camera_host,
                                                                   start_daemon):
    port = free_port()
    listen = f"{camera_host.CAMERA_IP}:{port}"
    daemon = start_daemon(env={**system_bus.env, "OVHTTP_LISTEN": listen},
                          prefix=camera_host.camera_prefix)
    service = Service(system_bus, daemon, port)
    assert wait_until(lambda: name_owned(system_bus) or daemon.proc.poll() is not None,
                      timeout=10), daemon.stderr
    receiver = camera_host.receiver_socket(port=MOTION_PORT)

    url = (f"http://{camera_host.CAMERA_IP}:{port}{ENDPOINT}"
           f"?cmd=start&target_ip={camera_host.RECEIVER_IP}")
    status = camera_host.on_receiver(
        lambda: urllib.request.urlopen(url, timeout=10).status)
    assert status == 200
    assert len(receive_datagrams(receiver, 20)) == 20, daemon.stderr
    assert service.value("Running") is True

    assert service.call("Start", "true") == (-1,)
    assert service.value("Running") is True
    assert "pelvast_log_start: already running" in service.stdout_lines()
    assert len(receive_datagrams(receiver, 20)) == 20, "the refused start disturbed the sender"

    assert service.call("Stop", "true") == (0,)
    assert service.value("Running") is False
    # What was sent before the join may still be queued; after that, silence.
    assert wait_until(lambda: receive_datagrams(receiver, 1, timeout=1.0) == [], timeout=10,
                      interval=0)
    receiver.close()
