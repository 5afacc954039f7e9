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
        camera_host.cut_link(10)                            # no link for 10 s

Without root, the process first enters a user namespace of its own
(with private network and mount namespaces) in which it is root; give pytest
a --basetemp then, as its default temporary folder is named for the user.
"""
import os
import pathlib
import secrets
import shutil
import socket
import subprocess
import tempfile
import time

from harness.namespaces import become_private_root, call_in_netns
from harness.paths import SOURCE_DIR

SCRIPT = SOURCE_DIR / "scripts" / "camera-netns"


class CameraHost:
    CAMERA_IP = "198.18.0.2"
    RECEIVER_IP = "198.18.0.1"
    PREFIX_LEN = 24

    def __init__(self):
        become_private_root()
        self.suffix = f"{os.getpid()}x{secrets.token_hex(2)}"
        out = subprocess.run([str(SCRIPT), "up", self.suffix], check=True,
                             capture_output=True, text=True).stdout
        info = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.camera_ns = info["CAMERA_NS"]
        self.receiver_ns = info["RECEIVER_NS"]
        # The camera's storage disks (CAMSIM_STORAGE_ROOT): this host's own, so
        # that no log another run left there can show up.
        self.storage_root = pathlib.Path(tempfile.mkdtemp(prefix="camsim-storage-"))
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

    def on_receiver(self, fn, *args, **kwargs):
        """Calls fn on a thread that lives in the receiver namespace.

        Sockets made inside fn belong to that namespace and stay usable from
        any thread afterwards. Returns fn's result or raises its exception.
        """
        return call_in_netns(self.receiver_ns, fn, *args, **kwargs)

    def receiver_socket(self, port, kind=socket.SOCK_DGRAM):
        """A socket bound to RECEIVER_IP:port on the receiver side."""
        def make():
            sock = socket.socket(socket.AF_INET, kind)
            sock.bind((self.RECEIVER_IP, port))
            return sock
        return self.on_receiver(make)

    @property
    def receiver_link(self):
        """The receiver's end of the veth pair (the names scripts/camera-netns gives)."""
        return f"bmr{self.suffix}"

    def set_link(self, up):
        """Takes the receiver's end of the link down or up again: the camera loses its
        carrier, and what it sends meanwhile goes nowhere, as with a pulled cable."""
        subprocess.run(["ip", "-n", self.receiver_ns, "link", "set", self.receiver_link,
                        "up" if up else "down"], check=True)

    def cut_link(self, seconds):
        """The link down for seconds, then up again; returns the monotonic time it came back."""
        self.set_link(False)
        try:
            time.sleep(seconds)
        finally:
            self.set_link(True)
        return time.monotonic()

    def namespaces_left(self):
        names = subprocess.run(["ip", "netns", "list"], capture_output=True,
                               text=True).stdout.split()
        return [ns for ns in (self.camera_ns, self.receiver_ns) if ns in names]

    def close(self):
        if self._closed:
            return
        self._closed = True
        subprocess.run([str(SCRIPT), "down", self.suffix], check=True)
        shutil.rmtree(self.storage_root, ignore_errors=True)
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

