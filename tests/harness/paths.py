"""Where things are: the source tree, and what the environment names at the time of the call."""
import os
import pathlib
import shlex

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]


def build_dir():
    """BRENMAR_BUILD_DIR, or build in the source tree."""
    return pathlib.Path(os.environ.get("BRENMAR_BUILD_DIR", SOURCE_DIR / "build"))


def daemon_wrapper():
    """BRENMAR_DAEMON_WRAPPER as argv: a command the daemon runs under, e.g. valgrind."""
    return shlex.split(os.environ.get("BRENMAR_DAEMON_WRAPPER", ""))


def report_dir():
    """BRENMAR_REPORT_DIR as a path, or None: where sanitizers and memcheck write reports."""
    folder = os.environ.get("BRENMAR_REPORT_DIR")
    return pathlib.Path(folder) if folder else None
