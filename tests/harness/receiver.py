"""Runs the real brenmar-recv and reads what it prints.

    with Receiver("--count", "3", "--json") as recv:   # 127.0.0.1, any free port
        recv.send(datagram, ...)                       # from a socket of its own
        assert recv.wait() == 0, recv.stderr
        summary = recv.summary()

    recv = on_camera_host(camera_host, "--csv", path)  # 198.18.0.1:5000, receiver side
    ...
    summary = recv.stop_with_summary()                 # SIGTERM, status 0, its --json
    recv.restart(pause=10)                             # SIGKILL, 10 s, the same command

    result = run("--port", "x")                        # a run to its end, output captured

A Receiver returns once the receiver listens (its port is then known, and its
page's address with --web), or raises ReceiverError with what it printed.
close() ends it (SIGTERM, then SIGKILL), keeps a sanitizer report found on
its standard error and removes its scratch folder.
"""
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import tempfile
import time

from harness import paths, process_reports
from harness.daemon import fatal_criticals
from harness.pacing import send_burst
from harness.processes import end_process, wait_or_kill, wait_until

LOOPBACK = "127.0.0.1"

_LISTENING = re.compile(r"listening on (\S+):(\d+)")
_PAGE = re.compile(r"live page on (http://\S+)")


class ReceiverError(RuntimeError):
    """brenmar-recv did not start, did not end well, or printed no summary."""


def run(*args, timeout=20, build_dir=None, **kwargs):
    """brenmar-recv ARGS to its end: a CompletedProcess with text stdout and stderr."""
    return subprocess.run([str(paths.recv_binary(build_dir)), *args], capture_output=True,
                          text=True, timeout=timeout, **kwargs)


class Receiver:
    """One brenmar-recv listening on address:port (port 0: any free one).

    netns runs it inside that network namespace (ip netns exec). Its standard
    output and error go to files of its own; stdout= sends standard output
    elsewhere instead (a terminal, for the live view). A GLib critical ends it.
    env: variables added to the environment it inherits.
    """

    def __init__(self, *args, address=LOOPBACK, port=0, netns=None, build_dir=None,
                 stdout=None, timeout=30, prefix=(), env=None):
        self.address = address
        self._sock = None
        self._closed = False
        self._dir = tempfile.TemporaryDirectory(prefix="brenmar-recv-")
        self.stdout_path = pathlib.Path(self._dir.name) / "stdout"
        self.stderr_path = pathlib.Path(self._dir.name) / "stderr"
        # prefix: a command that ends by exec'ing the receiver (so pid stays its own).
        prefix = ["ip", "netns", "exec", netns] if netns else list(prefix)
        argv = [*prefix, str(paths.recv_binary(build_dir)), "--address", address,
                "--port", str(port), *args]
        env = {**os.environ, **(env or {})}
        env["G_DEBUG"] = fatal_criticals(env.get("G_DEBUG"))
        self._argv, self._env, self._stdout, self._timeout = argv, env, stdout, timeout
        self._args = args
        self.runs = 0
        self._launch()

    def _launch(self):
        """Starts the process (stdout and stderr files new) and waits until it listens."""
        self.runs += 1
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self._argv, stdin=subprocess.DEVNULL,
                                         stdout=out if self._stdout is None else self._stdout,
                                         stderr=err, env=self._env)
        try:
            wait_until(lambda: _LISTENING.search(self.stderr) or self.proc.poll() is not None,
                       self._timeout)
            found = _LISTENING.search(self.stderr)
            if found is None or self.proc.poll() is not None:
                status = self.proc.poll()
                raise ReceiverError(
                    f"brenmar-recv {' '.join(self._args)}: "
                    + (f"ended with status {status}" if status is not None
                       else f"not listening after {self._timeout} s") + "\n" + self.stderr)
        except BaseException:
            self.close()
            raise
        self.port = int(found.group(2))
        page = _PAGE.search(self.stderr)
        self.url = page.group(1) if page else None  # with --web

    def kill(self):
        """SIGKILL, as a crash or an OOM kill leaves it: nothing flushed, no summary."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        process_reports.keep_stderr(f"brenmar-recv.{self.proc.pid}", self.stderr)

    def restart(self, pause=0.0):
        """kill(), pause seconds, then the same command again (same port: give one
        other than 0 to keep its datagrams); returns once it listens again."""
        self.kill()
        time.sleep(pause)
        self._launch()
        return self

    @property
    def pid(self):
        return self.proc.pid

    @property
    def web_port(self):
        """The live page's port, with --web."""
        return int(self.url.rstrip("/").rsplit(":", 1)[1]) if self.url else None

    @property
    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    @property
    def sock(self):
        """A UDP socket of this process on the receiver's address, made on first use."""
        if self._sock is None:
            self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self._sock.bind((self.address, 0))
        return self._sock

    @property
    def source(self):
        """ADDRESS:PORT of sock, as the receiver names the sender."""
        return "%s:%d" % self.sock.getsockname()

    def send(self, *datagrams):
        """Sends the datagrams in order, in bursts (sendmmsg)."""
        rest = list(datagrams)
        while rest:
            rest = rest[send_burst(self.sock, rest, (self.address, self.port)):]

    def send_signal(self, signum):
        self.proc.send_signal(signum)

    def wait(self, timeout=20):
        """Waits for the end and returns the exit status; kills it and raises on a timeout."""
        return wait_or_kill(self.proc, timeout)

    def stop(self, signum=signal.SIGTERM, timeout=30):
        """Sends signum if it still runs and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signum)
        return self.wait(timeout)

    def summary(self):
        """The --json summary it printed."""
        text = self.stdout
        try:
            return json.loads(text)
        except ValueError:
            raise ReceiverError(f"no JSON summary on stdout: {text[:2000]!r}\n{self.stderr}") \
                from None

    def stop_with_summary(self, signum=signal.SIGTERM, timeout=30):
        """stop(), which must end with status 0, and then the summary."""
        status = self.stop(signum, timeout)
        if status != 0:
            raise ReceiverError(f"brenmar-recv ended with status {status}\n{self.stderr}")
        return self.summary()

    def close(self):
        if self._closed:
            return
        self._closed = True
        end_process(self.proc, 5)
        process_reports.keep_stderr(f"brenmar-recv.{self.proc.pid}", self.stderr)
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def on_camera_host(host, *args, **kwargs):
    """A Receiver on the receiver side of a CameraHost, where the daemon sends to."""
    from harness.clients import MOTION_PORT  # noqa: PLC0415  (keeps GLib out of plain imports)
    return Receiver(*args, address=host.RECEIVER_IP, port=MOTION_PORT, netns=host.receiver_ns,
                    **kwargs)
