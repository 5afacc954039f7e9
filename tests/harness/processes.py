"""Waiting for conditions and child processes, and ending them."""
import ctypes
import os
import select
import shutil
import signal
import subprocess
import time

_PR_SET_PDEATHSIG = 1


def wait_until(predicate, timeout=5.0, interval=0.02):
    """Polls predicate until it is true; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def wait_or_kill(proc, timeout):
    """Waits for proc and returns its exit status; kills it and raises on a timeout."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise


def end_process(proc, timeout):
    """SIGTERM to proc if it still runs, SIGKILL after timeout seconds; waits for it."""
    if proc.poll() is None:
        proc.terminate()
        try:
            wait_or_kill(proc, timeout)
        except subprocess.TimeoutExpired:
            pass


def end_with_parent():
    """preexec_fn: the child gets SIGTERM when the thread that started it ends.

    A run that is killed outright must not leave it behind; start it from a
    thread that outlives it (the main thread, as tests and scripts do).
    """
    ctypes.CDLL(None).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def read_terminal(fd, proc, timeout, until=None, interval=0.2):
    """The bytes a terminal's other side shows until until(bytes so far) holds,
    the side closes, proc ends with nothing more to read, or timeout passes."""
    out = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not (until and until(out)):
        ready, _, _ = select.select([fd], [], [], interval)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the terminal's other side is closed
                break
            if not chunk:
                break
            out += chunk
        elif proc.poll() is not None:
            break
    return out


class ServiceProcess:
    """A helper process (a bus, a syslog daemon) with a scratch folder of its own.

    A subclass's start() sets proc and dir and returns self; close() ends the
    process (SIGTERM, SIGKILL after end_timeout seconds) and removes the folder.
    """
    end_timeout = 5.0
    proc = None
    dir = None

    def close(self):
        if self.proc is not None:
            end_process(self.proc, self.end_timeout)
            self.proc = None
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
