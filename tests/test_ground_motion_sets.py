"""A run over rupture realisations read, exported and compared as one set of events; OpenQuake
reading the export; the split of tau; hypocentres of Mai, Spudich and Boatwright (2005)."""

import csv
import json
import math
import os
import subprocess
from pathlib import Path

import h5py
import numpy as np
import pytest
from test_rupture import RUPTURE_TABLE

import tarvex
from conftest import DATA, TOML
from tarvex.cli import main
from tarvex.exchange.export import export
from tarvex.inputs.rupture import MAI_2005_ALONG_STRIKE, mai_2005_hypocentre
from tarvex.products.reader import OutputFileError
from tarvex.products.realisation_set import OutputSet
from tarvex.products.scatter import stress_drop_part

# The rupture table of the rupture tests, two ruptures.
RUPTURE_TABLE = RUPTURE_TABLE.replace("realisations = 3", "realisations = 2")
G = 980.665


def write_set_scenario(folder: Path, noise: int) -> Path:
    start, end = TOML.index("[slip]"), TOML.index("[velocity]")
    text = TOML[:start] + RUPTURE_TABLE.lstrip() + "\n" + TOML[end:]
    text = text.replace("q_frequency_exponent = 0.6", f"q_frequency_exponent = 0.6\nrealisations = {noise}")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "stations.csv").write_text("name,lat,lon,vs30\nNEAR,35.01,-117.99,400\nFAR,35.2,-117.8,760\n")
    (folder / "r.toml").write_text(text)
    return folder / "r.toml"


@pytest.fixture(scope="module")
def two_by_two(tmp_path_factory):
    """2 ruptures x 2 noise realisations of the tiny scenario, measures only."""
    root = tmp_path_factory.mktemp("set")
    path = write_set_scenario(root / "scenario", noise=2)
    command = ["run", str(path), "--out", str(root / "out"), "--no-progress", "--no-plots", "--no-traces"]
    assert main(command) == 0
    return root / "out"


def member_pga_g(folder: Path) -> np.ndarray:
    """RotD50 PGA (noise realisation, station) in g, straight from a member's HDF5 file."""
    with h5py.File(folder / "ground_motion.h5", "r") as h5:
        return np.atleast_2d(h5["intensity/pga_rotd50"][...]) / G


def read_rows(path: Path) -> list[dict]:
    with path.open() as handle:
        return list(csv.DictReader(line for line in handle if not line.startswith("#")))


def test_the_set_reads_as_one_with_unique_events_in_rupture_then_noise_order(two_by_two):
    out = tarvex.read_output(two_by_two)
    assert isinstance(out, OutputSet) and out.ruptures == [0, 1] and out.noise_realisations == 2
    assert [(e.number, e.rupture, e.noise) for e in out.events] == [(0, 0, 0), (1, 0, 1), (2, 1, 0), (3, 1, 1)]
    truth = np.concatenate([member_pga_g(two_by_two / f"realisation_{k:04d}") for k in (0, 1)])
    np.testing.assert_array_equal(out.measures["pga_rotd50"] / G, truth)
    # The hypocentral distance moves with each rupture's hypocentre: not a column of the set.
    assert "rupture_distance_km" in out.station_values and "hypocentral_distance_km" not in out.station_values


def test_the_openquake_export_of_a_set_holds_every_event_once_with_its_rupture_and_site(two_by_two, tmp_path):
    assert main(["export", str(two_by_two), "--format", "oq", "--out", str(tmp_path)]) == 0
    gmf = read_rows(tmp_path / "gmf_data.csv")
    events = read_rows(tmp_path / "events.csv")
    sites = read_rows(tmp_path / "sites.csv")
    pairs = [(int(r["event_id"]), int(r["site_id"])) for r in gmf]
    assert len(set(pairs)) == len(pairs) == 4 * len(sites)
    assert sorted({e for e, _ in pairs}) == [int(e["event_id"]) for e in events] == [0, 1, 2, 3]
    for event in events:
        folder = two_by_two / event["folder"]
        assert event["folder"] == f"realisation_{int(event['rupture_realisation']):04d}"
        expected = member_pga_g(folder)[int(event["noise_realisation"])]
        got = [float(r["gmv_PGA"]) for r in gmf if r["event_id"] == event["event_id"]]
        np.testing.assert_allclose(got, expected, rtol=1e-5)
    realisations = read_rows(two_by_two / "realisations.csv")
    assert {e["stress_drop_bars"] for e in events} == {r["stress_drop_bars"] for r in realisations}
    # Own Vs30 where the station has one; the crust's top 30 m (2.6 km/s here) elsewhere.
    assert [s["vs30"] for s in sites[:2]] == ["400", "760"] and {s["vs30"] for s in sites[2:]} == {"2600"}


