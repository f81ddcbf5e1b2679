"""Writes reference_traces.npz: the traces of a few small scenarios, as this build computes them.

The throughput work on the core may change traces only by rounding; tests/test_reference_traces.py
compares every build against the file written here. Run it only when the traces are meant to
change (a change of the physics or of the random streams), and say so in the commit:

    python tests/data/make_reference_traces.py
"""

import os
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import conftest  # noqa: E402  (the test suite's scenario builders)

OUTPUT = HERE / "reference_traces.npz"


def _varied(shape, low, high, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(low, high, size=shape).astype(np.float32)


def scenarios(tx):
    """name -> (simulator, station arrays, uses the fixture generator)."""
    s = conftest.Scenario(tx)
    out = {}

    # The suite's small scenario: one direct ray, 8 s at dt 0.02.
    out["direct"] = (s.simulator(), conftest.stations(3), False)

    # A 3 x 4 fault with varied slip and rupture times, the direct ray and the Moho
    # reflection, a perturbed rupture velocity, 20 s at dt 0.01 (transforms up to a few
    # thousand samples) and the fmax filter at one station (kappa 0).
    shape = (3, 4)
    slip = s.slip_model(
        slip=_varied(shape, 20.0, 120.0, 1),
        rupture_time_s=_varied(shape, 0.0, 2.0, 2),
        rise_time_s=np.full(shape, 0.8, np.float32),
        stress_drop_bars=np.full(shape, 50.0, np.float32),
        hypocentre_along_strike_km=2.0,
        hypocentre_down_dip_km=1.5,
        rake_deg=30.0,
        dip_deg=60.0,
    )
    config = s.config(
        source=s.source(rupture_velocity_sigma=0.1, corner_frequency_alpha=0.55),
        path=s.path(rayset=(1, 2)),
        site=s.site(fmax_hz=15.0),
        record=s.record(duration_s=20.0, dt=0.01),
    )
    station_arrays = conftest.stations(3, seed0=11)
    station_arrays["kappa_s"][1] = 0.0
    station_arrays["q_frequency_exponent"][2] = 0.3
    out["rays_sigma_fmax"] = (s.simulator(config=config, slip_model=slip), station_arrays, False)

    # A straight ray and a multiple, drawn by the fixture generator.
    config = s.config(path=s.path(rayset=(0, 3)), record=s.record(duration_s=12.0, dt=0.01))
    out["straight_fixture"] = (s.simulator(config=config), conftest.stations(2, seed0=7), True)
    return out


def relative_rms(traces, reference):
    """Per component and station: RMS of the difference over the RMS of the reference (the measure
    the reference-trace test and tools/trace_check.py hold builds to)."""
    diff = traces.astype(np.float64) - reference.astype(np.float64)
    scale = np.sqrt(np.mean(reference.astype(np.float64) ** 2, axis=-1))
    return np.sqrt(np.mean(diff**2, axis=-1)) / scale


def run(simulator, station_arrays, fixture):
    """The scenario's traces, with the fixture generator switched on only while it runs."""
    previous = os.environ.pop("CORVANE_FIXTURE_RNG", None)
    if fixture:
        os.environ["CORVANE_FIXTURE_RNG"] = "1"
    try:
        return simulator.run_stations(**station_arrays)
    finally:
        os.environ.pop("CORVANE_FIXTURE_RNG", None)
        if previous is not None:
            os.environ["CORVANE_FIXTURE_RNG"] = previous


def main():
    import _tarvex as tx

    traces = {name: run(*case) for name, case in scenarios(tx).items()}
    np.savez_compressed(OUTPUT, **traces)
    for name, value in traces.items():
        print(f"{name}: {value.shape} {value.dtype}")
    print(f"wrote {OUTPUT}")


if __name__ == "__main__":
    main()
