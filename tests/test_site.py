"""Each station its own ground: the BSSA14 site term against pygmm, the shaped filter on simulated
records against the model's factors (RotD50 from the measures kernel and from pyrotd), and the
site step in runs and outputs."""

import dataclasses
import warnings

import h5py
import numpy as np
import pytest

import tarvex
from conftest import write_tiny
from tarvex.field import site
from tarvex.inputs.demo import write_demo_inputs

pytest.importorskip("_tarvex")

REFERENCE_VS30 = 760.0  # the demo crust's top 30 m (the western preset's rock)


# ----------------------------------------------------------------------------------------------
# The site term F(Vs30, PGAr) against pygmm's BSSA14


def _pygmm_ln_median(pygmm, vs30, **scenario):
    model = pygmm.BooreStewartSeyhanAtkinson2014(pygmm.Scenario(v_s30=vs30, region="california", **scenario))
    ln = np.log(np.concatenate([[model.pga], model.spec_accels]))
    periods = np.concatenate([[0.0], model.periods])
    # pygmm's own rock PGA: the model's median PGA without any site term (Vs30 760 m/s).
    pga_rock = float(np.exp(model._calc_ln_resp(np.nan)[model.INDEX_PGA]))
    return periods, ln, pga_rock


@pytest.mark.parametrize(
    "scenario",
    [
        dict(mag=7.0, dist_jb=2.0, mechanism="SS"),  # strong shaking: the nonlinear term matters
        dict(mag=6.0, dist_jb=20.0, mechanism="RS"),
        dict(mag=5.0, dist_jb=150.0, mechanism="NS"),  # weak motion: nearly linear
    ],
)
@pytest.mark.parametrize("vs30", [180.0, 300.0, 450.0, 760.0, 1100.0, 1500.0])
@pytest.mark.parametrize("reference", [760.0, 1100.0, 2100.0])  # the model's rock, and harder ground
def test_site_term_follows_pygmm(scenario, vs30, reference):
    pygmm = pytest.importorskip("pygmm")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        periods, ln_site, pga_rock = _pygmm_ln_median(pygmm, vs30, **scenario)
        _, ln_reference, _ = _pygmm_ln_median(pygmm, reference, **scenario)
    ours = site.ln_amplification(vs30, reference, pga_rock, periods, nonlinear=True)[0]
    np.testing.assert_allclose(ours, ln_site - ln_reference, atol=1e-9)


def test_linear_term_is_the_model_in_weak_motion_and_nonlinear_cuts_strong_motion():
    pygmm = pytest.importorskip("pygmm")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        periods, ln_site, pga_rock = _pygmm_ln_median(pygmm, 250.0, mag=4.0, dist_jb=200.0, mechanism="SS")
        _, ln_rock, _ = _pygmm_ln_median(pygmm, 760.0, mag=4.0, dist_jb=200.0, mechanism="SS")
    assert pga_rock < 1e-3
    linear = site.ln_amplification(250.0, 760.0, pga_rock, periods, nonlinear=False)[0]
    np.testing.assert_allclose(linear, ln_site - ln_rock, atol=0.01)
    # At 0.5 g of rock PGA a soft site amplifies short periods far less than it does linearly.
    strong = site.ln_amplification(250.0, 760.0, 0.5, [0.0, 0.2], nonlinear=True)[0]
    weak = site.ln_amplification(250.0, 760.0, 0.5, [0.0, 0.2], nonlinear=False)[0]
    assert np.all(strong < weak - 0.3)


def test_reference_above_vc_and_rock_pga():
    # Above Vc the linear term saturates: any reference above 1502 m/s gives the same factors.
    a = site.ln_amplification(400.0, 1600.0, 0.2, [0.0, 0.1, 1.0])
    b = site.ln_amplification(400.0, 3000.0, 0.2, [0.0, 0.1, 1.0])
    np.testing.assert_allclose(a, b)
    # PGAr of a record on 2100 m/s ground: its PGA times exp(-c_PGA ln(1500 / 760)), c_PGA = -0.6.
    assert site.rock_pga_g(980.665, 2100.0) == pytest.approx(np.exp(0.6 * np.log(1500.0 / 760.0)))


