"""The daemon on the simulated camera, ended by SIGTERM while it streams."""
import json
import signal

from harness.camera_host import receive_datagrams
from test_http import curl_on_camera, no_bus  # noqa: F401  (no_bus is a fixture)

WORD = 0x00A50000


def test_sigterm_while_streaming_restores_the_word_and_writes_stats(
        camera_host, start_daemon, no_bus, tmp_path):  # noqa: F811
    trace, stats = tmp_path / "trace.jsonl", tmp_path / "stats.json"
    daemon = start_daemon(env={**no_bus, "CAMSIM_TRACE": str(trace), "CAMSIM_STATS": str(stats),
                               "CAMSIM_CONFIG_WORD": hex(WORD)},
                          prefix=camera_host.camera_prefix)
    daemon.wait_for("ovhttp: listening on http://127.0.0.1:8080/", timeout=10)
    receiver = camera_host.receiver_socket(port=5000)
    try:
        assert curl_on_camera(camera_host, f"cmd=start&target_ip={camera_host.RECEIVER_IP}") \
            == (200, "")
        assert len(receive_datagrams(receiver, 50)) == 50, daemon.stderr
        assert daemon.stop(signal.SIGTERM) == 0
    finally:
        receiver.close()

    lines = [json.loads(line) for line in trace.read_text().splitlines()]
    subscribed = {line["name"]: line["ret"] for line in lines
                  if line["req"] == "DC_SUBSCRIBE"}
    assert set(subscribed) == {"gyro_raw", "accel_raw"}
    # The exit handler: the saved word back, then slot 0 (gyro) before slot 1.
    released = [line["subscription_id"] for line in lines if line["req"] == "DC_UNSUBSCRIBE"]
    assert released == [subscribed["gyro_raw"], subscribed["accel_raw"]]
    last_set = [line for line in lines if line["req"] == "CAM_SET_SENSOR_CONFIG"][-1]
    assert last_set["value"] == WORD and last_set["ret"] == 0
    assert daemon.stdout.count("unsubscribe_and_close") == 2

    counters = json.loads(stats.read_text())
    for name in ("gyro_raw", "accel_raw"):
        stream = counters["streams"][name]
        assert 0 < stream["delivered"] <= stream["produced"], counters
    assert counters["fifo_depth"] == 512
    assert counters["clock_zero_realtime_ns"] > 0
