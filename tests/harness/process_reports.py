"""Reports that sanitizers and valgrind write for the processes a test starts.

The sanitizer and memcheck stages point BRENMAR_REPORT_DIR at a folder and
make every instrumented process write its reports there (ASAN_OPTIONS and
UBSAN_OPTIONS log_path, valgrind --log-file). The autouse fixture in
tests/e2e/conftest.py fails a test when a process it started left a fault
there. The folder is looked up at each call.
"""
import os
import re

from harness.paths import report_dir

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
    folder = report_dir()
    if folder and _SANITIZER_REPORT.search(text):
        (folder / f"stderr.{name}").write_text(text)


def snapshot():
    folder = report_dir()
    if not folder:
        return set()
    return set(os.listdir(folder))


def faults_since(before):
    """(file name, text) of every new report that shows a fault."""
    folder = report_dir()
    if not folder:
        return []
    found = []
    for name in sorted(snapshot() - before):
        text = (folder / name).read_text(errors="replace")
        if not name.startswith("memcheck.") or _MEMCHECK_FAULT.search(text):
            found.append((name, text))
    return found
