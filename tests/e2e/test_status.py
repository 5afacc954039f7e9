"""status.cgi on the real daemon: what the camera holds, read-only; and the
harness's storage roots, which no two runs share."""
import json

from harness.clients import HTTP_PORT, HttpControl
from harness.daemon import Daemon
from harness.processes import wait_until

STATUS = "/local/brenmar/status.cgi"


def status(cam, query=None):
    code, body = cam.http.request(query, path=STATUS)
    assert code == 200, body
    return json.loads(body)


def test_status_tells_the_settings_and_the_recording_and_changes_nothing(make_camera,
                                                                       camera_host):
    cam = make_camera()
    held = status(cam)
    assert held["storage_root"] == str(camera_host.storage_root)
    assert (held["running"], held["target_ip"], held["disk_id"], held["recording"]) == (
        False, None, None, None)
    assert (held["write_interval_seconds"], held["wait_interval_seconds"]) == (10, 300)

    # Whatever a request to it carries is not applied.
    after = status(cam, "cmd=start&target_ip=198.18.0.1&gyro_rate_div=5&write_interval_seconds=3")
    assert after == held
    assert cam.http.request(path="/local/brenmar/control.cgi",
                            query="gyro_rate_div=5&accel_enabled=0&record_format=precise"
                                  "&write_interval_seconds=3&wait_interval_seconds=1")[0] == 200
    held = status(cam)
    assert (held["gyro_rate_div"], held["accel_enabled"], held["record_format"],
            held["write_interval_seconds"], held["wait_interval_seconds"]) == (
        5, False, "precise", 3, 1)
    assert held["running"] is False

    # A start on a disk that is not there yet waits for it; once its folder is there it records.
    assert cam.http.request(f"cmd=start&disk_id=SD_DISK&target_ip={camera_host.RECEIVER_IP}"
                            "&accel_enabled=1")[0] == 200
    held = status(cam)
    assert held["running"] and held["disk_id"] == "SD_DISK" and held["target_ip"] == "198.18.0.1"
    assert held["statistics"]["target"] == "198.18.0.1"
    assert held["recording"]["state"] == "waiting for disk", held
    uuid = held["recording"]["uuid"]
    (camera_host.storage_root / "SD_DISK").mkdir()
    assert wait_until(lambda: status(cam)["recording"]["state"] == "recording", 15), status(cam)
    assert wait_until(lambda: status(cam)["statistics"]["recorded_records"] > 0, 15)
    assert (camera_host.storage_root / "SD_DISK" / "brenmar-logs" / uuid).is_dir()

    # A stop forgets the target and the disk; the counts of the run stay.
    assert cam.http.request("cmd=stop")[0] == 200
    held = status(cam)
    assert (held["running"], held["target_ip"], held["disk_id"], held["recording"]) == (
        False, None, None, None)
    assert held["statistics"]["recorded_records"] > 0 and held["statistics"]["target"] is None


def test_a_daemon_started_alone_has_a_storage_root_of_its_own(camera_host, tmp_path):
    daemon = Daemon(env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus"},
                    prefix=camera_host.camera_prefix)
    http = HttpControl(camera_host.camera_ns, "127.0.0.1", HTTP_PORT)
    try:
        daemon.wait_for("ovhttp: listening on", timeout=10)
        root = daemon.storage_root
        assert root.is_dir() and root != camera_host.storage_root
        assert not any(root.iterdir())  # made for this daemon, not one shared with others
        # It records there: a start on a disk made in it finds the disk.
        (root / "sd0").mkdir()
        assert http.request("cmd=start&disk_id=sd0")[0] == 200
        assert wait_until(lambda: any((root / "sd0" / "brenmar-logs").glob("*/0000.blog")), 15)
        assert http.request("cmd=stop")[0] == 200
    finally:
        http.close()
        daemon.close()
    assert not root.exists()