def test_vs30_of_the_top_30_m():
    layers = dataclasses.make_dataclass("Layers", ["thickness_km", "vs_km_s"])
    # 10 m at 0.2 km/s over 0.8 km/s: 30 m / (10/200 + 20/800 s) = 400 m/s.
    assert site.vs30_of(layers([0.010, 1.0], [0.2, 0.8])) == pytest.approx(400.0)


# ----------------------------------------------------------------------------------------------
# The filter on simulated records


@pytest.fixture(scope="session")
def demo(tmp_path_factory):
    folder = tmp_path_factory.mktemp("demo")
    write_demo_inputs(folder)
    return tarvex.load_scenario(folder / "demo.toml")


@pytest.fixture(scope="session")
def records(demo):
    """Reference-ground records of the demo at 1 km (EPI), 5 km (NORM05), 45 km (NORM45) and ~90 km."""
    names = list(demo.stations.name)
    chosen = [names.index(n) for n in ("EPI", "NORM05", "NORM45")] + [names.index("G01-01")]
    stations = demo.stations[np.array(chosen)]
    return stations, tarvex.run(demo, stations, progress=False)


PERIODS = np.array([0.05, 0.1, 0.15, 0.2, 0.3, 0.5, 0.75, 1.0, 1.5, 2.0])
SPECTRAL = (PERIODS >= 0.1) & (PERIODS <= 2.0)


# PGA and PSA at 0.05 s respond like the record's PGA, which the amplified 0.15-0.5 s band drives:
# where the model's PGA factor lies far below its factors there (soft ground, linear: 0.97 in ln
# at PGA, 1.06-1.56 at 0.2-0.5 s for 300 m/s) the record's PGA ratio stays above the model's.
@pytest.mark.parametrize(
    "vs30, nonlinear, short_tolerance",
    [(400.0, False, 0.15), (400.0, True, 0.15), (760.0, True, 0.15), (300.0, False, 0.25)],
)
def test_rotd50_ratios_follow_the_model(records, demo, vs30, nonlinear, short_tolerance):
    stations, traces = records
    amplified, factors = tarvex.site_amplification(
        traces, demo.dt, vs30, reference_vs30_m_s=REFERENCE_VS30, nonlinear=nonlinear
    )
    before = tarvex.intensity_measures(traces, demo.dt, PERIODS)
    after = tarvex.intensity_measures(amplified, demo.dt, PERIODS)
    target = site.ln_amplification(
        np.full(len(stations), vs30),
        REFERENCE_VS30,
        site.rock_pga_g(before.pga_rotd50, REFERENCE_VS30),
        np.concatenate([[0.0], PERIODS]),
        nonlinear,
    )
    achieved = np.log(
        np.column_stack([after.pga_rotd50, after.rotd50]) / np.column_stack([before.pga_rotd50, before.rotd50])
    )
    error = achieved - target
    # 0.1-2 s: the shaped filter meets the model on average over the stations, and each station
    # within the scatter of RotD50 about the geometric mean that the shaping does not see.
    assert np.all(np.abs(error[:, 1:][:, SPECTRAL].mean(axis=0)) < 0.05), error
    assert np.all(np.abs(error[:, 1:][:, SPECTRAL]) < 0.15), error
    # PGA and 0.05 s, on average over the stations.
    assert np.all(np.abs(error[:, :2].mean(axis=0)) < short_tolerance), error
    np.testing.assert_array_equal(factors.vs30_m_s, vs30)


