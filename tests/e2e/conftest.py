import pytest

from daemon import Daemon


@pytest.fixture
def start_daemon():
    """Starts brenmar processes and kills whatever is left at the end."""
    started = []

    def start(env=None, prefix=()):
        daemon = Daemon(env=env, prefix=prefix)
        started.append(daemon)
        return daemon

    yield start
    for daemon in started:
        daemon.close()
