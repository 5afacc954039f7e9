"""bench/run itself, with rows of its own: a row that fails is written into the
table, the JSON and the JUnit file as failed, the other rows still run and
write their figures, and the run ends with status 1."""
import importlib.machinery
import importlib.util
import json
import pathlib
import sys
import types
import xml.etree.ElementTree as ET

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(BENCH))
from benchlib import Figure, RowResult  # noqa: E402
from harness.paths import recv_binary  # noqa: E402


def load_driver():
    loader = importlib.machinery.SourceFileLoader("bench_run", str(BENCH / "run"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def fake_build(folder):
    """The programs the driver looks for before it starts; the rows here run none."""
    for path in (folder / "brenmar", recv_binary(folder), folder / "bench" / "sendto_ref"):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.touch()
    return folder


@pytest.fixture
def run_with_rows(tmp_path, monkeypatch, capsys):
    """run(ROWS): the driver's status, its table and what it wrote to --json and --junit."""
    def run(rows, *extra):
        module = types.ModuleType("rows")
        module.ROWS, module.GROUPS = rows, {}
        monkeypatch.setitem(sys.modules, "rows", module)
        junit, raw = tmp_path / "bench.xml", tmp_path / "bench.json"
        monkeypatch.setattr(sys, "argv", ["run", "--build", str(fake_build(tmp_path / "build")),
                                          "--junit", str(junit), "--json", str(raw), *extra])
        status = load_driver().main()
        table = [line for line in capsys.readouterr().out.splitlines() if line.startswith("|")]
        return status, table, json.loads(raw.read_text()), ET.parse(junit).getroot()
    return run


def good(bench):
    return RowResult([Figure(2, "good measure", f"42 units ({bench.mode})", "-", "how")],
                     {"units": 42})


def broken(bench):
    raise RuntimeError("the daemon did not answer\n--- stderr\nbind failed")


def without_tool(bench):
    return RowResult([Figure(7, "tool measure", "wrk not installed", "-", "-")],
                     skipped="wrk not installed")


def test_a_failed_row_is_written_as_failed_and_the_others_still_run(run_with_rows):
    status, table, raw, junit = run_with_rows(
        {"broken": broken, "good": good, "tool": without_tool}, "--smoke")
    assert status == 1
    assert "| 2 | good measure | 42 units (smoke) | - | how |" in table
    assert "| 7 | tool measure | wrk not installed | - | - |" in table
    assert ("| - | row broken | FAILED: RuntimeError: the daemon did not answer --- stderr "
            "bind failed | - | - |") in table
    assert raw["good"] == {"units": 42}
    assert "bind failed" in raw["broken"]["error"]["traceback"]

    cases = {case.get("name"): case for case in junit.iter("testcase")}
    assert list(cases) == ["broken", "good", "tool"]
    assert (junit.get("tests"), junit.get("failures"), junit.get("skipped")) == ("3", "1", "1")
    (failure,) = cases["broken"]
    assert failure.tag == "failure" and "the daemon did not answer" in failure.get("message")
    assert "Traceback" in failure.text
    assert list(cases["good"]) == []
    assert [child.tag for child in cases["tool"]] == ["skipped"]


def test_a_run_whose_rows_all_work_ends_with_status_0(run_with_rows):
    status, table, _, junit = run_with_rows({"good": good}, "--quick")
    assert status == 0
    assert "| 2 | good measure | 42 units (quick) | - | how |" in table
    assert junit.get("failures") == "0"