def test_rotd50_ratio_with_pyrotd(records, demo):
    pyrotd = pytest.importorskip("pyrotd")
    stations, traces = records
    amplified, _ = tarvex.site_amplification(traces, demo.dt, 400.0, reference_vs30_m_s=REFERENCE_VS30)
    periods = np.array([0.2, 0.5, 1.0])
    before = tarvex.intensity_measures(traces, demo.dt, periods)
    target = site.ln_amplification(
        np.full(len(stations), 400.0), REFERENCE_VS30, site.rock_pga_g(before.pga_rotd50, REFERENCE_VS30), periods
    )

    def rotd50(acc, i):
        osc = 1.0 / periods
        result = pyrotd.calc_rotated_spec_accels(demo.dt, acc[0, i], acc[1, i], osc, 0.05, percentiles=[50])
        return np.array([r.spec_accel for r in result])

    ratios = np.array([np.log(rotd50(amplified, i) / rotd50(traces, i)) for i in range(len(stations))])
    assert np.all(np.abs((ratios - target).mean(axis=0)) < 0.05), ratios - target


def test_no_vs30_and_bad_vs30(records, demo):
    stations, traces = records
    same, factors = tarvex.site_amplification(traces, demo.dt, np.nan, reference_vs30_m_s=REFERENCE_VS30)
    assert np.array_equal(same, traces) and np.all(np.isnan(factors.ln_target))
    # A station the waves reach after the record's end has zeros, and keeps them.
    quiet = traces.copy()
    quiet[:, 3] = 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        moved, _ = tarvex.site_amplification(quiet, demo.dt, 400.0, reference_vs30_m_s=REFERENCE_VS30)
    assert np.all(moved[:, 3] == 0.0) and np.all(np.isfinite(moved))
    for bad in (0.0, -200.0, np.inf, 1e-30, 0.001, 1e6):
        with pytest.raises(ValueError, match="station NORM45: Vs30 must be a finite number of m/s from 50 to 5000"):
            tarvex.site_amplification(
                traces,
                demo.dt,
                [400.0, 400.0, bad, 400.0],
                reference_vs30_m_s=REFERENCE_VS30,
                station_names=stations.name,
            )
        with pytest.raises(ValueError, match="station EPI: Vs30"):
            dataclasses.replace(stations, vs30_m_s=[bad, 400.0, 400.0, 400.0])
    for bad in (0.0, 1e-300, 0.001):
        with pytest.raises(ValueError, match="reference_vs30_m_s must be a finite number of m/s from 50"):
            tarvex.site_amplification(traces, demo.dt, 400.0, reference_vs30_m_s=bad)
    with pytest.warns(UserWarning, match=r"1 \(100 m/s\).*extrapolates"):
        tarvex.site_amplification(traces, demo.dt, [400.0, 100.0, np.nan, np.nan], reference_vs30_m_s=REFERENCE_VS30)


# ----------------------------------------------------------------------------------------------
# The site step in runs


def test_runs_amplify_only_stations_with_vs30_whatever_the_chunks(records, demo):
    stations, reference = records
    soil = dataclasses.replace(stations, vs30_m_s=[400.0, np.nan, 760.0, 300.0])
    runs = [
        tarvex.run(demo, soil, progress=False, threads=2, chunk_size=1),
        tarvex.run(demo, soil, progress=False, threads=1, chunk_size=4),
        tarvex.run(demo, soil[::-1], progress=False, threads=2, chunk_size=3)[:, ::-1],
        np.concatenate([tarvex.run(demo, soil[i], progress=False) for i in range(len(soil))], axis=1),
    ]
    for other in runs[1:]:
        assert np.array_equal(runs[0], other)
    # The station without a Vs30 keeps the simulated ground's traces bit for bit; the others are
    # what site_amplification makes of them.
    assert np.array_equal(runs[0][:, 1], reference[:, 1])
    alone, _ = tarvex.site_amplification(reference, demo.dt, soil.vs30_m_s, reference_vs30_m_s=REFERENCE_VS30)
    assert np.array_equal(runs[0], alone)
    off = dataclasses.replace(demo, site_amplification="none")
    assert np.array_equal(tarvex.run(off, soil, progress=False), reference)
    with pytest.raises(ValueError, match="need a Scenario"):
        tarvex.run(demo.simulator(), soil, progress=False)


