"""Process lifecycle of the real daemon: signals end it cleanly, once."""
import signal
import time

import pytest

from harness.procfs import status


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1,
                                    signal.SIGUSR2], ids=lambda s: signal.Signals(s).name)
def test_termination_signal_ends_with_status_zero(start_daemon, signum):
    daemon = start_daemon()
    time.sleep(0.3)
    assert daemon.proc.poll() is None, daemon.stderr
    assert daemon.stop(signum) == 0
    assert "CRITICAL" not in daemon.stderr


def test_two_signals_in_quick_succession_run_one_shutdown(start_daemon):
    daemon = start_daemon()
    time.sleep(0.3)
    daemon.send(signal.SIGTERM)
    daemon.send(signal.SIGINT)
    assert daemon.stop(signal.SIGTERM) == 0
    # A second run of the shutdown would release the main loop twice.
    assert "CRITICAL" not in daemon.stderr
    assert "WARNING" not in daemon.stderr


def test_sigpipe_is_ignored(start_daemon):
    daemon = start_daemon()
    time.sleep(0.3)
    ignored = int(status(daemon.proc.pid)["SigIgn"], 16)
    assert ignored & (1 << (signal.SIGPIPE - 1))
    assert daemon.stop() == 0
