"""Each program's --help and its page in docs/ name the same options; the
control.cgi parameters are those of docs/control.md and of the camera page."""
import json
import re
import subprocess

import pytest

from harness.paths import SOURCE_DIR, recv_binary

OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]+")
# The options a page describes: those its tables list in their first column.
TABLE_OPTION = re.compile(r"^\| [^|]*?`(--[a-z][a-z0-9-]+)", re.MULTILINE)


def help_text(argv):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=30,
                            stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr
    return result.stdout


def pages(names):
    return "\n".join((SOURCE_DIR / "docs" / name).read_text() for name in names)


def program(name):
    """How to run one program's --help."""
    if name == "brenmar-recv":
        return [str(recv_binary()), "--help"]
    if name == "private-bus":
        return ["/usr/bin/python3", str(SOURCE_DIR / "scripts" / name), "--help"]
    return [str(SOURCE_DIR / "scripts" / name), "--help"]


# (program, its pages, whether its options are the rows of the pages' option tables;
# otherwise the pages name each of them somewhere)
PROGRAMS = [
    ("brenmar-recv", ["brenmar-recv.md", "nats.md"], True),
    ("demo", ["demo.md"], False),
    ("camera-fleet", ["simulator.md"], False),
    ("make-package", ["install.md"], False),
    ("private-bus", ["control.md"], False),
]


@pytest.mark.parametrize("name,page_names,table", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_help_and_page_name_the_same_options(name, page_names, table):
    helped = set(OPTION.findall(help_text(program(name)))) | {"--help"}
    text = pages(page_names)
    assert len(helped) > 1, "no option found in --help"
    if table:
        assert sorted(set(TABLE_OPTION.findall(text))) == sorted(helped)
    else:
        assert sorted(o for o in helped - {"--help"} if o not in text) == []


# A row of the endpoint's parameter list: {"name", ControlParameterKind::kind}.
LIST_ROW = re.compile(r'\{"([a-z_]+)", ControlParameterKind::([a-z_]+)\}')
SETTING_KINDS = {"checked_number", "number", "record_format"}


def control_parameters():
    """(name, kind) of each control.cgi parameter, in the list's order."""
    rows = LIST_ROW.findall((SOURCE_DIR / "control" / "control_settings.h").read_text())
    assert rows, "no row found in the list"
    return rows


def test_control_page_tables_the_parameters_of_the_list():
    text = (SOURCE_DIR / "docs" / "control.md").read_text()
    table = text.split("### Parameters", 1)[1].split("\n\n", 2)[1]
    documented = [name for line in table.splitlines()[2:]
                  for name in re.findall(r"`([a-z_]+)`", line.split("|")[1])]
    assert sorted(documented) == sorted(name for name, _ in control_parameters())


def test_camera_page_sends_the_parameters_of_the_list():
    rows = control_parameters()
    given = json.loads((SOURCE_DIR / "web" / "camera" / "settings.json").read_text())
    assert given == {"parameters": [name for name, _ in rows],
                     "settings": [name for name, kind in rows if kind in SETTING_KINDS]}


def test_the_manual_page_is_in_step_with_help():
    from harness.paths import build_dir  # noqa: PLC0415
    page = build_dir() / "tools" / "recv" / "brenmar-recv.1"
    if not page.exists():
        pytest.skip("built without help2man: no manual page")
    # roff: \- a hyphen, \fB and the like a font.
    text = re.sub(r"\\f[BIRP]", "", page.read_text().replace("\\-", "-"))
    helped = set(OPTION.findall(help_text(program("brenmar-recv"))))
    assert helped and sorted(helped - set(OPTION.findall(text))) == []
    # The page's own sections name the files the service reads.
    assert "/etc/brenmar/recv.conf" in text and ".SH \"EXIT STATUS\"" in text