def test_reference_vs30_from_the_scenario(records, demo):
    stations, reference = records
    soil = dataclasses.replace(stations, vs30_m_s=np.full(len(stations), 760.0))
    given = dataclasses.replace(demo, reference_vs30_m_s=760.0)
    # Moved from 760 m/s to 760 m/s: the model's factor is one, and so is the filter's.
    assert np.allclose(tarvex.run(given, soil, progress=False), reference, rtol=0, atol=1e-3 * np.abs(reference).max())


# ----------------------------------------------------------------------------------------------
# Scenario files, station tables and outputs


def _tiny_with_vs30(
    tmp_path, table_line="vs30_m_s = 760.0\n", csv="name,lat,lon,vs30\nNEAR,35.01,-117.99,300\nFAR,35.2,-117.8,\n"
):
    path = write_tiny(tmp_path)
    (tmp_path / "stations.csv").write_text(csv)
    text = path.read_text().replace("q_frequency_exponent = 0.6\n", "q_frequency_exponent = 0.6\n" + table_line)
    path.write_text(text)
    return path


def test_scenario_vs30_defaults_grid_and_csv(tmp_path):
    scenario = tarvex.load_scenario(_tiny_with_vs30(tmp_path))
    vs30 = dict(zip(scenario.stations.name, scenario.stations.vs30_m_s, strict=True))
    assert vs30["NEAR"] == 300.0 and vs30["FAR"] == 760.0
    assert all(v == 760.0 for name, v in vs30.items() if name.startswith("G"))
    assert scenario.site_amplification is None  # BSSA14 wherever a station has a Vs30
    assert not any("Vs30" in line for line in tarvex.plausibility_warnings(scenario))
    (tmp_path / "soft").mkdir()
    soft = tarvex.load_scenario(_tiny_with_vs30(tmp_path / "soft", csv="name,lat,lon,vs30\nNEAR,35.01,-117.99,120\n"))
    assert any("NEAR (120 m/s)" in line for line in tarvex.plausibility_warnings(soft))
    off = dataclasses.replace(soft, site_amplification="none")
    assert not any("Vs30" in line for line in tarvex.plausibility_warnings(off))
    (tmp_path / "plain").mkdir()
    plain = tarvex.load_scenario(write_tiny(tmp_path / "plain"))
    assert np.all(np.isnan(plain.stations.vs30_m_s))


GOOD_CSV = "name,lat,lon\nNEAR,35.01,-117.99\n"


@pytest.mark.parametrize(
    "table_line, csv, message",
    [
        (
            "",
            "name,lat,lon,vs30\nNEAR,35.01,-117.99,0\n",
            r"stations.csv, line 2, field 'vs30': Vs30 must be a finite number of m/s from 50 to 5000",
        ),
        ("", "name,lat,lon,vs30\nNEAR,35.01,-117.99,1e-30\n", r"line 2, field 'vs30': Vs30 must be .*got 1e-30$"),
        ("", "name,lat,lon,vs30\nNEAR,35.01,-117.99,0.001\n", r"line 2, field 'vs30': Vs30 must be .*got 0.001$"),
        ("", "name,lat,lon,vs30\nNEAR,35.01,-117.99,fast\n", r"line 2, field 'vs30': could not read 'fast'"),
        (
            "vs30_m_s = -5.0\n",
            GOOD_CSV,
            r"field 'stations.vs30_m_s': Vs30 must be a finite number of m/s from 50 to 5000",
        ),
        # The simulated ground's Vs30: 1e-300 gave all-zero traces, 0.001 a PGA 2000 times too small.
        ("[site]reference_vs30_m_s = 1e-300\n", GOOD_CSV, r"field 'site.reference_vs30_m_s': must be .*got 1e-300$"),
        ("[site]reference_vs30_m_s = 0.001\n", GOOD_CSV, r"field 'site.reference_vs30_m_s': must be .*got 0.001$"),
    ],
)
def test_bad_vs30_in_files(tmp_path, table_line, csv, message):
    if table_line.startswith("[site]"):
        path = _tiny_with_vs30(tmp_path, "", csv)
        path.write_text(path.read_text().replace("fmax_hz = 15.0\n", "fmax_hz = 15.0\n" + table_line[6:]))
    else:
        path = _tiny_with_vs30(tmp_path, table_line, csv)
    with pytest.raises(tarvex.ScenarioError, match=message):
        tarvex.load_scenario(path)


