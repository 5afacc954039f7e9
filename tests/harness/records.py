"""Motion records byte for byte as the daemon sends them, for the tests that
play a camera or read one: the compact record (type letter, then timestamp,
x, y, z as little-endian float32; 17 bytes) and the precise record (type
byte, per-sensor sequence number, the driver's sec and usec, the raw counts;
19 bytes). A datagram is its records back to back, gyroscope first."""
import struct

COMPACT = struct.Struct("<c4f")
PRECISE = struct.Struct("<BIiihhh")
assert (COMPACT.size, PRECISE.size) == (17, 19)

GYRO, ACCEL = b"G", b"A"
# The precise type bytes: the lower-case letters with bit 7 set.
PRECISE_TYPES = {GYRO: 0xE7, ACCEL: 0xE1}


def f32(value):
    """The single-precision number nearest to value, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def compact(kind, t, x, y, z):
    """A compact record of kind b"G" or b"A" (any one byte, to forge one)."""
    return COMPACT.pack(kind, t, x, y, z)


def precise(kind, seq, sec, usec, x, y, z):
    """A precise record of kind b"G" or b"A"; an int kind is written as the
    type byte itself, to forge one."""
    return PRECISE.pack(PRECISE_TYPES.get(kind, kind), seq, sec, usec, x, y, z)


def compact_records(datagram):
    """The (kind, t, x, y, z) of each compact record of a datagram."""
    assert len(datagram) % COMPACT.size == 0, datagram
    return [COMPACT.unpack_from(datagram, offset)
            for offset in range(0, len(datagram), COMPACT.size)]
