"""Reports that sanitizers and valgrind write for the processes a test starts.

The sanitizer and memcheck stages point BRENMAR_REPORT_DIR at a folder and
make every instrumented process write its reports there (ASAN_OPTIONS and
UBSAN_OPTIONS log_path, valgrind --log-file). The autouse fixture in
conftest.py fails a test when a process it started left a fault there.
"""
import os
import pathlib
import re

REPORT_DIR = os.environ.get("BRENMAR_REPORT_DIR")

# A sanitizer writes a file only when it reports something. A valgrind log
# is always written; these lines mark a fault in it.
_MEMCHECK_FAULT = re.compile(
    r"^==\d+== (Invalid (read|write|free)|Mismatched free|Conditional jump|"
    r"Use of uninitialised|Syscall param|Source and destination overlap|"
    r"Process terminating with default action|ERROR SUMMARY: [1-9])", re.M)


# With GCC's separate runtimes UBSan writes to standard error whatever its
# log_path says; the daemon's standard error is searched for these.
_SANITIZER_REPORT = re.compile(r"runtime error:|ERROR: (Address|Leak|Thread)Sanitizer")


def keep_stderr(name, text):
    """Copies a process's standard error into the report folder if it shows a sanitizer report."""
    if REPORT_DIR and _SANITIZER_REPORT.search(text):
        (pathlib.Path(REPORT_DIR) / f"stderr.{name}").write_text(text)


def snapshot():
    if not REPORT_DIR:
        return set()
    return set(os.listdir(REPORT_DIR))


def faults_since(before):
    """(file name, text) of every new report that shows a fault."""
    if not REPORT_DIR:
        return []
    found = []
    for name in sorted(snapshot() - before):
        text = (pathlib.Path(REPORT_DIR) / name).read_text(errors="replace")
        if not name.startswith("memcheck.") or _MEMCHECK_FAULT.search(text):
            found.append((name, text))
    return found
