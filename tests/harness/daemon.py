"""Runs the real brenmar binary and watches what it prints."""
import os
import pathlib
import signal
import subprocess
import tempfile

from harness import process_reports
from harness import paths
from harness.processes import end_process, wait_or_kill, wait_until


def fatal_criticals(g_debug):
    """G_DEBUG with fatal-criticals added: a GLib critical ends the daemon."""
    flags = [flag for flag in (g_debug or "").split(",") if flag]
    return ",".join(flags if "fatal-criticals" in flags else [*flags, "fatal-criticals"])


class Daemon:
    """One brenmar process. prefix runs it inside something (e.g. ip netns exec).

    The binary is build/brenmar (BRENMAR_BUILD_DIR unless build_dir is given), run
    under BRENMAR_DAEMON_WRAPPER if that is set. A GLib critical aborts it
    (G_DEBUG=fatal-criticals), unless env sets G_DEBUG. The simulated camera's
    disks are in a folder of this daemon's own (removed with it) unless env
    names one in CAMSIM_STORAGE_ROOT: never a folder that other runs share.
    """

    def __init__(self, env=None, prefix=(), build_dir=None):
        self.wrapper = paths.daemon_wrapper()
        binary = pathlib.Path(build_dir or paths.build_dir()) / "brenmar"
        self._dir = tempfile.TemporaryDirectory(prefix="brenmar-e2e-")
        self.stdout_path = pathlib.Path(self._dir.name) / "stdout"
        self.stderr_path = pathlib.Path(self._dir.name) / "stderr"
        full_env = dict(os.environ)
        full_env["G_DEBUG"] = fatal_criticals(full_env.get("G_DEBUG"))
        full_env.update(env or {})
        if "CAMSIM_STORAGE_ROOT" not in (env or {}):
            self.storage_root = pathlib.Path(self._dir.name) / "storage"
            self.storage_root.mkdir()
            full_env["CAMSIM_STORAGE_ROOT"] = str(self.storage_root)
        else:
            self.storage_root = pathlib.Path(env["CAMSIM_STORAGE_ROOT"])
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([*prefix, *self.wrapper, str(binary)], env=full_env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    @property
    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def wait_for(self, text, timeout=5.0, stream="stderr"):
        found = wait_until(lambda: text in getattr(self, stream) or self.proc.poll() is not None,
                           timeout)
        assert text in getattr(self, stream), (
            f"{text!r} not in {stream} after {timeout}s\n--- stdout\n{self.stdout}"
            f"\n--- stderr\n{self.stderr}")
        return found

    def send(self, signum):
        self.proc.send_signal(signum)

    def stop(self, signum=signal.SIGTERM, timeout=5.0):
        """Sends signum and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signum)
        return wait_or_kill(self.proc, timeout)

    def close(self):
        # SIGTERM first, so that sanitizers and memcheck see a normal exit.
        end_process(self.proc, 30 if self.wrapper else 5)
        process_reports.keep_stderr(f"brenmar.{self.proc.pid}", self.stderr)
        self._dir.cleanup()
