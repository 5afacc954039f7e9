"""Motion datagrams from the real daemon on a camera host of its own,
received on a UDP socket at 198.18.0.1:5000 and decoded there."""
import json
import signal

import pytest

from harness.camera_host import CameraHost, receive_datagrams
from harness.clients import HTTP_PORT, MOTION_PORT, control_request
from harness.records import compact_records, f32

pytestmark = pytest.mark.memcheck

# sec, usec, x, y, z; chosen to show single-precision steps end to end.
GYRO = [(100, 500000, 131, -131, 0),
        (0, 1, 21, -32768, 262),
        (16777217, 500000, 1, 2, 3),
        (101, 0, -21, 32767, -1),
        (101, 250000, 7, 8, 9)]
ACCEL = [(100, 500000, 4096, 0, -32768),
         (0, 1, 32767, -4096, 1),
         (16777217, 500000, 2048, -2048, 0)]


# In double precision each single-precision +, * and / below is rounded
# exactly as float would round it.
def expected(kind, sec, usec, x, y, z):
    timestamp = f32(f32(sec) + f32(f32(usec) / 1000000.0))
    if kind == b"G":
        scale = lambda count: f32(f32(count) / 131.0)  # noqa: E731
    else:
        scale = lambda count: f32(f32(count) * 0.000244140625)  # noqa: E731
    return (kind, timestamp, scale(x), scale(y), scale(z))


def decode(datagram):
    assert len(datagram) in (17, 34), datagram
    return compact_records(datagram)


def write_replay(path, samples):
    path.write_text("".join(",".join(map(str, s)) + "\n" for s in samples))
    return str(path)


def control(host, query):
    """A control.cgi request from the receiver side: (status, body)."""
    return host.on_receiver(control_request, host.CAMERA_IP, HTTP_PORT, query)



@pytest.fixture
def camera(camera_host, start_daemon, tmp_path):
    """The daemon in the camera namespace replaying GYRO and ACCEL, and a
    receiver socket on 198.18.0.1:5000."""
    trace = tmp_path / "trace.jsonl"
    env = {
        "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus",
        "OVHTTP_LISTEN": f"{CameraHost.CAMERA_IP}:{HTTP_PORT}",
        "CAMSIM_GYRO_REPLAY": write_replay(tmp_path / "gyro.csv", GYRO),
        "CAMSIM_ACCEL_REPLAY": write_replay(tmp_path / "accel.csv", ACCEL),
        "CAMSIM_TRACE": str(trace),
    }
    daemon = start_daemon(env=env, prefix=camera_host.camera_prefix)
    daemon.wait_for("ovhttp: listening on", timeout=10)
    receiver = camera_host.receiver_socket(port=MOTION_PORT)
    yield daemon, receiver, trace
    receiver.close()


def test_replayed_samples_arrive_decoded_in_order(camera_host, camera):
    daemon, receiver, _ = camera
    status, _ = control(camera_host, f"cmd=start&target_ip={CameraHost.RECEIVER_IP}")
    assert status == 200, daemon.stderr
    got = receive_datagrams(receiver, len(GYRO))
    assert control(camera_host, "cmd=stop")[0] == 200
    got += receive_datagrams(receiver, 1, timeout=0.5)  # nothing more may come

    assert {source for _, source in got} == {(CameraHost.CAMERA_IP, MOTION_PORT)}
    # One datagram per pass: the gyroscope record first, then the accelerometer's.
    want = [[expected(b"G", *GYRO[k])] + ([expected(b"A", *ACCEL[k])] if k < len(ACCEL) else [])
            for k in range(len(GYRO))]
    assert [decode(datagram) for datagram, _ in got] == want
    # The stop joined a sender whose last send was one 17-byte record.
    assert "pelvast_log_stop: joined thread: err 0, reval 0x11" in daemon.stderr
    assert daemon.stdout.count("unsubscribe_and_close") == 2


def test_sigterm_while_streaming_ends_the_sender_before_the_exit_cleanup(camera_host, camera):
    daemon, receiver, trace = camera
    assert control(camera_host, f"cmd=start&target_ip={CameraHost.RECEIVER_IP}")[0] == 200
    assert len(receive_datagrams(receiver, len(GYRO))) == len(GYRO), daemon.stderr
    # The sender now polls two drained streams every 250 microseconds.
    assert daemon.stop(signal.SIGTERM) == 0

    assert "write_data_thread leaving" in daemon.stderr
    lines = [json.loads(line) for line in trace.read_text().splitlines()]
    last_subscribe = max(i for i, line in enumerate(lines) if line["req"] == "DC_SUBSCRIBE")
    cleanup = next(i for i in range(last_subscribe, len(lines))
                   if lines[i]["req"] in ("CAM_SET_SENSOR_CONFIG", "DC_UNSUBSCRIBE"))
    assert [line for line in lines[cleanup:] if line["req"] == "DC_READ"] == []
    # The exit-time cleanup still releases both subscriptions.
    assert [line["req"] for line in lines[cleanup:]].count("DC_UNSUBSCRIBE") == 2
    assert daemon.stdout.count("unsubscribe_and_close") == 2
