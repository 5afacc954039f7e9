"""Clients for the daemon on a camera host that keep up with long runs.

HTTP goes out from one worker thread that lives inside a network namespace,
over one kept-alive connection, or as one request on a connection of its own;
D-Bus goes over GIO to the private bus. The simulator's trace is read here too.
"""
import http.client
import json
import re
import socket

from gi.repository import Gio, GLib

from harness.camera_host import receive_datagrams
from harness.namespaces import NamespaceThread
from harness.private_bus import BUS_NAME, INTERFACE, OBJECT_PATH
from harness.processes import wait_until

ENDPOINT = "/local/brenmar/control.cgi"
HTTP_PORT = 8080  # inside the camera namespace: no other run can hold it
MOTION_PORT = 5000  # where the daemon sends from and the receiver listens
DBUS_DAEMON = dict(dest="org.freedesktop.DBus", path="/org/freedesktop/DBus",
                   interface="org.freedesktop.DBus")


def http_exchange(host, port, target, method="GET", body=None, headers=None, timeout=10):
    """One request on a connection of its own: (status, reply headers, body)."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.headers, reply.read()
    finally:
        conn.close()


def control_request(host, port, query, timeout=10):
    """GET control.cgi?query on a connection of its own: (status, body)."""
    status, _, body = http_exchange(host, port, f"{ENDPOINT}?{query}", timeout=timeout)
    return status, body


class HttpControl:
    """control.cgi requests from inside a namespace; (status, body) each."""

    def __init__(self, namespace, host, port):
        self._thread = NamespaceThread(namespace)
        self._host, self._port = host, port
        self._conn = None

    def _request(self, method, target, body, headers, close):
        for attempt in (1, 2):
            if self._conn is None:
                self._conn = http.client.HTTPConnection(self._host, self._port, timeout=30)
            try:
                self._conn.request(method, target, body=body, headers=headers or {})
                reply = self._conn.getresponse()
                answer = reply.status, reply.read()
                if close:
                    self._conn.close()
                    self._conn = None
                return answer
            except (http.client.HTTPException, ConnectionError):
                # The server may close a kept-alive connection; one fresh try.
                self._conn.close()
                self._conn = None
                if attempt == 2:
                    raise

    def request(self, query=None, method="GET", body=None, headers=None, path=ENDPOINT,
                close=False):
        """close: the client closes the connection after the reply."""
        target = path if query is None else f"{path}?{query}"
        return self._thread.run(self._request, method, target, body, headers, close)

    def _raw(self, data):
        reply = b""
        with socket.create_connection((self._host, self._port), timeout=30) as sock:
            try:
                sock.sendall(data)
                while chunk := sock.recv(65536):
                    reply += chunk
            except (ConnectionResetError, BrokenPipeError):
                pass  # closed by the server before it read everything
        return reply

    def raw(self, data):
        """Sends data as it is on a fresh connection; the reply's bytes until the server closes."""
        return self._thread.run(self._raw, data)

    def close(self):
        if self._conn is not None:
            self._thread.run(self._conn.close)
        self._thread.close()


class DBusError(Exception):
    def __init__(self, name, message):
        super().__init__(f"{name}: {message}")
        self.name = name
        self.message = message


def gdbus_reply(result):
    """The values of a gdbus call's reply (a finished subprocess) as a tuple; a D-Bus error
    reply raises DBusError."""
    from gi.repository import GLib  # only the D-Bus tests need GI
    if result.returncode != 0:
        match = re.search(r"GDBus\.Error:([\w.]+): (.*)", result.stderr)
        assert match, f"not a D-Bus error reply: {result.stderr!r}"
        raise DBusError(match.group(1), match.group(2).strip())
    return GLib.Variant.parse(None, result.stdout.strip(), None, None).unpack()


class DBusControl:
    """Method calls on the service over one GIO connection to the private bus."""

    def __init__(self, address):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self._conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    def call(self, method, signature=None, *args, interface=INTERFACE, path=OBJECT_PATH,
             dest=BUS_NAME):
        """The reply's values as a tuple; DBusError for an error reply."""
        params = GLib.Variant(f"({signature})", args) if signature is not None else None
        try:
            reply = self._conn.call_sync(dest, path, interface, method, params, None,
                                         Gio.DBusCallFlags.NONE, 30000, None)
        except GLib.Error as error:
            name = Gio.DBusError.get_remote_error(error) or str(error.domain)
            message = error.message
            Gio.DBusError.strip_remote_error(error)
            raise DBusError(name, error.message or message) from None
        return reply.unpack()

    def value(self, method):
        (value,) = self.call(method)
        return value

    def close(self):
        self._conn.close_sync(None)


def trace_lines(path, reads=False, offset=0):
    """The simulator's trace from byte offset on as dicts; DC_READ lines only when reads is true."""
    lines = []
    with open(path, encoding="utf-8") as trace:
        trace.seek(offset)
        for line in trace:
            if not reads and '"req":"DC_READ"' in line:
                continue
            lines.append(json.loads(line))
    return lines


def words_at_unsubscribe(lines, initial):
    """The configuration word the camera held at each DC_UNSUBSCRIBE, and at the end."""
    word, seen = initial, []
    for line in lines:
        if line["req"] == "CAM_SET_SENSOR_CONFIG" and line["ret"] == 0:
            word = line["value"]
        elif line["req"] == "DC_UNSUBSCRIBE":
            seen.append(word)
    return seen, word


class Camera:
    """The daemon in the camera namespace, its clients and a receiver socket."""

    def __init__(self, host, bus, start_daemon, tmp_path, faults="", word=0x00A50000, env=None,
                 prefix=(), receiver=True):
        self.host = host
        self.trace = tmp_path / "trace.jsonl"
        env = {**bus.env, "OVHTTP_LISTEN": f"0.0.0.0:{HTTP_PORT}", "CAMSIM_FAIL": faults,
               "CAMSIM_STORAGE_ROOT": str(host.storage_root),
               "CAMSIM_TRACE": str(self.trace), "CAMSIM_CONFIG_WORD": hex(word), **(env or {})}
        self.daemon = start_daemon(env=env, prefix=[*host.camera_prefix, *prefix])
        self.daemon.wait_for("ovhttp: listening on", timeout=30)
        self.http = HttpControl(host.camera_ns, "127.0.0.1", HTTP_PORT)
        self.dbus = DBusControl(bus.address)
        assert wait_until(lambda: self.dbus.call("NameHasOwner", "s", "com.orvane.brenmar",
                                                 **DBUS_DAEMON) == (True,), timeout=30), \
            self.daemon.stderr
        self.receiver = host.receiver_socket(port=MOTION_PORT) if receiver else None

    def start(self):
        return self.http.request(f"cmd=start&target_ip={self.host.RECEIVER_IP}")

    def receive(self, count, timeout):
        """Up to count datagrams, waiting at most timeout for each."""
        return [data for data, _ in receive_datagrams(self.receiver, count, timeout)]

    def drain(self):
        self.receiver.setblocking(False)
        try:
            while True:
                self.receiver.recv(2048)
        except BlockingIOError:
            pass

    def output(self):
        return self.daemon.stdout + self.daemon.stderr

    def close(self):
        if self.receiver is not None:
            self.receiver.close()
        self.http.close()
        self.dbus.close()
