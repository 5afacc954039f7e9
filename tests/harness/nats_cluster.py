"""A NATS JetStream cluster of nats-server processes, and a small client for tests.

    with NatsCluster(tmp_path, netns=camera_host.receiver_ns) as cluster:
        cluster.urls                    # "nats://127.0.0.1:P1,nats://127.0.0.1:P2,..."
        cluster.kill(1); cluster.restart(1)
        cluster.kill_all(); cluster.restart_all()
        cluster.away(30)                # every node gone for 30 s, then back
        with NatsClient(cluster.url(0), netns=...) as nc:
            nc.stream_info("BRENMAR")

Every node has its own client, route and monitor port and its own store
folder under the given folder; with netns all of them live in that network
namespace (which is where the receiver that talks to them runs). Nodes keep
their ports over a restart, so the others find them again.
"""
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time
import urllib.request

from harness.namespaces import call_in_netns
from harness.processes import end_process, end_with_parent, wait_until

NATS_SERVER = "nats-server"
CLUSTER_NAME = "brenmar"


def _in_ns(netns, fn, *args):
    return call_in_netns(netns, fn, *args) if netns else fn(*args)


def _free_ports(count):
    socks = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def _get_json(url, timeout=1.0):
    with urllib.request.urlopen(url, timeout=timeout) as reply:
        return json.loads(reply.read())


class NatsNode:
    def __init__(self, index, folder, client_port, route_port, monitor_port, route_ports):
        self.index = index
        self.name = f"n{index + 1}"
        self.folder = folder
        self.client_port = client_port
        self.monitor_port = monitor_port
        self.config = folder / f"{self.name}.conf"
        self.log = folder / f"{self.name}.log"
        routes = ", ".join(f'"nats-route://127.0.0.1:{p}"' for p in route_ports)
        store = folder / f"{self.name}-store"
        store.mkdir(parents=True, exist_ok=True)
        self.config.write_text(
            f'server_name: "{self.name}"\n'
            f"listen: 127.0.0.1:{client_port}\n"
            f"http: 127.0.0.1:{monitor_port}\n"
            f'jetstream {{ store_dir: "{store}", max_memory_store: 64MB, '
            f"max_file_store: 1GB }}\n"
            f'cluster {{ name: "{CLUSTER_NAME}", listen: 127.0.0.1:{route_port}, '
            f"routes: [{routes}] }}\n")
        self.proc = None

    @property
    def url(self):
        return f"nats://127.0.0.1:{self.client_port}"


class NatsCluster:
    """nodes nats-server processes clustered with JetStream (3 by default)."""

    def __init__(self, folder, nodes=3, netns=None, cpus=None):
        self.folder = pathlib.Path(folder) / "nats"
        self.cpus = cpus  # the CPUs the nodes may run on (taskset), or any
        self.folder.mkdir(parents=True, exist_ok=True)
        self.netns = netns
        ports = _in_ns(netns, _free_ports, 3 * nodes)
        self.nodes = []
        for i in range(nodes):
            routes = [ports[3 * j + 1] for j in range(nodes) if j != i]
            self.nodes.append(NatsNode(i, self.folder, ports[3 * i], ports[3 * i + 1],
                                       ports[3 * i + 2], routes))

    @property
    def prefix(self):
        prefix = ["ip", "netns", "exec", self.netns] if self.netns else []
        if self.cpus:
            prefix += ["taskset", "-c", ",".join(str(c) for c in self.cpus)]
        return prefix

    @property
    def urls(self):
        """Every node's client URL, comma-separated, as --nats takes them."""
        return ",".join(n.url for n in self.nodes)

    def url(self, i):
        return self.nodes[i].url

    def start(self, timeout=20.0):
        for node in self.nodes:
            self._launch(node)
        self.wait_ready(timeout)
        return self

    def _launch(self, node):
        log = open(node.log, "ab")
        try:
            node.proc = subprocess.Popen([*self.prefix, NATS_SERVER, "-c", str(node.config)],
                                         stdout=log, stderr=subprocess.STDOUT,
                                         preexec_fn=end_with_parent)
        finally:
            log.close()

    def _monitor(self, node, path):
        return _in_ns(self.netns, _get_json, f"http://127.0.0.1:{node.monitor_port}{path}")

    def _ready(self, nodes):
        try:
            for node in nodes:
                if node.proc is None or node.proc.poll() is not None:
                    return False
                jsz = self._monitor(node, "/jsz")
                meta = jsz.get("meta_cluster") or {}
                if not meta.get("leader"):
                    return False
                routes = self._monitor(node, "/routez").get("num_routes", 0)
                if routes < len(nodes) - 1:
                    return False
            return True
        except (OSError, ValueError):
            return False

    def wait_ready(self, timeout=20.0, nodes=None):
        """Until every running node has its routes and a JetStream meta leader."""
        nodes = nodes if nodes is not None else [n for n in self.nodes if n.proc is not None]
        if not wait_until(lambda: self._ready(nodes), timeout, 0.05):
            logs = "\n".join(n.log.read_text(errors="replace")[-2000:] for n in self.nodes)
            raise RuntimeError(f"NATS cluster not ready within {timeout} s\n{logs}")

    def kill(self, i):
        """SIGKILL to node i: gone as a crash would leave it."""
        node = self.nodes[i]
        if node.proc is not None:
            node.proc.send_signal(signal.SIGKILL)
            node.proc.wait()
            node.proc = None

    def restart(self, i, timeout=20.0):
        self._launch(self.nodes[i])
        self.wait_ready(timeout)

    def kill_all(self):
        for i in range(len(self.nodes)):
            self.kill(i)

    def restart_all(self, timeout=20.0):
        for node in self.nodes:
            if node.proc is None:
                self._launch(node)
        self.wait_ready(timeout)

    def away(self, seconds, timeout=20.0):
        """Every node SIGKILLed, seconds later all started again; returns once the
        cluster has its routes and a meta leader again."""
        self.kill_all()
        try:
            time.sleep(seconds)
        finally:
            self.restart_all(timeout)

    def close(self):
        for node in self.nodes:
            if node.proc is not None:
                end_process(node.proc, 5.0)
                node.proc = None
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


