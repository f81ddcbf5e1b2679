"""Within-event variability: the correlated field's semivariogram, the per-station draws, and
runs whose traces stay those of each station whatever the batch, and as they were when it is off."""

import dataclasses
import math

import h5py
import numpy as np
import pytest

import tarvex
from conftest import TOML, write_tiny
from tarvex.field.variability import (
    Variability,
    correlated_field,
    field_features,
    van_houtte_2011_kappa_s,
    variability_step,
    vary_kappa,
)
from tarvex.running.session import Interrupts, RunOptions, run_scenario


@pytest.mark.parametrize("range_km", [8.5, 25.7, 60.0])
def test_the_fields_semivariogram_over_many_events_is_the_exponential_models(range_km):
    # Pairs of points at known separations, in several directions (the model is isotropic).
    h = np.array([1.0, 3.0, 6.0, 12.0, 25.0, 50.0, 100.0])
    angle = np.linspace(0.0, math.pi, h.size, endpoint=False)
    x = np.concatenate([np.zeros_like(h), h * np.cos(angle)]) + 7.0
    y = np.concatenate([np.zeros_like(h), h * np.sin(angle)]) - 3.0
    draws = np.array([correlated_field(*field_features(5, 0, m, 500), x, y, [range_km])[0] for m in range(2000)])
    gamma = 0.5 * np.mean((draws[:, : h.size] - draws[:, h.size :]) ** 2, axis=0)
    model = 1.0 - np.exp(-3.0 * h / range_km)
    # Sampling error of a mean of 2000 squared differences of unit-variance normals: about
    # gamma * sqrt(2 / 2000); the random directions add a little of their own.
    np.testing.assert_allclose(gamma, model, atol=0.08)
    assert draws.var() == pytest.approx(1.0, abs=0.05)


def tiny(tmp_path, table: str):
    return tarvex.load_scenario(write_tiny(tmp_path, TOML + table))


def traces(scenario, out, **options):
    with Interrupts() as interrupts:
        run_scenario(scenario, RunOptions(out=out, progress=False, plots=False, **options), interrupts)
    with h5py.File(out / "ground_motion.h5", "r") as h5:
        return h5["traces"][...], h5["stations/kappa_s"][...]


VARIED = "\n[variability]\nseed = 4\n"


def test_a_stations_varied_traces_do_not_depend_on_its_batch_or_its_neighbours(tmp_path):
    (tmp_path / "all").mkdir()
    (tmp_path / "one").mkdir()
    scenario = tiny(tmp_path / "all", VARIED)
    scenario.realisations = 2
    whole, _ = traces(scenario, tmp_path / "all" / "out", threads=1)
    split, _ = traces(scenario, tmp_path / "all" / "split", threads=2, chunk_size=1)
    np.testing.assert_array_equal(whole, split)
    # NEAR alone (no grid, no FAR): the same draws, the same filters, the same records.
    write_tiny(tmp_path / "one", TOML.split("[stations.grid]")[0] + VARIED)
    (tmp_path / "one" / "stations.csv").write_text("name,lat,lon\nNEAR,35.01,-117.99\n")
    alone = tarvex.load_scenario(tmp_path / "one" / "tiny.toml")
    alone.realisations = 2
    near, _ = traces(alone, tmp_path / "one" / "out", threads=1)
    np.testing.assert_array_equal(near[:, :, 0], whole[:, :, 0])
    # The within-event field is new in every noise realisation; the site and path terms are not.
    step = variability_step(scenario, scenario.variability)
    assert not np.allclose(step.ln_within[0], step.ln_within[1])
    plain = tiny(tmp_path / "all", "")
    plain.realisations = 2
    unvaried, _ = traces(plain, tmp_path / "all" / "plain", threads=1)
    assert not np.array_equal(unvaried, whole)


def test_every_term_off_leaves_the_records_as_they_were(tmp_path):
    off = "\n[variability]\nsite_to_site = false\npath_to_path = false\ncorrelation = false\n"
    varied, _ = traces(tiny(tmp_path, off), tmp_path / "off", threads=1)
    plain, _ = traces(tiny(tmp_path, ""), tmp_path / "plain", threads=1)
    np.testing.assert_array_equal(varied, plain)


def test_kappa_is_drawn_log_normally_about_van_houtte_or_the_given_value(tmp_path):
    n = 4000
    rng = np.random.default_rng(3)
    stations = tarvex.Stations(
        name=np.array([f"S{i}" for i in range(n)]),
        latitude_deg=rng.uniform(34.0, 36.0, n),
        longitude_deg=rng.uniform(-119.0, -117.0, n),
        station_seed=np.arange(n, dtype=np.uint64),
        kappa_s=np.full(n, 0.04, np.float32),
        q_frequency_exponent=np.full(n, 0.6, np.float32),
        vs30_m_s=np.where(np.arange(n) % 2 == 0, 760.0, np.nan),
    )
    drawn = vary_kappa(stations, Variability(kappa_ln_sigma=0.3))
    own = np.arange(n) % 2 == 0
    # Van Houtte et al. (2011) at Vs30 760 m/s: ln kappa0 = 3.490 - 1.062 ln 760, 0.0286 s.
    assert van_houtte_2011_kappa_s(760.0) == pytest.approx(0.02857, rel=1e-3)
    for subset, median in ((own, 0.02857), (~own, 0.04)):
        ln = np.log(drawn.kappa_s[subset].astype(np.float64) / median)
        assert abs(ln.mean()) < 4 * 0.3 / math.sqrt(subset.sum())
        assert ln.std(ddof=1) == pytest.approx(0.3, rel=0.06)
    # A station's draw is its own: the same in a table of one.
    one = dataclasses.replace(
        stations, **{f.name: getattr(stations, f.name)[5:6] for f in dataclasses.fields(stations)}
    )
    assert vary_kappa(one, Variability(kappa_ln_sigma=0.3)).kappa_s[0] == drawn.kappa_s[5]


@pytest.mark.parametrize(
    "line, message",
    [
        ("phi_s2s = -0.1", r"field 'variability.phi_s2s': must lie between 0 and 3"),
        ("features = 4", r"field 'variability.features': must lie between 16 and 100000"),
        ("correlation = 1", r"field 'variability.correlation': expected a boolean"),
        ("range_km = 10.0", r"unknown field 'range_km' in \[variability\]"),
    ],
)
def test_a_faulty_variability_table_is_named(tmp_path, line, message):
    with pytest.raises(tarvex.ScenarioError, match=message):
        tiny(tmp_path, f"\n[variability]\n{line}\n")
