"""A private dbus-daemon that behaves as the system bus and carries brenmar's policy.

Tests, the demo and anything else that needs a system bus of its own use it:

    with PrivateBus() as bus:
        subprocess.run([...], env={**os.environ, **bus.env})

The bus listens on a socket in a fresh directory (a path, not an abstract
socket, so a daemon inside another network namespace reaches it too); closing
it ends the daemon and removes the directory with the socket.
"""
import grp
import os
import pathlib
import pwd
import select
import subprocess
import tempfile

from harness import paths
from harness.processes import ServiceProcess, end_with_parent

BUS_NAME = "com.orvane.brenmar"
OBJECT_PATH = "/com/orvane/brenmar"
INTERFACE = "com.orvane.brenmar"


def user_name(uid=None):
    return pwd.getpwuid(os.geteuid() if uid is None else uid).pw_name


def primary_group(user):
    return grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name


class PrivateBus(ServiceProcess):
    """One dbus-daemon with a system-bus configuration.

    service_user: who may own com.orvane.brenmar (default: whoever runs this).
    caller_group: a group whose members may call the service besides root
    (default: none, as the policy ships).
    build_dir: the build folder with data/test-policy*.conf.in (default: BRENMAR_BUILD_DIR
    or build in the source tree, looked up when the bus is made).
    policy_file: a ready policy file to use instead (e.g. the one the build
    installs); service_user and caller_group then do not apply.
    """

    def __init__(self, build_dir=None, service_user=None, caller_group=None, policy_file=None,
                 start_timeout=10.0):
        self.build_dir = pathlib.Path(build_dir or paths.build_dir())
        self.service_user = service_user or user_name()
        self.caller_group = caller_group
        self.policy_file = policy_file
        self.start_timeout = start_timeout
        self.proc = None
        self.dir = None
        self.address = None

    @property
    def env(self):
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.address}

    @property
    def socket_path(self):
        return self.dir / "system_bus_socket"

    def _write_policy(self):
        if self.policy_file is not None:
            return pathlib.Path(self.policy_file).resolve()
        template = "test-policy-group.conf.in" if self.caller_group else "test-policy.conf.in"
        policy = (self.build_dir / "data" / template).read_text()
        policy = policy.replace("@TEST_USER@", self.service_user)
        policy = policy.replace("@TEST_GROUP@", self.caller_group or "")
        policy_path = self.dir / "com.orvane.brenmar.conf"
        policy_path.write_text(policy)
        return policy_path

    def _write_config(self):
        policy_path = self._write_policy()

        bus = (paths.SOURCE_DIR / "data" / "test-system-bus.conf.in").read_text()
        bus = bus.replace("@LISTEN_ADDRESS@", f"unix:path={self.socket_path}")
        bus = bus.replace("@POLICY_FILE@", str(policy_path))
        config_path = self.dir / "bus.conf"
        config_path.write_text(bus)
        return config_path

    def start(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="brenmar-bus-"))
        # Clients running as other users must reach the socket.
        self.dir.chmod(0o755)
        config = self._write_config()
        stderr_path = self.dir / "dbus-daemon.stderr"
        read_end, write_end = os.pipe()
        try:
            with open(stderr_path, "wb") as err:
                self.proc = subprocess.Popen(
                    ["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={config}",
                     f"--print-address={write_end}"],
                    pass_fds=(write_end,), preexec_fn=end_with_parent,
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=err)
            os.close(write_end)
            write_end = None
            # The address is printed once the daemon listens.
            ready, _, _ = select.select([read_end], [], [], self.start_timeout)
            line = os.read(read_end, 4096).decode().strip() if ready else ""
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        if not line:
            problem = stderr_path.read_text(errors="replace")
            self.close()
            raise RuntimeError(f"private bus did not start: {problem}")
        self.address = line
        return self


    def run(self, argv, user=None, group=None, timeout=30):
        """Runs a client on this bus, as user (with group as its only group) if given."""
        prefix = []
        if user is not None:
            entry = pwd.getpwnam(user)
            gid = grp.getgrnam(group).gr_gid if group else entry.pw_gid
            prefix = ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={gid}", f"--groups={gid}",
                      "--"]
        return subprocess.run([*prefix, *argv], env={**os.environ, **self.env},
                              capture_output=True, text=True, timeout=timeout)

    def gdbus_call(self, method, *args, interface=INTERFACE, dest=BUS_NAME, path=OBJECT_PATH,
                   user=None, group=None):
        """gdbus call --system on the service; returns the CompletedProcess."""
        return self.run(["gdbus", "call", "--system", "--dest", dest, "--object-path", path,
                         "--method", f"{interface}.{method}", "--", *args],
                        user=user, group=group)