class NatsClient:
    """Just enough of the NATS text protocol for tests: publish with headers,
    and requests to the JetStream API ($JS.API.*), each answered as JSON."""

    def __init__(self, url, netns=None, timeout=5.0):
        host, port = url.removeprefix("nats://").split(":")
        self.sock = _in_ns(netns, socket.create_connection, (host, int(port)), timeout)
        self.sock.settimeout(timeout)
        self.buf = b""
        self.sid = 0
        info = self._line()
        if not info.startswith(b"INFO "):
            raise RuntimeError(f"not a NATS server: {info!r}")
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false,"headers":true,'
                          b'"protocol":1}\r\nPING\r\n')
        self._until_pong()
        self.inbox = f"_INBOX.test{os.getpid()}"
        self.sock.sendall(f"SUB {self.inbox}.* 1\r\n".encode())

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("NATS server closed the connection")
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _take(self, n):
        while len(self.buf) < n + 2:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def _until_pong(self):
        while True:
            line = self._line()
            if line == b"PONG":
                return
            if line.startswith(b"-ERR"):
                raise RuntimeError(line.decode())

    def _reply(self):
        """The payload of the next message on our inbox (headers dropped)."""
        while True:
            line = self._line()
            if line == b"PING":
                self.sock.sendall(b"PONG\r\n")
            elif line.startswith(b"MSG "):
                return self._take(int(line.split()[-1]))
            elif line.startswith(b"HMSG "):
                parts = line.split()
                data = self._take(int(parts[-1]))
                return data[int(parts[-2]):]
            elif line.startswith(b"-ERR"):
                raise RuntimeError(line.decode())

    def publish(self, subject, payload, headers=None, reply=True):
        """Publishes; with reply, returns the server's answer (a JetStream ack) as JSON."""
        self.sid += 1
        inbox = f"{self.inbox}.{self.sid}" if reply else ""
        head = "NATS/1.0\r\n" + "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
        head = (head + "\r\n").encode()
        self.sock.sendall(f"HPUB {subject} {inbox} {len(head)} {len(head) + len(payload)}\r\n"
                          .encode() + head + payload + b"\r\n")
        return json.loads(self._reply()) if reply else None

    def request(self, subject, body=None):
        self.sid += 1
        data = json.dumps(body).encode() if body is not None else b""
        self.sock.sendall(f"PUB {subject} {self.inbox}.{self.sid} {len(data)}\r\n".encode()
                          + data + b"\r\n")
        return json.loads(self._reply())

    def stream_info(self, stream, subjects_filter=None):
        body = {"subjects_filter": subjects_filter} if subjects_filter else None
        return self.request(f"$JS.API.STREAM.INFO.{stream}", body)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
