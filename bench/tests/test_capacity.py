"""The capacity steps: which side was the limit, and more generators where they fell
short, against a model of generators and a receiver of known capacities."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from benchlib import capacity_steps, limit_text  # noqa: E402


def model(receiver, per_generator):
    """step(rate, generators): the generators reach what the rate asks up to their
    capacity (flat out: their capacity); the receiver takes up to its own whole."""
    def step(rate, generators):
        reached = generators * per_generator if rate == 0 else \
            min(rate, generators * per_generator)
        return reached, 1.0, reached <= receiver, {}
    return step


K = 1000
CASES = [
    # receiver, per generator, rates, first, most -> limit, best, generators of each step
    ("receiver_first", 300 * K, 1000 * K, [100 * K, 200 * K, 400 * K, 0], 2, 8,
     "receiver", 200 * K, [2, 2, 2]),
    ("generators_doubled_then_machine", 1000 * K, 100 * K, [100 * K, 300 * K, 0], 2, 4,
     "machine", 400 * K, [2, 2, 4, 4]),
    ("doubled_until_the_receiver_loses", 250 * K, 100 * K, [100 * K, 400 * K], 1, 8,
     "receiver", 200 * K, [1, 1, 2, 4]),
    ("doubling_stops_at_most", 10_000 * K, 100 * K, [500 * K], 2, 3,
     "machine", 300 * K, [2, 3]),
    ("steps_end_first", 1000 * K, 1000 * K, [100 * K, 200 * K], 1, 8,
     "steps", 200 * K, [1, 1]),
    # 96 % of the rate is the rate reached; 94 % is not.
    ("just_reached", 1000 * K, 96 * K, [100 * K], 1, 1, "steps", 96 * K, [1]),
    ("just_short", 1000 * K, 94 * K, [100 * K], 1, 1, "machine", 94 * K, [1]),
]

REFINED = [
    # receiver, rates, refine -> best, the rates of the steps
    ("halved_twice_up", 360 * K, [100 * K, 200 * K, 400 * K], 2, 350 * K,
     [100 * K, 200 * K, 400 * K, 300 * K, 350 * K]),
    ("halved_twice_down", 240 * K, [100 * K, 200 * K, 400 * K], 2, 200 * K,
     [100 * K, 200 * K, 400 * K, 300 * K, 250 * K]),
    # Flat out has no upper rate to halve toward; a first step lost has no lower one.
    ("flat_out_not_halved", 250 * K, [200 * K, 0], 2, 200 * K, [200 * K, 0]),
    ("first_step_lost", 50 * K, [100 * K, 200 * K], 2, 0, [100 * K]),
    ("no_refine", 360 * K, [100 * K, 400 * K], 0, 100 * K, [100 * K, 400 * K]),
]


@pytest.mark.parametrize("receiver,per,rates,first,most,limit,best,generators", [
    c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_limit_and_generators(receiver, per, rates, first, most, limit, best, generators):
    c = capacity_steps(rates, model(receiver, per), first, most)
    assert (c["limit"], c["best"], [s["generators"] for s in c["steps"]]) == \
        (limit, best, generators)
    assert limit_text(c).startswith({"receiver": "limit: the receiver",
                                     "machine": "limit: the machine",
                                     "steps": "limit: not reached"}[limit])


@pytest.mark.parametrize("receiver,rates,refine,best,stepped", [c[1:] for c in REFINED],
                         ids=[c[0] for c in REFINED])
def test_a_receiver_limit_is_halved_toward(receiver, rates, refine, best, stepped):
    c = capacity_steps(rates, model(receiver, 1000 * K), 1, 1, refine=refine)
    assert (c["limit"], c["best"], [s["rate"] for s in c["steps"]]) == \
        ("receiver", best, stepped)
    # The limit names the lowest step lost, not the last step tried.
    lowest_lost = min(s["reached_per_s"] for s in c["steps"] if s["reached_per_s"] > receiver)
    assert f"({lowest_lost / K:.0f}k/s from" in limit_text(c)
