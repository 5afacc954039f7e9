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


def recv_binary(build=None):
    """brenmar-recv of the build folder (build, else build_dir())."""
    return pathlib.Path(build or build_dir()) / "tools" / "recv" / "brenmar-recv"


def _main(argv):
    """python3 -m harness.paths recv-binary [BUILD]: the path, for shell scripts."""
    import sys  # noqa: PLC0415
    if argv[:1] in (["-h"], ["--help"]):
        print(_main.__doc__)
        return 0
    if len(argv) not in (1, 2) or argv[0] != "recv-binary":
        print("usage: python3 -m harness.paths recv-binary [BUILD]", file=sys.stderr)
        return 2
    print(recv_binary(argv[1] if len(argv) == 2 else None))
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(_main(sys.argv[1:]))
