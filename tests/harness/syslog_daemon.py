"""A real syslog daemon (rsyslogd) on /dev/log, seen only by the processes of one test.

This machine has no /dev/log of its own, and a test must not make one, so
rsyslogd runs in a mount namespace of its own with a private /dev: a tmpfs
that holds the few device nodes of the real /dev (bind-mounted) and the
daemon's /dev/log. A process started with `prefix` joins that namespace and
its syslog() reaches rsyslogd, which keeps each datagram as one record:

    with SyslogDaemon() as log:
        daemon = start_daemon(prefix=[*camera_host.camera_prefix, *log.prefix])
        ...
        assert any(r.tag == "brenmar" and r.priority == syslog.LOG_ERR for r in log.records())

rsyslogd is told not to escape control characters and not to drop the
trailing newline, and takes messages of up to 64 KiB, so `message` is
exactly what the client passed to syslog(). Ending rsyslogd ends the
namespace (once nothing else runs in it) with its mounts; the folder with
the configuration and the records is removed.
"""
import collections
import json
import os
import pathlib
import secrets
import socket
import subprocess
import syslog
import tempfile

from harness.namespaces import become_private_root
from harness.processes import ServiceProcess, end_with_parent, wait_until

# facility and priority as the syslog constants (syslog.LOG_USER, syslog.LOG_ERR, ...);
# tag is the identity, pid a number or None, message the text as sent.
Record = collections.namedtuple("Record", "facility priority tag pid message")

_SYNC_TAG = "brenmar-syslog-sync"

# Device nodes and folders of the real /dev that processes in the namespace may need.
_NODES = ("null", "zero", "full", "random", "urandom", "tty")
_TREES = ("pts", "shm", "mqueue")

# Runs as root in a fresh mount namespace ($1: the folder); ends as rsyslogd.
_SETUP = r"""
set -eu
dev=$1/dev
mkdir "$dev"
mount -t tmpfs -o mode=0755,nosuid tmpfs "$dev"
for node in NODES; do
  [ -e "/dev/$node" ] || continue
  touch "$dev/$node"
  mount --bind "/dev/$node" "$dev/$node"
done
for tree in TREES; do
  [ -d "/dev/$tree" ] || continue
  mkdir "$dev/$tree"
  mount --rbind "/dev/$tree" "$dev/$tree"
done
[ -e "$dev/pts/ptmx" ] && ln -s pts/ptmx "$dev/ptmx"
ln -s /proc/self/fd "$dev/fd"
ln -s /proc/self/fd/0 "$dev/stdin"
ln -s /proc/self/fd/1 "$dev/stdout"
ln -s /proc/self/fd/2 "$dev/stderr"
mount --move "$dev" /dev
exec rsyslogd -n -f "$1/rsyslog.conf" -i "$1/rsyslogd.pid"
""".replace("NODES", " ".join(_NODES)).replace("TREES", " ".join(_TREES))

_CONFIG = """
global(workDirectory="{dir}" maxMessageSize="64k"
       parser.escapeControlCharactersOnReceive="off")
$DropTrailingLFOnReception off
module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0")
template(name="record" type="list" option.jsonf="on") {{
  property(outname="facility" name="syslogfacility" format="jsonf" datatype="number")
  property(outname="severity" name="syslogseverity" format="jsonf" datatype="number")
  property(outname="tag" name="programname" format="jsonf")
  property(outname="pid" name="procid" format="jsonf")
  property(outname="message" name="msg" format="jsonf")
}}
*.* action(type="omfile" file="{records}" template="record")
"""


def _record(fields):
    # The traditional format has one blank after "tag[pid]:"; the text starts after it.
    message = fields["message"]
    pid = fields["pid"]
    return Record(facility=fields["facility"] << 3, priority=fields["severity"],
                  tag=fields["tag"], pid=int(pid) if pid.isdigit() else None,
                  message=message[1:] if message.startswith(" ") else message)


class SyslogDaemon(ServiceProcess):
    """rsyslogd listening on /dev/log in a mount namespace of its own."""

    end_timeout = 10.0

    def __init__(self, start_timeout=10.0):
        self.start_timeout = start_timeout
        self.proc = None
        self.dir = None

    @property
    def records_path(self):
        return self.dir / "records.jsonl"

    @property
    def prefix(self):
        """argv prefix that runs a command in the namespace (after any ip netns exec)."""
        return ["nsenter", f"--mount=/proc/{self.proc.pid}/ns/mnt", "--"]

    @property
    def socket_path(self):
        """The namespace's /dev/log, as seen from outside it."""
        return f"/proc/{self.proc.pid}/root/dev/log"

    def start(self):
        become_private_root()
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="brenmar-syslog-"))
        (self.dir / "rsyslog.conf").write_text(
            _CONFIG.format(dir=self.dir, records=self.records_path))
        env = {k: v for k, v in os.environ.items() if not k.startswith("LISTEN_")}
        with open(self.dir / "rsyslogd.stderr", "wb") as err:
            self.proc = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "slave", "sh", "-c", _SETUP, "sh",
                 str(self.dir)],
                env=env, preexec_fn=end_with_parent, stdin=subprocess.DEVNULL, stdout=err,
                stderr=err)
        try:
            listening = wait_until(lambda: os.path.exists(self.socket_path)
                                   or self.proc.poll() is not None, self.start_timeout)
            if not listening or self.proc.poll() is not None:
                raise RuntimeError("rsyslogd did not start: "
                                   + (self.dir / "rsyslogd.stderr").read_text(errors="replace"))
            self.records()
        except BaseException:
            self.close()
            raise
        return self

    def _read(self):
        if not self.records_path.exists():
            return []
        with open(self.records_path, "rb") as lines:
            return [json.loads(line.decode("utf-8", "surrogateescape"))
                    for line in lines if line.endswith(b"\n")]

    def records(self, timeout=10.0):
        """Every record of what reached /dev/log before this call, in order of arrival.

        A marker sent after them is waited for: rsyslogd keeps the order of
        one socket's datagrams, so everything before it has been written then.
        """
        token = secrets.token_hex(8)
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
            sock.sendto(f"<{syslog.LOG_SYSLOG | syslog.LOG_DEBUG}>{_SYNC_TAG}: {token}".encode(),
                        self.socket_path)
        seen = wait_until(lambda: [f for f in self._read()
                                   if f["tag"] == _SYNC_TAG and token in f["message"]], timeout)
        assert seen, ("rsyslogd wrote no record of the marker\n"
                      + (self.dir / "rsyslogd.stderr").read_text(errors="replace"))
        return [_record(f) for f in self._read() if f["tag"] != _SYNC_TAG]

