"""The installable package: the tree `meson install` puts down, the systemd
unit in it, and the archive scripts/make-package makes with its manifest."""
import hashlib
import io
import json
import pathlib
import platform
import re
import subprocess
import tarfile

import pytest

from harness.paths import SOURCE_DIR, build_dir

TOP = SOURCE_DIR

UNIT = "brenmar.service"


def meson_json(what):
    return json.loads(subprocess.run(["meson", "introspect", str(build_dir()), what],
                                     check=True, capture_output=True, text=True).stdout)


def build_option(name):
    return next(o["value"] for o in meson_json("--buildoptions") if o["name"] == name)


def relative(path):
    return path.lstrip("/")


PREFIX = relative(build_option("prefix"))
DAEMON = relative(build_option("package_dir")) + "/brenmar"
POLICY = f"{PREFIX}/{build_option('datadir')}/dbus-1/system.d/com.orvane.brenmar.conf"
UNIT_PATH = f"{PREFIX}/lib/systemd/system/{UNIT}"
MANIFEST = relative(build_option("package_dir")) + "/manifest.json"
LEVEL_FILE = relative(build_option("package_dir")) + "/log_level.txt"
PAGE = relative(build_option("package_dir")) + "/html/index.html"


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    root = tmp_path_factory.mktemp("destdir")
    subprocess.run(["meson", "install", "-C", str(build_dir()), "--no-rebuild", "--quiet",
                    "--destdir", str(root)], check=True, capture_output=True, timeout=300)
    return root


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("package")
    result = subprocess.run([str(TOP / "scripts" / "make-package"), "--output", str(out),
                             str(build_dir())], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    archives = list(out.iterdir())
    assert [str(a) for a in archives] == [result.stdout.strip()]
    return archives[0]


def unit_settings(path):
    """[(section, key, value)] in file order; a key may come more than once."""
    settings, section = [], None
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, value = line.split("=", 1)
        settings.append((section, key.strip(), value.strip()))
    return settings


@pytest.mark.parametrize("path, mode, rendered", [
    (DAEMON, 0o755, False),
    (LEVEL_FILE, 0o644, False),
    (PAGE, 0o644, False),
    (POLICY, 0o644, True),
    (UNIT_PATH, 0o644, True),
])
def test_install_puts_each_piece_in_its_place(installed, path, mode, rendered):
    file = installed / path
    assert file.is_file(), sorted(str(p.relative_to(installed)) for p in installed.rglob("*"))
    assert file.stat().st_mode & 0o777 == mode
    if rendered:  # from a template: no placeholder left
        assert not re.search(r"@[A-Z_]+@", file.read_text())


def test_installed_page_is_the_settings_page_with_its_assets(installed):
    folder = (installed / PAGE).parent
    assert sorted(p.name for p in folder.iterdir()) == ["app.js", "index.html", "settings.json", "style.css"]
    assert (folder / "index.html").read_bytes() == (TOP / "web/camera/index.html").read_bytes()


def test_installed_level_file_asks_for_no_debug_lines(installed):
    assert (installed / LEVEL_FILE).read_text() == "log=vvv\n"


def test_installed_policy_is_the_service_policy(installed):
    text = (installed / POLICY).read_text()
    assert f'<policy user="{build_option("service_user")}">' in text
    assert '<allow own="com.orvane.brenmar"/>' in text


def test_unit_passes_systemd_analyze_verify(installed):
    # Inside the install tree, so that ExecStart must name the installed
    # daemon; the units it pulls in (dbus.socket, ...) are the host's business.
    result = subprocess.run(["systemd-analyze", "verify", "--recursive-errors=no",
                             f"--root={installed}", f"/{UNIT_PATH}"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    # Settings systemd cannot parse are only warned about: there must be none.
    assert result.stdout + result.stderr == ""


@pytest.mark.parametrize("key, value", [
    ("Type", "dbus"),
    ("BusName", "com.orvane.brenmar"),
    ("ExecStart", "/" + DAEMON),
    ("NoNewPrivileges", "yes"),
    ("ProtectSystem", "strict"),
    ("ProtectHome", "yes"),
    ("PrivateTmp", "yes"),
    ("RestrictAddressFamilies", "AF_UNIX AF_INET"),
    ("DevicePolicy", "closed"),
    ("CapabilityBoundingSet", ""),
])
def test_unit_service_setting(installed, key, value):
    settings = [(k, v) for section, k, v in unit_settings(installed / UNIT_PATH)
                if section == "Service"]
    assert [v for k, v in settings if k == key] == [value]


def test_unit_allows_exactly_the_two_sensor_devices(installed):
    allowed = {v for section, k, v in unit_settings(installed / UNIT_PATH)
               if section == "Service" and k == "DeviceAllow"}
    assert allowed == {"/dev/datacache0 rw", "/dev/cam0 rw"}
    keys = {k for _, k, _ in unit_settings(installed / UNIT_PATH)}
    # A private /dev would hide the devices the allow list opens.
    assert "PrivateDevices" not in keys


def test_archive_is_named_for_version_and_architecture(package):
    version = meson_json("--projectinfo")["version"]
    assert package.name == f"brenmar-{version}-{platform.machine()}.tar.gz"


def test_archive_holds_exactly_the_files_its_manifest_names(package, installed):
    with tarfile.open(package) as archive:
        members = {m.name.removeprefix("./"): m for m in archive.getmembers()}
        manifest = json.load(archive.extractfile("./" + MANIFEST))
        contents = {name: archive.extractfile(m).read() for name, m in members.items()
                    if m.isfile()}
    assert {k: manifest[k] for k in ("name", "version")} == {
        "name": "brenmar", "version": meson_json("--projectinfo")["version"]}
    assert package.name.endswith(f"-{manifest['architecture']}.tar.gz")

    named = {f["path"]: f for f in manifest["files"]}
    # Files only: unpacking at / must not touch the modes of existing folders.
    assert all(m.isfile() for m in members.values()), [n for n, m in members.items()
                                                       if not m.isfile()]
    assert set(members) == set(named) | {MANIFEST}
    for path, entry in named.items():
        data = contents[path]
        assert (entry["size"], entry["sha256"]) == (len(data),
                                                    hashlib.sha256(data).hexdigest()), path
        assert (members[path].uid, members[path].gid) == (0, 0)
    # The tree meson install puts down, file for file, with the manifest added.
    tree = {str(p.relative_to(installed)) for p in installed.rglob("*") if p.is_file()}
    assert set(named) == tree
    for path in tree:
        assert contents[path] == (installed / path).read_bytes(), path
        assert members[path].mode & 0o777 == (installed / path).stat().st_mode & 0o777, path
    assert {DAEMON, LEVEL_FILE, POLICY, UNIT_PATH} <= tree


def test_the_debian_package_of_the_host_side(tmp_path):
    """make deb: the receiver, its units, the example configuration as a
    conffile, the manual page and docs; lintian finds no error."""
    made = subprocess.run([str(TOP / "scripts" / "make-deb"), "--output", str(tmp_path),
                           str(build_dir() / "deb")], capture_output=True, text=True,
                          timeout=900)
    assert made.returncode == 0, made.stderr
    deb = pathlib.Path(made.stdout.strip())
    assert deb.parent == tmp_path and deb.name.startswith("brenmar-recv_")
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], check=True, capture_output=True,
                             text=True).stdout
    files = {line.split()[-1].lstrip(".") for line in listing.splitlines()
             if line.startswith("-")}
    assert {"/usr/bin/brenmar-recv", "/usr/lib/systemd/system/brenmar-recv.service",
            "/usr/lib/systemd/system/brenmar-recv@.service", "/etc/brenmar/recv.conf",
            "/usr/share/man/man1/brenmar-recv.1.gz", "/usr/share/doc/brenmar-recv/copyright",
            "/usr/share/doc/brenmar-recv/metrics.md.gz"} <= files
    # The host side only: no daemon, no camera page.
    assert not [f for f in files if "packages/brenmar" in f]
    conffiles = subprocess.run(["dpkg-deb", "-I", str(deb), "conffiles"], check=True,
                               capture_output=True, text=True).stdout.split()
    assert conffiles == ["/etc/brenmar/recv.conf"]
    unit = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True,
                          capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(unit)) as tar:
        text = tar.extractfile("./usr/lib/systemd/system/brenmar-recv.service").read().decode()
    assert "ExecStart=/usr/bin/brenmar-recv --config /etc/brenmar/recv.conf" in text
    lint = subprocess.run(["lintian", "--fail-on", "error", str(deb)], capture_output=True,
                          text=True, timeout=600)
    assert lint.returncode == 0, lint.stdout + lint.stderr
    assert not [line for line in lint.stdout.splitlines() if line.startswith("E:")]
