"""The simulated camera host itself: a private link, parallel hosts, and a
clean-up that leaves nothing behind."""
import subprocess
import sys

from harness.camera_host import CameraHost

SEND = ("import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "s.bind(('0.0.0.0', 5000)); s.sendto(sys.argv[1].encode(), ('198.18.0.1', 5000))")


def links():
    return subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout


def test_parallel_hosts_each_link_camera_to_receiver_and_leave_nothing():
    hosts = [CameraHost(), CameraHost()]
    try:
        # Both receive on 198.18.0.1:5000 and both cameras send from port 5000.
        receivers = [host.receiver_socket(port=5000) for host in hosts]
        for n, host in enumerate(hosts):
            host.run_camera([sys.executable, "-c", SEND, f"camera {n}"], check=True)
        for n, sock in enumerate(receivers):
            sock.settimeout(10)
            assert sock.recvfrom(64) == (f"camera {n}".encode(), (CameraHost.CAMERA_IP, 5000))
            sock.close()
        # Nothing is routed off the pair.
        route = hosts[0].run_camera(["ip", "route", "get", "192.0.2.1"], capture_output=True)
        assert route.returncode != 0
    finally:
        for host in hosts:
            host.close()
    for host in hosts:
        assert host.namespaces_left() == []
        assert f"bmc{host.suffix}" not in links() and f"bmr{host.suffix}" not in links()


def test_close_ends_what_still_runs_inside():
    host = CameraHost()
    sleeper = subprocess.Popen([*host.camera_prefix, "sleep", "600"])
    try:
        host.close()
        assert sleeper.wait(timeout=10) != 0
    finally:
        if sleeper.poll() is None:
            sleeper.kill()
    assert host.namespaces_left() == []
