"""The camera build (-Ddevices=linux -Dhttp=platform, cross-compiled for mipsel).

The platform's HTTP library is replaced by a stand-in built here for the
target, which the daemon links like the real one; the stand-in creates no
handler, so the daemon started under qemu-mipsel ends with status 1.
"""
import json
import os
import pathlib
import subprocess
import tarfile

import pytest

from harness.paths import SOURCE_DIR as TOP
from harness.paths import build_dir

TRIPLET = "mipsel-linux-gnu"


def build_folder():
    return build_dir().resolve()


def sysroot_dir():
    return build_folder() / "mipsel-sysroot"


def run(cmd, **kwargs):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=900, **kwargs)


def check(cmd, **kwargs):
    result = run(cmd, **kwargs)
    assert result.returncode == 0, f"{cmd}: {result.stdout[-3000:]}{result.stderr[-3000:]}"
    return result


@pytest.fixture(scope="module")
def sysroot():
    check([TOP / "scripts/make-sysroot", sysroot_dir()])
    return sysroot_dir() / "sysroot"


@pytest.fixture(scope="module")
def standin(sysroot):
    folder = build_folder() / "ovhttp-standin"
    folder.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, PKG_CONFIG_SYSROOT_DIR=str(sysroot),
               PKG_CONFIG_LIBDIR=str(sysroot / "usr/lib" / TRIPLET / "pkgconfig"))
    cflags = check(["pkg-config", "--cflags", "gio-2.0"], env=env).stdout.split()
    check([f"{TRIPLET}-g++", "-std=c++20", "-shared", "-fPIC", "-Wl,-soname,libovhttp.so",
           "-I", TOP, *cflags, TOP / "tests/cross/ovhttp_standin.cpp",
           "-o", folder / "libovhttp.so"])
    return folder


@pytest.fixture(scope="module")
def camera(standin):
    camera_build = build_folder() / "camera-standin"
    env = dict(os.environ, CAMERA_BUILD_DIR=str(camera_build), OVHTTP_DIR=str(standin),
               SYSROOT_DIR=str(sysroot_dir()))
    output = check([TOP / "scripts/camera-build"], env=env).stdout
    packages = list(camera_build.glob("brenmar-*-mipsel.tar.gz"))
    assert len(packages) == 1, output
    daemon = camera_build / "package-root/usr/local/packages/brenmar/brenmar"
    assert daemon.is_file(), output
    return {"build": camera_build, "package": packages[0], "daemon": daemon, "output": output}


def readelf(*args):
    return check([f"{TRIPLET}-readelf", *args]).stdout


def test_daemon_is_a_32_bit_little_endian_mips_program(camera):
    header = readelf("-h", camera["daemon"])
    assert "ELF32" in header
    assert "little endian" in header
    assert "MIPS R3000" in header
    with tarfile.open(camera["package"]) as package:
        assert "./usr/local/packages/brenmar/brenmar" in package.getnames()


def test_daemon_needs_the_platform_http_library_by_name(camera):
    needed = [line.split("[", 1)[1].rstrip("]")
              for line in readelf("-d", camera["daemon"]).splitlines() if "(NEEDED)" in line]
    assert "libovhttp.so" in needed
    assert {"libglib-2.0.so.0", "libgio-2.0.so.0"} <= set(needed)
    assert not [n for n in needed if "soup" in n or "/" in n], needed
    assert "needs libovhttp.so" in camera["output"]


def test_camera_flavour_holds_no_simulator(camera):
    text = camera["build"].joinpath("brenmar").read_bytes()
    assert b"CAMSIM_" not in text
    assert b"/dev/datacache0" in text


def test_camera_build_compiles_only_the_camera_backends(camera):
    commands = json.loads(camera["build"].joinpath("compile_commands.json").read_text())
    sources = {pathlib.Path(c["directory"], c["file"]).resolve().relative_to(TOP).as_posix()
               for c in commands}
    assert sorted(s for s in sources if s.startswith("platform/")) == [
        "platform/devices/linux/devices.cpp", "platform/devices/linux/files.cpp"]


def test_daemon_runs_under_emulation_and_ends_without_http_handler(camera, standin, sysroot):
    target_libs = [sysroot / "usr/lib" / TRIPLET, sysroot / "lib" / TRIPLET]
    libs = ":".join(str(p) for p in [*target_libs, standin])
    result = run(["qemu-mipsel", "-L", f"/usr/{TRIPLET}", "-E", f"LD_LIBRARY_PATH={libs}",
                  camera["daemon"]])
    assert result.returncode == 1, result.stderr
    assert "ovhttp stand-in: no HTTP handler here" in result.stderr
    assert "Failed to create http handler." in result.stderr


@pytest.mark.parametrize("ovhttp_dir, configures, says", [
    ("", True, "The brenmar daemon is skipped"),
    ("empty", False, "holds no libovhttp"),
])
def test_http_platform_without_the_library(sysroot, tmp_path, ovhttp_dir, configures, says):
    if ovhttp_dir:
        (tmp_path / ovhttp_dir).mkdir()
        ovhttp_dir = str(tmp_path / ovhttp_dir)
    build = tmp_path / "build"
    result = run(["meson", "setup", build,
                  "--cross-file", sysroot_dir() / "sysroot.ini",
                  "--cross-file", TOP / "cross/mipsel-linux-gnu.ini",
                  "-Ddevices=linux", "-Dhttp=platform", "-Dtests=false",
                  f"-Dovhttp_dir={ovhttp_dir}"], cwd=TOP)
    assert (result.returncode == 0) == configures, result.stdout + result.stderr
    assert says in result.stdout
    if configures:
        targets = json.loads(check(["meson", "introspect", build, "--targets"]).stdout)
        names = {t["name"] for t in targets}
        assert "brenmar" not in names
        assert "brenmar_control" in names
