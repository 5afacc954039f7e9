"""brenmar-recv --config FILE: settings from the file, the command line over
them, and a fault in the file named by its file, line and key (status 2)."""
import re
import struct

import pytest

from harness.receiver import run


def precise_gyro(seq):
    return struct.pack("<BIiihhh", 0xE7, seq, 100, seq * 1000, 1, 2, 3)


def test_settings_from_the_file_and_the_command_line_over_them(start_receiver, tmp_path):
    conf = tmp_path / "recv.conf"
    csv = tmp_path / "run.csv"
    conf.write_text("# as an operator writes it\n[receiver]\n"
                    f"count = 50\njson = true\ncsv = {csv}\nmax-sources = 7\n"
                    "record-max-bytes = 1M\n\n[nats]\n")
    recv = start_receiver("--config", str(conf), "--count", "3")
    recv.send(*(precise_gyro(seq) for seq in range(3)))
    assert recv.wait() == 0, recv.stderr
    summary = recv.summary()  # json from the file
    assert summary["records"] == 3  # --count 3 over the file's 50
    assert summary["max_sources"] == 7
    assert len(csv.read_text().splitlines()) == 1 + 3


@pytest.mark.parametrize("text, message", [
    ("[receiver]\nport = abc\n", ":2: port: Cannot parse integer value"),
    ("[receiver]\n\ncount = 0\n", ":3: count: --count must be a whole number of at least 1"),
    ("[receiver]\nduraton = 5\n", ":2: unknown key 'duraton' in [receiver]"),
    ("[receiver]\njson = maybe\n", ":2: json: must be true or false"),
    ("[nats]\nnats = nats://127.0.0.1:1\nnats-replicas = 9\n",
     ":3: nats-replicas: --nats-replicas must be 1 to 5"),
    ("[receiver]\ncamera = http://198.18.0.2/\n",
     ":2: camera: --camera and --record-dir belong to the page"),
])
def test_a_fault_in_the_file_names_file_line_and_key(text, message, tmp_path):
    conf = tmp_path / "recv.conf"
    conf.write_text(text)
    result = run("--config", str(conf))
    assert result.returncode == 2, result.stderr
    assert f"brenmar-recv: {conf}{message}" in result.stderr


def test_a_missing_file_is_a_usage_error(tmp_path):
    result = run("--config", str(tmp_path / "none.conf"))
    assert result.returncode == 2
    assert "--config: " in result.stderr and "none.conf" in result.stderr


def test_the_example_names_real_options_only(tmp_path):
    from harness.paths import SOURCE_DIR  # noqa: PLC0415
    example = (SOURCE_DIR / "data" / "recv.conf").read_text()
    settings = re.findall(r"^#([a-z][a-z-]* = .*)$", example, flags=re.M)
    assert len(settings) > 10
    conf = tmp_path / "recv.conf"
    conf.write_text(re.sub(r"^#([a-z][a-z-]* = )", r"\1", example, flags=re.M))
    # --help ends the run once the file is read: every key and value was taken.
    result = run("--config", str(conf), "--help")
    assert result.returncode == 0, result.stderr
    # Commented out as shipped, it is the receiver's defaults.
    conf.write_text(example)
    assert run("--config", str(conf), "--help").returncode == 0
