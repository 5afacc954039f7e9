"""A simulated camera host for end-to-end runs.

The daemon binds 0.0.0.0:5000, so each run gets a camera of its own: a
network namespace (198.18.0.2/24) joined by a veth pair to a receiver
namespace (198.18.0.1/24), both made by scripts/camera-netns with names that
are unique to the run, and removed again with whatever still runs inside.

    def test_x(camera_host, start_daemon):
        daemon = start_daemon(env=..., prefix=camera_host.camera_prefix)
        sock = camera_host.receiver_socket(port=5000)       # on 198.18.0.1
        camera_host.run_receiver(["curl", ...])             # a command there
        camera_host.on_receiver(urllib.request.urlopen, url)  # Python code there

Without root, the test process first enters a user namespace of its own
(with private network and mount namespaces) in which it is root; give pytest
a --basetemp then, as its default temporary folder is named for the user.
"""
import ctypes
import os
import pathlib
import secrets
import socket
import subprocess
import threading

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "camera-netns"

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)
_private_root = False


def _check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def _become_private_root():
    """For a user without root: root inside new user, net and mount namespaces."""
    global _private_root
    if _private_root or os.geteuid() == 0:
        return
    if threading.active_count() != 1:
        pytest.skip("a user namespace needs a single-threaded test process")
    uid, gid = os.geteuid(), os.getegid()
    _check(_libc.unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS), "unshare")
    pathlib.Path("/proc/self/setgroups").write_text("deny")
    pathlib.Path("/proc/self/uid_map").write_text(f"0 {uid} 1")
    pathlib.Path("/proc/self/gid_map").write_text(f"0 {gid} 1")
    # Keep our mounts to ourselves, then give `ip netns` a private place.
    _check(_libc.mount(b"none", b"/", None, 0x40000 | 0x4000, None), "mount --make-rprivate /")
    target = b"/run/netns" if os.path.isdir("/run/netns") else b"/run"
    _check(_libc.mount(b"tmpfs", target, b"tmpfs", 0, b"mode=0755"), "mount tmpfs")
    os.makedirs("/run/netns", exist_ok=True)
    _private_root = True


class CameraHost:
    CAMERA_IP = "198.18.0.2"
    RECEIVER_IP = "198.18.0.1"
    PREFIX_LEN = 24

    def __init__(self):
        _become_private_root()
        self.suffix = f"{os.getpid()}x{secrets.token_hex(2)}"
        out = subprocess.run([str(SCRIPT), "up", self.suffix], check=True,
                             capture_output=True, text=True).stdout
        info = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.camera_ns = info["CAMERA_NS"]
        self.receiver_ns = info["RECEIVER_NS"]
        self._closed = False

    @property
    def camera_prefix(self):
        """argv prefix that runs a command in the camera namespace."""
        return ["ip", "netns", "exec", self.camera_ns]

    @property
    def receiver_prefix(self):
        return ["ip", "netns", "exec", self.receiver_ns]

    def run_camera(self, argv, **kwargs):
        return subprocess.run([*self.camera_prefix, *argv], **kwargs)

    def run_receiver(self, argv, **kwargs):
        return subprocess.run([*self.receiver_prefix, *argv], **kwargs)

    def popen_receiver(self, argv, **kwargs):
        return subprocess.Popen([*self.receiver_prefix, *argv], **kwargs)

    def on_receiver(self, fn, *args, **kwargs):
        """Calls fn on a thread that lives in the receiver namespace.

        Sockets made inside fn belong to that namespace and stay usable from
        any thread afterwards. Returns fn's result or raises its exception.
        """
        outcome = {}

        def body():
            fd = os.open(f"/run/netns/{self.receiver_ns}", os.O_RDONLY | os.O_CLOEXEC)
            try:
                _check(_libc.setns(fd, CLONE_NEWNET), "setns")
                outcome["value"] = fn(*args, **kwargs)
            except BaseException as exc:  # handed to the caller
                outcome["error"] = exc
            finally:
                os.close(fd)

        thread = threading.Thread(target=body, name="receiver-side")
        thread.start()
        thread.join()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    def receiver_socket(self, port, kind=socket.SOCK_DGRAM):
        """A socket bound to RECEIVER_IP:port on the receiver side."""
        def make():
            sock = socket.socket(socket.AF_INET, kind)
            sock.bind((self.RECEIVER_IP, port))
            return sock
        return self.on_receiver(make)

    def namespaces_left(self):
        names = subprocess.run(["ip", "netns", "list"], capture_output=True,
                               text=True).stdout.split()
        return [ns for ns in (self.camera_ns, self.receiver_ns) if ns in names]

    def close(self):
        if self._closed:
            return
        self._closed = True
        subprocess.run([str(SCRIPT), "down", self.suffix], check=True)
        left = self.namespaces_left()
        assert not left, f"namespaces left behind: {left}"


def receive_datagrams(sock, count, timeout=10.0):
    """Up to count datagrams with their senders, waiting at most timeout for each."""
    sock.settimeout(timeout)
    got = []
    try:
        while len(got) < count:
            got.append(sock.recvfrom(2048))
    except socket.timeout:
        pass
    return got


@pytest.fixture
def camera_host():
    host = CameraHost()
    try:
        yield host
    finally:
        host.close()
