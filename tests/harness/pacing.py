"""Traffic at a rate without a busy wait: sleeps to absolute deadlines
(clock_nanosleep with TIMER_ABSTIME) and sends what is due in one sendmmsg."""
import ctypes
import ctypes.util
import errno
import os
import socket
import struct
import time

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)

CLOCK_MONOTONIC = 1
TIMER_ABSTIME = 1
BATCH = 64  # datagrams a sendmmsg


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


class _Iovec(ctypes.Structure):
    _fields_ = [("iov_base", ctypes.c_void_p), ("iov_len", ctypes.c_size_t)]


class _Msghdr(ctypes.Structure):
    _fields_ = [("msg_name", ctypes.c_void_p), ("msg_namelen", ctypes.c_uint32),
                ("msg_iov", ctypes.POINTER(_Iovec)), ("msg_iovlen", ctypes.c_size_t),
                ("msg_control", ctypes.c_void_p), ("msg_controllen", ctypes.c_size_t),
                ("msg_flags", ctypes.c_int)]


class _Mmsghdr(ctypes.Structure):
    _fields_ = [("msg_hdr", _Msghdr), ("msg_len", ctypes.c_uint)]


_libc.clock_nanosleep.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(_Timespec),
                                  ctypes.c_void_p]
_libc.sendmmsg.argtypes = [ctypes.c_int, ctypes.POINTER(_Mmsghdr), ctypes.c_uint, ctypes.c_int]


def sleep_until(deadline_ns):
    """Sleeps until CLOCK_MONOTONIC (time.monotonic_ns) reads deadline_ns."""
    at = _Timespec(deadline_ns // 1_000_000_000, deadline_ns % 1_000_000_000)
    while _libc.clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, ctypes.byref(at), None) \
            == errno.EINTR:
        pass


def _sockaddr_in(address):
    host, port = address
    raw = struct.pack("=H", socket.AF_INET) + struct.pack("!H", port) \
        + socket.inet_aton(host) + bytes(8)
    return ctypes.create_string_buffer(raw, len(raw))


def send_burst(sock, datagrams, address):
    """Sends the datagrams to address in sendmmsg calls of up to BATCH; how many went.
    Raises OSError for an error before the first of a call went out."""
    name = _sockaddr_in(address)
    sent = 0
    for at in range(0, len(datagrams), BATCH):
        part = datagrams[at:at + BATCH]
        buffers = [ctypes.create_string_buffer(d, len(d)) for d in part]
        iov = (_Iovec * len(part))(*[_Iovec(ctypes.cast(b, ctypes.c_void_p), len(d))
                                     for b, d in zip(buffers, part)])
        msgs = (_Mmsghdr * len(part))()
        for i in range(len(part)):
            msgs[i].msg_hdr.msg_name = ctypes.cast(name, ctypes.c_void_p)
            msgs[i].msg_hdr.msg_namelen = len(name)
            msgs[i].msg_hdr.msg_iov = ctypes.pointer(iov[i])
            msgs[i].msg_hdr.msg_iovlen = 1
        n = _libc.sendmmsg(sock.fileno(), msgs, len(part), 0)
        if n < 0:
            e = ctypes.get_errno()
            raise OSError(e, os.strerror(e))
        sent += n
        if n < len(part):
            break
    return sent


def send_paced(sock, address, make, count, rate, period=0.005, stop=None):
    """Sends make(0) … make(count - 1) to address at rate datagrams a second: at each
    deadline (every period seconds from the start) what is due goes out in one burst;
    what a full queue (or a port nobody listens on) refused is dropped. Ends early when
    stop() is true. How many the kernel took."""
    start = time.monotonic_ns()
    step = int(period * 1e9)
    index = sent = 0
    deadline = start
    while index < count and not (stop and stop()):
        due = min(count, int((time.monotonic_ns() - start) * rate / 1e9) + 1)
        if due > index:
            try:
                sent += send_burst(sock, [make(i) for i in range(index, due)], address)
            except OSError as e:
                if e.errno not in (errno.ENOBUFS, errno.EAGAIN, errno.ECONNREFUSED):
                    raise
            index = due
        deadline += step
        sleep_until(deadline)
    return sent
