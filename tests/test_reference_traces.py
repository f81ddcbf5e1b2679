"""Traces of a few small scenarios against those recorded in tests/data/reference_traces.npz.

Faster arithmetic in the core may round differently, so each station's component may move by at
most 1e-5 of its RMS; where a sample is zero (before an arrival, or after every window ends) and
how long the record is must not move at all, since those come from the random streams and the
placement of windows, not from rounding.
"""

import importlib.util
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parent / "data"
TOLERANCE = 1e-5


def _maker():
    found = importlib.util.spec_from_file_location("make_reference_traces", DATA / "make_reference_traces.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


MAKER = _maker()


relative_rms = MAKER.relative_rms


@pytest.fixture(scope="module")
def reference():
    with np.load(DATA / "reference_traces.npz") as stored:
        return {name: stored[name] for name in stored.files}


@pytest.fixture(scope="module")
def cases(tx):
    return MAKER.scenarios(tx)


def test_every_scenario_is_recorded(reference, cases):
    assert sorted(reference) == sorted(cases)


@pytest.mark.parametrize("name", ["direct", "rays_sigma_fmax", "straight_fixture"])
def test_traces_match_the_reference(reference, cases, name):
    expected = reference[name]
    traces = MAKER.run(*cases[name])
    assert traces.dtype == expected.dtype and traces.shape == expected.shape
    assert np.all(np.isfinite(traces))
    # Every station and component has signal, so the relative measure means something.
    assert np.all(np.sqrt(np.mean(expected.astype(np.float64) ** 2, axis=-1)) > 0)
    np.testing.assert_array_equal(traces == 0, expected == 0, err_msg="the zero samples moved")
    worst = relative_rms(traces, expected).max()
    assert worst <= TOLERANCE, f"{name}: relative RMS difference {worst:.3g}"


def test_the_measure_sees_a_change_of_one_part_in_ten_thousand(reference):
    expected = reference["direct"]
    assert relative_rms(expected * np.float32(1 + 1e-4), expected).max() > TOLERANCE
    assert relative_rms(expected, expected).max() == 0
