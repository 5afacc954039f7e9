"""Readers of /proc: a process's or a task's status, CPU time, threads and UDP counters."""
import os
import pathlib


def _status_text(pid, tid=None):
    task = f"/task/{tid}" if tid is not None else ""
    return pathlib.Path(f"/proc/{pid}{task}/status").read_text()


def status(pid, tid=None):
    """/proc/PID/status (or a task's) as a dict of stripped strings."""
    fields = {}
    for line in _status_text(pid, tid).splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def task_status(pid, tid):
    """status() of one task; {} when the task is gone."""
    try:
        return status(pid, tid)
    except (FileNotFoundError, ProcessLookupError):
        return {}


def status_kib(pid, name):
    """A field of /proc/PID/status given in kB (VmRSS, VmSize, ...), as a number."""
    return int(status(pid)[name].split()[0])


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name: [0] is the state."""
    return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()


def is_alive(pid):
    """The process exists and is no zombie."""
    try:
        return stat_fields(pid)[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def cpu_seconds(pid):
    """User and system time of the process so far."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tasks(pid):
    return [int(t) for t in os.listdir(f"/proc/{pid}/task")]


def task_cpu_ns(pid, tid):
    """Time on a CPU in ns (schedstat), 0 when the task is gone."""
    try:
        return int(pathlib.Path(f"/proc/{pid}/task/{tid}/schedstat").read_text().split()[0])
    except (FileNotFoundError, ProcessLookupError):
        return 0


def proc_cpu_ns(pid):
    return sum(task_cpu_ns(pid, tid) for tid in tasks(pid))


def wakeups(pid, only=None):
    """Voluntary context switches summed over the process's tasks (or the given ones)."""
    return sum(int(task_status(pid, tid).get("voluntary_ctxt_switches", 0))
               for tid in (only or tasks(pid)))


def task_comm(pid, tid):
    try:
        return pathlib.Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
    except FileNotFoundError:
        return ""


def udp_counters(pid):
    """The Udp line of /proc/PID/net/snmp: counters of that process's network namespace."""
    lines = [line.split() for line in pathlib.Path(f"/proc/{pid}/net/snmp").read_text()
             .splitlines() if line.startswith("Udp:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))


def process_resources(pid):
    """(open descriptors, threads, resident set in KiB) of a process."""
    descriptors = len(os.listdir(f"/proc/{pid}/fd"))
    return descriptors, int(status(pid)["Threads"]), status_kib(pid, "VmRSS")
