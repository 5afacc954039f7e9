"""Every recording format is a sink of one kind: the CSV and gcsv of a fixed
log read back with --open keep the bytes the receiver wrote before that (the
digests below were taken from its build of then), plain and per camera."""
import hashlib

import pytest

from harness import receiver
from harness.camera_logs import FIXED_UUID, fixed_log

SOURCE = f"cam-9 log {FIXED_UUID}"
CSV = "f6aec9f7db24baddc1ee996732d3b6de8215d499b98f3ca7fdc969773436e31c"
GCSV = "c7dd1620650ba5608e9e4e244225813f878034c17b7221ae78de3815b4e29ca6"


@pytest.mark.parametrize("args, digests", [
    (["--csv", "a.csv", "--gcsv", "a.gcsv"], {"a.csv": CSV, "a.gcsv": GCSV}),
    (["--csv", "b.csv", "--gcsv", "b.gcsv", "--arrival-times", "--orientation", "yXz"],
     {"b.csv": "549e90034df779099788ce026c426bf3a0e412f3a1ce28c34fb958921a23cc3d",
      "b.gcsv": "b535f39b36b80f349c61fa56ebf5ce950c2242afed520bbfc7fda306e8bd439a"}),
    (["--csv", "c-{source}.csv", "--gcsv", "c-{source}.gcsv"],
     {f"c-{SOURCE}.csv": CSV, f"c-{SOURCE}.gcsv": GCSV}),
], ids=["plain", "arrivals-orientation", "per-camera"])
def test_csv_and_gcsv_of_a_fixed_log_keep_their_bytes(tmp_path, args, digests):
    log = tmp_path / "fixed.blog"
    log.write_bytes(fixed_log())
    run = receiver.run("--open", str(log), *args, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    written = {p.name: hashlib.sha256(p.read_bytes()).hexdigest()
               for p in tmp_path.iterdir() if p.name != log.name}
    assert written == digests