def test_site_table_of_a_scenario(tmp_path):
    path = _tiny_with_vs30(tmp_path)
    text = path.read_text().replace(
        "fmax_hz = 15.0\n", 'fmax_hz = 15.0\namplification = "none"\nreference_vs30_m_s = 900.0\n'
    )
    path.write_text(text)
    scenario = tarvex.load_scenario(path)
    assert scenario.site_amplification == "none" and scenario.reference_vs30_m_s == 900.0
    path.write_text(text.replace('amplification = "none"', 'amplification = "Vs30"'))
    with pytest.raises(tarvex.ScenarioError, match=r"field 'site.amplification': must be \"BSSA14\" or \"none\""):
        tarvex.load_scenario(path)


def test_run_outputs_carry_vs30_and_the_reference_ground(tmp_path):
    from tarvex.cli import main

    path = _tiny_with_vs30(tmp_path)
    out = tmp_path / "out"
    assert main(["run", str(path), "--out", str(out), "--no-progress", "--no-plots"]) == 0
    scenario = tarvex.load_scenario(path)
    with h5py.File(out / "ground_motion.h5") as h5:
        assert h5.attrs["reference_vs30_m_s"] == pytest.approx(site.vs30_of(scenario.velocity))
        assert h5.attrs["site_amplification"] == "BSSA14"
        np.testing.assert_array_equal(h5["stations/vs30_m_s"][...], scenario.stations.vs30_m_s)
        traces = h5["traces"][...]
        pga_reference = h5["site/pga_rotd50_reference"][...]
        rotd50_reference = h5["site/rotd50_reference"][...]
        pga_site = h5["intensity/pga_rotd50"][...]
    # The reference ground's measures are those of the traces the simulator gives.
    simulated = tarvex.run(dataclasses.replace(scenario, site_amplification="none"), progress=False)
    before = tarvex.intensity_measures(simulated, scenario.dt)
    np.testing.assert_allclose(pga_reference, before.pga_rotd50, rtol=1e-6)
    np.testing.assert_allclose(rotd50_reference, before.rotd50, rtol=1e-6)
    np.testing.assert_array_equal(traces, tarvex.run(scenario, progress=False))
    assert np.all(pga_site > pga_reference)  # soft ground amplifies this weak motion
    rows = [line for line in (out / "intensity.csv").read_text().splitlines() if not line.startswith("#")]
    header = rows[0].split(",")
    near = dict(zip(header, rows[1].split(","), strict=True))
    assert near["name"] == "NEAR" and near["vs30_m_s"] == "300"
    assert float(near["pga_rotd50_reference_cm_s2"]) == pytest.approx(pga_reference[0], rel=1e-5)
    back = tarvex.read_output(out)
    np.testing.assert_array_equal(back.stations.vs30_m_s, scenario.stations.vs30_m_s)


def test_content_hash_follows_vs30(tmp_path):
    from tarvex.running.chunks import content_hash

    scenario = tarvex.load_scenario(write_tiny(tmp_path))
    before = content_hash(scenario)
    # A table whose stations have no Vs30 hashes as it did before the column existed: the hash
    # that the tiny scenario's files of that time record, so that they still resume.
    assert before == "d621335ac5e539fd3ef6cfc696fdaea3ea359a5ea304f92baa34503b289f80a8"
    soil = dataclasses.replace(scenario.stations, vs30_m_s=np.full(len(scenario.stations), 400.0))
    assert content_hash(dataclasses.replace(scenario, stations=soil)) != before
