"""Code in a network namespace, and root for a user without it.

ip netns keeps its namespaces as /run/netns/NAME; a thread that enters one
with setns makes its sockets there, and they stay usable from any thread.
"""
import concurrent.futures
import ctypes
import os
import pathlib
import threading

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
_MS_REC, _MS_PRIVATE = 0x4000, 0x40000

_libc = ctypes.CDLL(None, use_errno=True)
_private_root = False


def _check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def become_private_root():
    """For a user without root: root inside new user, net and mount namespaces.

    Done once per process, which must have a single thread then (under
    pytest a test that finds more is skipped).
    """
    global _private_root
    if _private_root or os.geteuid() == 0:
        return
    if threading.active_count() != 1:
        import pytest  # noqa: PLC0415  (only where a test process needs the skip)
        pytest.skip("a user namespace needs a single-threaded test process")
    uid, gid = os.geteuid(), os.getegid()
    _check(_libc.unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS), "unshare")
    pathlib.Path("/proc/self/setgroups").write_text("deny")
    pathlib.Path("/proc/self/uid_map").write_text(f"0 {uid} 1")
    pathlib.Path("/proc/self/gid_map").write_text(f"0 {gid} 1")
    # Keep our mounts to ourselves, then give `ip netns` a private place.
    _check(_libc.mount(b"none", b"/", None, _MS_PRIVATE | _MS_REC, None),
           "mount --make-rprivate /")
    target = b"/run/netns" if os.path.isdir("/run/netns") else b"/run"
    _check(_libc.mount(b"tmpfs", target, b"tmpfs", 0, b"mode=0755"), "mount tmpfs")
    os.makedirs("/run/netns", exist_ok=True)
    _private_root = True


def enter_netns(namespace):
    """Moves the calling thread into the named network namespace."""
    fd = os.open(f"/run/netns/{namespace}", os.O_RDONLY | os.O_CLOEXEC)
    try:
        _check(_libc.setns(fd, CLONE_NEWNET), f"setns {namespace}")
    finally:
        os.close(fd)


def call_in_netns(namespace, fn, *args, **kwargs):
    """fn(*args, **kwargs) on a thread of its own inside the namespace.

    Returns fn's result or raises its exception.
    """
    outcome = {}

    def body():
        try:
            enter_netns(namespace)
            outcome["value"] = fn(*args, **kwargs)
        except BaseException as exc:  # handed to the caller
            outcome["error"] = exc

    thread = threading.Thread(target=body, name=f"in-{namespace}")
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


class NamespaceThread:
    """One worker thread inside the named network namespace, for many calls."""

    def __init__(self, namespace):
        self._pool = concurrent.futures.ThreadPoolExecutor(
            1, thread_name_prefix=f"in-{namespace}", initializer=enter_netns,
            initargs=(namespace,))

    def run(self, fn, *args, timeout=60):
        return self._pool.submit(fn, *args).result(timeout)

    def close(self):
        self._pool.shutdown()
