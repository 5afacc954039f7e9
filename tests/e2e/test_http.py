"""control.cgi through the real HTTP host, with real clients (http.client, curl)."""
import re
import socket

import pytest

from harness.camera_host import receive_datagrams
from harness.clients import ENDPOINT, http_exchange
from harness.processes import wait_until

LISTENING = re.compile(r"ovhttp: listening on http://([\d.]+):(\d+)/")
SETUP_WARNING = ("[WARN]: request_handler:210:request_handler_setup(): "
                 "Failed to create http handler.")
MAIN_WARNING = "[WARN]: app_main:95:main(): Failed to create http handler."


def listening_port(daemon):
    daemon.wait_for("ovhttp: listening on", timeout=10)
    return int(LISTENING.search(daemon.stderr).group(2))


def request(port, target, method="GET", body=None, headers=None):
    status, reply_headers, content = http_exchange("127.0.0.1", port, target, method, body,
                                                   headers)
    return status, reply_headers.get("Content-Type"), content


@pytest.fixture
def no_bus(tmp_path):
    """Keeps the daemon off the machine's own system bus."""
    return {"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus"}


@pytest.fixture
def loopback_daemon(start_daemon, no_bus):
    """The daemon in this namespace on a port of the system's choosing; it
    must never start logging here (the sender binds UDP 5000)."""
    daemon = start_daemon(env={**no_bus, "OVHTTP_LISTEN": "127.0.0.1:0"})
    return daemon, listening_port(daemon)


@pytest.mark.parametrize("target, status, body", [
    (f"{ENDPOINT}?cmd=START", 501, b""),
    (f"{ENDPOINT}?cmd=restart&write_interval_seconds=12x", 501, b""),
    (f"{ENDPOINT}?cmd=start", 400, b"Error: 3002 Disk id is required"),
    (f"{ENDPOINT}?cmd=stop&write_interval_seconds=12x", 400, b"Error: 6002 "),
    ("/local/brenmar/settings.cgi?cmd=start", 400,
     b"Error: 7000 Unexpected internal application error"),
    (f"{ENDPOINT}/?cmd=stop", 400, b"Error: 7000 Unexpected internal application error"),
    (f"{ENDPOINT}?cmd=stop", 200, b""),
    (ENDPOINT, 200, b""),
])
def test_replies_without_logging(loopback_daemon, target, status, body):
    daemon, port = loopback_daemon
    assert request(port, target) == (status, "text/plain", body), daemon.stderr


def test_form_post_is_a_request_like_get(loopback_daemon):
    daemon, port = loopback_daemon
    reply = request(port, ENDPOINT, method="POST", body="cmd=START",
                    headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert reply == (501, "text/plain", b""), daemon.stderr
    assert "unknown cmd START" in daemon.stderr


def test_each_request_is_handled_once_and_logged(loopback_daemon):
    daemon, port = loopback_daemon
    for _ in range(3):
        assert request(port, f"{ENDPOINT}?cmd=stop")[0] == 200
    assert daemon.stop() == 0
    assert daemon.stderr.count("query: cmd=stop") == 3
    assert daemon.stderr.count("send_stop_cmd ret: 0") == 3


@pytest.mark.parametrize("taken", [True, False], ids=["port taken", "bad address"])
def test_no_http_handler_exits_1_before_the_logger(start_daemon, system_bus, taken):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        listen = f"127.0.0.1:{holder.getsockname()[1]}" if taken else "localhost:8080"
        daemon = start_daemon(env={**system_bus.env, "OVHTTP_LISTEN": listen})
        assert daemon.proc.wait(timeout=10) == 1
    lines = daemon.stderr.splitlines()
    why = "cannot listen on" if taken else "not a dotted IPv4 address"
    assert any(line.startswith("ovhttp: ") and why in line for line in lines), daemon.stderr
    warnings = [line.split(": ", 1)[1].rstrip() for line in lines if "[WARN]" in line]
    assert warnings == [SETUP_WARNING, MAIN_WARNING]
    # No logger, so no D-Bus service: the name was never asked for.
    assert "dbus_owner_id" not in daemon.stderr


# --- streaming, with the daemon on a simulated camera ---------------------

def curl_on_camera(camera_host, query):
    """curl on the camera itself, against the default listen address."""
    result = camera_host.run_camera(
        ["curl", "-sS", "--noproxy", "*", "--max-time", "10", "-o", "-",
         "-w", "\n%{http_code}", f"http://127.0.0.1:8080{ENDPOINT}?{query}"],
        capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    body, _, code = result.stdout.rpartition("\n")
    return int(code), body



def test_start_restart_stop_over_http(camera_host, start_daemon, no_bus):
    daemon = start_daemon(env=no_bus, prefix=camera_host.camera_prefix)
    daemon.wait_for("ovhttp: listening on http://127.0.0.1:8080/", timeout=10)
    receiver = camera_host.receiver_socket(port=5000)
    try:
        assert curl_on_camera(camera_host, f"cmd=start&target_ip={camera_host.RECEIVER_IP}") \
            == (200, "")
        got = receive_datagrams(receiver, 20)
        assert len(got) == 20, daemon.stderr
        assert {sender for _, sender in got} == {(camera_host.CAMERA_IP, 5000)}
        assert {len(data) for data, _ in got} <= {17, 34}

        # A second start is refused by the logger, answered 200 all the same.
        assert curl_on_camera(camera_host, f"cmd=start&target_ip={camera_host.RECEIVER_IP}") \
            == (200, "")
        assert "send_start_cmd ret: -1" in daemon.stderr
        assert len(receive_datagrams(receiver, 20)) == 20, "logging did not go on"

        assert curl_on_camera(camera_host, "cmd=stop") == (200, "")
        assert "send_stop_cmd ret: 0" in daemon.stderr
        # The reply comes after the join: what is still queued was sent before.
        assert wait_until(lambda: receive_datagrams(receiver, 1, timeout=1.0) == [], timeout=10,
                          interval=0)
        assert daemon.stop() == 0
    finally:
        receiver.close()


def test_settings_of_one_request_hold_for_the_next(camera_host, start_daemon, no_bus):
    daemon = start_daemon(env=no_bus, prefix=camera_host.camera_prefix)
    daemon.wait_for("ovhttp: listening on", timeout=10)
    receiver = camera_host.receiver_socket(port=5000)
    try:
        # Accelerometer only: every datagram then holds one 17-byte record.
        assert curl_on_camera(camera_host, "gyro_enabled=0&accel_enabled=1") == (200, "")
        assert curl_on_camera(camera_host, f"cmd=start&target_ip={camera_host.RECEIVER_IP}") \
            == (200, "")
        got = receive_datagrams(receiver, 20)
        assert len(got) == 20, daemon.stderr
        assert {len(data) for data, _ in got} == {17}
        assert curl_on_camera(camera_host, "cmd=stop") == (200, "")
    finally:
        receiver.close()
