"""A camera's log as logs.cgi serves it and --open reads it, built whole:

    data = fixed_log()        # the same bytes every time: 2000 gyroscope and
                              # 400 accelerometer records, a gap of 0.4 s in the latter
    data = log(header(...), [records_block(...), ...], count)
"""
import struct
import uuid as uuidlib
import zlib

FIXED_UUID = "0d6c7a1e-3b2f-4c5d-8e9f-a0b1c2d3e4f5"
# 2027-01-04 13:19:07.150 UTC, the first block's wall time.
WALL_US = 1799068747_150000
GYRO, ACCEL = 0xE7, 0xE1  # precise records' type bytes


def header(uuid=FIXED_UUID, identity="cam-9", wall_us=WALL_US, gyro_hz=1000, accel_hz=250):
    out = bytearray(128)
    out[0:8] = b"BRENMLOG"
    struct.pack_into("<HHI", out, 8, 1, 128, 0)
    out[16:32] = uuidlib.UUID(uuid).bytes
    struct.pack_into("<qII", out, 32, wall_us, gyro_hz, accel_hz)
    out[48] = 1  # precise records
    out[52:52 + len(identity)] = identity.encode()
    struct.pack_into("<I", out, 124, zlib.crc32(bytes(out[:124])))
    return bytes(out)


def block(kind, index, wall_us, payload, count):
    head = bytearray(32)
    head[0:4] = b"BLK1"
    head[4] = kind
    struct.pack_into("<HIIIq", head, 6, count, index, 0, len(payload), wall_us)
    struct.pack_into("<I", head, 28, zlib.crc32(payload, zlib.crc32(bytes(head[:28]))))
    return bytes(head) + payload


def fixed_records():
    """(type, seq, t_us, x, y, z): gyroscope at 1 kHz, accelerometer at 250 Hz
    with no record from 0.8 s to 1.2 s (gcsv rows without its values)."""
    out = []
    g = a = 0
    for k in range(2000):
        t_us = 7_000_000 + k * 1000
        out.append((GYRO, g, t_us, (k * 37) % 2000 - 1000, (k * 53) % 3000 - 1500, -(k % 700)))
        g += 1
        if k % 4 == 1 and not 800 <= k < 1200:
            out.append((ACCEL, a, t_us + 250, 4096 - k % 300, (k * 7) % 500 - 250,
                        -4096 + k % 90))
            a += 1
    return out


def fixed_log(records=None, per_block=96):
    records = fixed_records() if records is None else records
    body = header()
    index = 0
    t0 = records[0][2]
    for start in range(0, len(records), per_block):
        part = records[start:start + per_block]
        payload = b"".join(struct.pack("<BIiihhh", kind, seq, t // 10**6, t % 10**6, x, y, z)
                           for kind, seq, t, x, y, z in part)
        body += block(1, index, WALL_US + part[0][2] - t0, payload, len(part))
        index += 1
    end = struct.pack("<QQ", len(records), 0)
    return body + block(2, index, WALL_US + records[-1][2] - t0 + 1000, end, 0)