def test_the_grid_gives_the_geometric_mean_and_ln_sigma_of_every_event(two_by_two, tmp_path):
    export(two_by_two, tmp_path / "oq", "oq")
    export(two_by_two, tmp_path / "grid", "grid")
    gmf = read_rows(tmp_path / "oq" / "gmf_data.csv")
    grid = read_rows(tmp_path / "grid" / "grid.csv")
    for site, row in enumerate(grid):
        values = np.log([float(r["gmv_SA(0.2)"]) for r in gmf if int(r["site_id"]) == site])
        assert len(values) == 4
        assert float(row["SA(0.2)_geometric_mean"]) == pytest.approx(math.exp(values.mean()), rel=2e-5)
        assert float(row["SA(0.2)_ln_sigma"]) == pytest.approx(values.std(ddof=1), abs=2e-4)


@pytest.mark.parametrize(
    "damage, message",
    [
        ("drop_member_file", r"realisation_0001: rupture realisation 1 is listed .* has no ground_motion.h5"),
        ("drop_table", r"without realisations.csv: it has not finished"),
    ],
)
def test_a_set_missing_a_member_is_refused_not_read_as_a_smaller_one(two_by_two, tmp_path, damage, message):
    import shutil

    copy = tmp_path / "out"
    shutil.copytree(two_by_two, copy)
    if damage == "drop_member_file":
        (copy / "realisation_0001" / "ground_motion.h5").unlink()
    else:
        (copy / "realisations.csv").unlink()
    with pytest.raises(OutputFileError, match=message):
        tarvex.read_output(copy)


def test_records_of_a_set_go_per_rupture_with_distinct_quakeml_events(tmp_path):
    pytest.importorskip("obspy")
    path = write_set_scenario(tmp_path / "scenario", noise=1)
    assert main(["run", str(path), "--out", str(tmp_path / "out"), "--no-progress", "--no-plots"]) == 0
    written = export(tmp_path / "out", tmp_path / "mseed", "mseed")
    quakeml = sorted(p for p in written if p.name == "event.xml")
    assert [p.parent.name for p in quakeml] == ["realisation_0000", "realisation_0001"]
    from obspy import read_events

    ids = [str(read_events(str(p))[0].resource_id) for p in quakeml]
    names = [row["event_name"] for row in read_rows(tmp_path / "mseed" / "events.csv")]
    assert len(set(ids)) == 2 and ids == [f"smi:local/{name}" for name in names]
    # Several noise realisations a rupture have no records to give; the message says what does.
    noisy = write_set_scenario(tmp_path / "noisy", noise=2)
    assert main(["run", str(noisy), "--out", str(tmp_path / "noisy_out"), "--no-progress", "--no-plots"]) == 0
    with pytest.raises(ValueError, match="noise realisations; records are written of runs of one"):
        export(tmp_path / "noisy_out", tmp_path / "x", "sac")
    # ASDF holds every (rupture, noise) event of the set in one file, each under its own name.
    pyasdf = pytest.importorskip("pyasdf")
    export(tmp_path / "noisy_out", tmp_path / "asdf", "asdf")
    names = [row["event_name"] for row in read_rows(tmp_path / "asdf" / "events.csv")]
    assert len(set(names)) == 4
    with pyasdf.ASDFDataSet(str(tmp_path / "asdf" / "records.h5"), mode="r") as dataset:
        assert sorted(str(e.resource_id) for e in dataset.events) == sorted(f"smi:local/{n}" for n in names)


def test_comparing_a_set_compares_each_rupture_and_states_tau_and_phi_over_them(two_by_two, tmp_path, capsys):
    pytest.importorskip("pygmm")
    import shutil

    copy = tmp_path / "out"
    shutil.copytree(two_by_two, copy)
    assert main(["compare", str(copy), "--models", "BSSA14", "--no-plots"]) == 0
    printed = capsys.readouterr().out
    assert "rupture realisation 0:" in printed and "rupture realisation 1:" in printed
    rows = read_rows(copy / "comparison_over_ruptures.csv")
    [pga] = [r for r in rows if r["measure"] == "PGA"]
    # Independently: the event terms from each rupture's own residuals.csv.
    terms = []
    for k in (0, 1):
        residuals = read_rows(copy / f"realisation_{k:04d}" / "residuals.csv")
        terms.append(np.mean([float(r["ln_residual"]) for r in residuals if r["measure"] == "PGA"]))
    assert float(pga["tau"]) == pytest.approx(np.std(terms, ddof=1), abs=1e-3)
    assert float(pga["mean_event_term"]) == pytest.approx(np.mean(terms), abs=1e-3)
    assert int(pga["tau_dof"]) == 1 and int(pga["phi_dof"]) == 2 * (8 - 1)


def openquake_python():
    """The Python of `make oq-env` (or TARVEX_OQ_PYTHON), when it imports the engine."""
    named = os.environ.get("TARVEX_OQ_PYTHON")
    candidate = Path(named) if named else Path(__file__).resolve().parent.parent / ".venv-oq" / "bin" / "python"
    if not candidate.is_file():
        return None
    probe = subprocess.run([str(candidate), "-c", "import openquake.calculators.base"], capture_output=True)
    return candidate if probe.returncode == 0 else None


def test_openquake_runs_scenario_damage_on_the_sets_export_unedited(two_by_two, tmp_path):
    python = openquake_python()
    if python is None:
        pytest.skip("no OpenQuake engine: 'make oq-env' sets one up in .venv-oq (or set TARVEX_OQ_PYTHON)")
    export(two_by_two, tmp_path / "oq", "oq")
    result = subprocess.run(
        [str(python), str(DATA / "openquake" / "run_scenario_damage.py"), str(tmp_path / "oq"), str(tmp_path / "w")],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    engine = json.loads(result.stdout.strip().splitlines()[-1])
    assert engine["events"] == [0, 1, 2, 3] and engine["damaged_events"] == [0, 1, 2, 3]
    sites = read_rows(tmp_path / "oq" / "sites.csv")
    assert engine["sites"] == len(sites) and engine["vs30"] == [float(s["vs30"]) for s in sites]
    for event, site, pga in engine["pga"]:
        member = two_by_two / f"realisation_{event // 2:04d}"
        assert pga == pytest.approx(member_pga_g(member)[event % 2, site], rel=1e-5)


def test_tau_splits_into_the_stress_drop_part_and_the_rest_exactly():
    rng = np.random.default_rng(4)
    ln_drop = rng.normal(math.log(50.0), 0.5, 400)
    rest = rng.normal(0.0, 0.1, 400)
    eta = 1.0 * (ln_drop - ln_drop.mean()) + rest
    drop, other = stress_drop_part(eta, ln_drop)
    assert math.hypot(drop, other) == pytest.approx(eta.std(ddof=1), rel=1e-12)
    assert drop == pytest.approx(0.5, rel=0.1) and other == pytest.approx(0.1, rel=0.1)
    assert stress_drop_part(eta, np.full(400, 3.0)) == pytest.approx((0.0, eta.std(ddof=1)))


@pytest.mark.parametrize(
    "rake, down_dip",
    [
        (0.0, ("weibull_min", (3.921,), 0.626)),  # strike-slip: Weibull (shape, scale)
        (180.0, ("weibull_min", (3.921,), 0.626)),
        (90.0, ("gamma", (7.364,), 0.072)),  # dip-slip: gamma (shape, scale)
        (-60.0, ("gamma", (7.364,), 0.072)),
    ],
)
def test_drawn_hypocentres_follow_mai_spudich_boatwright_cut_to_the_fault(rake, down_dip):
    stats = pytest.importorskip("scipy.stats")
    u = np.random.default_rng(9).random((4000, 2))
    drawn = np.array([mai_2005_hypocentre(a, b, rake) for a, b in u])
    mean, sd = MAI_2005_ALONG_STRIKE
    along = stats.truncnorm((0 - mean) / sd, (1 - mean) / sd, loc=mean, scale=sd)
    name, shape, scale = down_dip
    law = getattr(stats, name)(*shape, scale=scale)
    top = law.cdf(1.0)
    assert stats.kstest(drawn[:, 0], along.cdf).pvalue > 0.01
    assert stats.kstest(drawn[:, 1], lambda z: np.minimum(law.cdf(z) / top, 1.0)).pvalue > 0.01
    assert drawn.min() >= 0.0 and drawn.max() <= 1.0
    # The top of the fault is reached (up-dip directivity): the uniform draw never went above 40%.
    assert np.mean(drawn[:, 1] < 0.4) > 0.1


def test_a_uniform_hypocentre_is_still_there_on_request_and_a_wrong_name_is_refused(tmp_path):
    text = write_set_scenario(tmp_path, noise=1).read_text()
    uniform = text.replace("seed = 13", 'seed = 13\nhypocentre_distribution = "uniform"')
    (tmp_path / "u.toml").write_text(uniform)
    segment = tarvex.load_scenario(tmp_path / "u.toml").segments[0]
    assert 0.4 * segment.width_km <= segment.hypocentre_down_dip_km <= 0.9 * segment.width_km
    (tmp_path / "bad.toml").write_text(text.replace("seed = 13", 'seed = 13\nhypocentre_distribution = "mai"'))
    with pytest.raises(
        tarvex.ScenarioError, match=r"rupture.hypocentre_distribution': must be one of mai2005, uniform"
    ):
        tarvex.load_scenario(tmp_path / "bad.toml")


def test_a_comparison_table_compares_every_rupture_of_a_run_and_the_set(tmp_path, capsys):
    pytest.importorskip("pygmm")
    path = write_set_scenario(tmp_path / "scenario", noise=1)
    path.write_text(path.read_text() + '\n[comparison]\nmodels = ["BSSA14"]\n')
    assert main(["run", str(path), "--out", str(tmp_path / "out"), "--no-progress", "--no-plots", "--no-traces"]) == 0
    assert "over the set of ruptures" in capsys.readouterr().out
    for k in (0, 1):
        assert (tmp_path / "out" / f"realisation_{k:04d}" / "residuals.csv").is_file()
    assert {r["model"] for r in read_rows(tmp_path / "out" / "comparison_over_ruptures.csv")} == {"BSSA14"}
