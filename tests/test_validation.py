"""The validation: residual statistics, regional presets, the matrix run end to end."""

from __future__ import annotations

import csv
import json
import math
from pathlib import Path

import numpy as np
import pytest

from tarvex.inputs.region import PRESETS, apply_preset, brocher_density, brocher_vp_from_vs, preset
from tarvex.inputs.scenario import ScenarioError, parse_scenario
from tarvex.validation import matrix
from tarvex.validation.statistics import binned_residuals, model_mean

DOCS = Path(__file__).resolve().parents[1] / "docs" / "validation.md"


def test_binned_residuals_worked_by_hand():
    # Two periods; samples at 5, 8 (bin 0-10), 20 (bin 10-30), 200 (last bin, upper edge included).
    residual = np.array([[0.1, 1.0], [0.3, np.nan], [-0.2, 0.4], [0.5, 0.5]])
    stats = binned_residuals(residual, [5.0, 8.0, 20.0, 200.0])
    # Bin 0-10: period 1 mean (0.1 + 0.3) / 2 = 0.2, sd sqrt(((-0.1)^2 + 0.1^2) / 1) = 0.1414;
    # period 2 has one finite sample: mean 1.0, no sd.
    assert stats.mean[0] == pytest.approx([0.2, 1.0])
    assert stats.sd[0, 0] == pytest.approx(math.sqrt(0.02))
    assert math.isnan(stats.sd[0, 1])
    assert stats.count[0].tolist() == [2, 1]
    assert stats.mean[1] == pytest.approx([-0.2, 0.4]) and stats.count[1].tolist() == [1, 1]
    assert stats.count[2:4].sum() == 0 and np.isnan(stats.mean[2:4]).all()
    assert stats.mean[4] == pytest.approx([0.5, 0.5])
    # Over models: ln(sim / geometric mean of medians) = mean of the per-model residuals.
    assert model_mean(np.array([[0.2, np.nan], [0.4, np.nan]])).tolist()[0] == pytest.approx(0.3)
    with pytest.raises(ValueError, match="one distance per sample"):
        binned_residuals(residual, [1.0, 2.0])


# The published values each preset must hold (and the source docs/validation.md names for it).
PUBLISHED = [
    ("western-north-america", "q_1hz", 180.0, "Raoof, Herrmann and Malagnini (1999)"),
    ("western-north-america", "q_frequency_exponent", 0.45, "Raoof, Herrmann and Malagnini (1999)"),
    ("western-north-america", "vs30_m_s", 760.0, "Boore et al. (2014)"),
    ("western-north-america", "kappa_s", 0.0302, "Bayless and Abrahamson (2019)"),
    ("western-north-america", "path_duration_model", 11, "Boore and Thompson (2014)"),
    ("western-north-america", "rupture_velocity_fraction", 0.8, "Graves and Pitarka (2010)"),
    ("central-eastern-north-america", "q_1hz", 893.0, "Atkinson (2004)"),
    ("central-eastern-north-america", "q_frequency_exponent", 0.32, "Atkinson (2004)"),
    ("central-eastern-north-america", "kappa_s", 0.005, "Atkinson and Boore (2006)"),
    ("central-eastern-north-america", "stress_drop_bars", 140.0, "Atkinson and Boore (2006)"),
    ("central-eastern-north-america", "path_duration_model", 12, "Boore and Thompson (2015)"),
    ("central-eastern-north-america", "spreading", "AB06", "Atkinson and Boore (2006), BSSA 96(6), 2181-2205: R^-1.3"),
]


@pytest.mark.parametrize("name, key, value, source", PUBLISHED)
def test_preset_holds_its_published_values(name, key, value, source):
    chosen = preset(name)
    if isinstance(value, str):  # a [physics] option the preset sets
        assert chosen.physics[key] == value
    else:
        assert getattr(chosen, key) == pytest.approx(value, abs=5e-4)
    assert source in DOCS.read_text(encoding="utf-8")


@pytest.mark.parametrize("name", list(PRESETS))
def test_preset_crust_follows_brocher_and_its_q(name):
    chosen = preset(name)
    q = chosen.q_1hz
    for _thickness, vp, vs, rho, qp, qs in chosen.layers:
        assert qs == q and qp == 2 * q
        # Brocher (2005) at two points worked by hand: Vs 0.76 -> Vp 2.1683, Vp 5.5 -> density 2.6181.
        assert vp == pytest.approx(brocher_vp_from_vs(vs), abs=2e-3) or vs == pytest.approx(
            0.7858 - 1.2344 * vp + 0.7949 * vp**2 - 0.1238 * vp**3 + 0.0064 * vp**4, abs=2e-3
        )
        assert rho == pytest.approx(brocher_density(vp), abs=2e-3)
    assert brocher_vp_from_vs(0.76) == pytest.approx(2.1683, abs=1e-4)
    assert brocher_density(5.5) == pytest.approx(2.6181, abs=1e-4)
    # The Moho cut falls at the mantle: every crustal layer is slower than vs_moho, the half-space not.
    assert all(layer[2] < chosen.vs_moho_km_s for layer in chosen.layers[:-1])
    assert chosen.layers[-1][2] >= chosen.vs_moho_km_s


SCENARIO = """
[region]
preset = "western-north-america"
[record]
duration_s = 20.0
[source]
rupture_velocity_fraction = 0.75
[rupture]
magnitude_mw = 5.5
longitude_deg = -118.0
latitude_deg = 35.0
strike_deg = 0.0
dip_deg = 90.0
rake_deg = 180.0
top_depth_km = 4.0
[stations]
file = "stations.csv"
"""


def test_preset_fills_what_the_file_leaves_out(tmp_path):
    (tmp_path / "stations.csv").write_text("name,lat,lon\nA,35.1,-118.0\n")
    scenario = parse_scenario(SCENARIO, "s.toml", tmp_path)
    west = preset("western-north-america")
    assert scenario.source_parameters["rupture_velocity_fraction"] == 0.75  # the file's value wins
    assert scenario.source_parameters["rupture_velocity_shallow"] == west.rupture_velocity_shallow
    assert scenario.path_parameters == {"rayset": list(west.rayset), "path_duration_model": 11}
    assert scenario.record_parameters == {"duration_s": 20.0, "dt": west.dt_s}
    assert scenario.rupture["stress_drop_bars"] == west.stress_drop_bars
    assert float(scenario.stations.kappa_s[0]) == pytest.approx(west.kappa_s)
    assert len(scenario.velocity) == len(west.layers)
    assert scenario.comparison is None  # a comparison is asked for, never added
    # A velocity file of the scenario's own replaces the preset's crust entirely.
    values = apply_preset({"region": {"preset": "western-north-america"}, "velocity": {"file": "crust.txt"}})
    assert values["velocity"] == {"file": "crust.txt"} and "region" not in values


# The eastern preset runs with AB06's trilinear spreading (R^-1.3 to 70 km, R^0 to
# 140 km, R^-0.5 beyond); a [physics] option of the file's own wins, a spreading law of its own
# replaces the preset's whole; the western preset adds no option.
EAST = "central-eastern-north-america"


@pytest.mark.parametrize(
    "name, physics, hinges, exponents, reflection",
    [
        (EAST, "", (70.0, 140.0), (1.3, 0.0, 0.5), False),
        (EAST, "reflection = true", (70.0, 140.0), (1.3, 0.0, 0.5), True),
        (EAST, 'spreading = "RHM99"', (40.0,), (1.0, 0.5), False),
        (EAST, "spreading_hinges_km = [50.0]\nspreading_exponents = [1.1, 0.5]", (50.0,), (1.1, 0.5), False),
        ("western-north-america", "", (), (), False),
    ],
)
def test_preset_physics_options_and_the_file_over_them(tmp_path, name, physics, hinges, exponents, reflection):
    (tmp_path / "stations.csv").write_text("name,lat,lon\nA,35.1,-118.0\n")
    text = SCENARIO.replace("western-north-america", name) + (f"[physics]\n{physics}\n" if physics else "")
    chosen = parse_scenario(text, "s.toml", tmp_path).physics
    assert chosen.spreading_hinges_km == hinges and chosen.spreading_exponents == exponents
    assert chosen.reflection is reflection and not chosen.p_waves and not chosen.subfault_duration
    assert chosen.active is bool(hinges or reflection)


@pytest.mark.parametrize(
    "region, message",
    [('preset = "mars"', "unknown region preset 'mars'"), ('preset = "western-north-america"\nq = 1', "one field")],
)
def test_preset_errors_name_the_table(tmp_path, region, message):
    (tmp_path / "stations.csv").write_text("name,lat,lon\nA,35.1,-118.0\n")
    text = SCENARIO.replace('preset = "western-north-america"', region)
    with pytest.raises(ScenarioError, match=message) as info:
        parse_scenario(text, "s.toml", tmp_path)
    assert "s.toml, line 2" in str(info.value)


@pytest.mark.parametrize("mechanism", ["strike-slip", "reverse"])
@pytest.mark.parametrize("magnitude", [5.0, 5.5, 6.5, 7.5])
def test_top_of_rupture_is_chiou_youngs(magnitude, mechanism):
    pygmm = pytest.importorskip("pygmm")
    expected = pygmm.ChiouYoungs2014.calc_depth_tor(magnitude, "RS" if mechanism == "reverse" else "SS")
    assert matrix.chiou_youngs_2014_ztor_km(magnitude, mechanism) == pytest.approx(expected)


def test_station_layout_covers_lines_sides_and_rings():
    from tarvex.core.geometry import station_distances
    from tarvex.inputs.region import preset as get
    from tarvex.inputs.rupture import generate_rupture
    from tarvex.inputs.velocity import velocity_from_rows

    case = matrix.Case(6.5, "reverse")
    layout = matrix.station_layout(case)
    assert len(set(layout.name)) == len(layout.name)
    velocity = velocity_from_rows([list(x) for x in get("western-north-america").layers], "crust", 4.1, None)
    rupture = generate_rupture(
        6.5,
        longitude_deg=matrix.LONGITUDE_DEG,
        latitude_deg=matrix.LATITUDE_DEG,
        strike_deg=0.0,
        dip_deg=45.0,
        rake_deg=90.0,
        top_depth_km=case.top_depth_km,
        velocity=velocity,
        subfault_km=2.0,
    )
    d = station_distances(rupture.segments, layout.latitude_deg, layout.longitude_deg)
    on_line = layout.kind != "ring"
    # Rx is the signed offset from the trace: east (the hanging wall of this fault) positive.
    assert d["rx_km"][on_line] == pytest.approx(layout.offset_km[on_line], abs=0.05)
    assert (d["rx_km"] > 0).any() and (d["rx_km"] < 0).any()
    assert d["rupture_distance_km"].min() < 5 and 190 < d["rupture_distance_km"].max() < 260


TINY = [matrix.Case(5.5, "strike-slip", ruptures=2, offsets_km=(3.0, 20.0, 70.0), lines=("middle",), ring_radii_km=())]


@pytest.fixture(scope="module")
def tiny_run(tmp_path_factory):
    pytest.importorskip("pygmm")
    from tarvex.validation.run import run_validation

    out = tmp_path_factory.mktemp("validate")
    return run_validation(cases=TINY, out=out, threads=2, progress=False), out


def test_validate_writes_summary_bias_and_figures(tiny_run, capsys):
    result, out = tiny_run
    [case] = result.cases
    assert case.simulated.psa.shape == (12, 12) and case.simulated.eas.shape == (12, 20)
    assert case.rupture.tolist() == [0] * 6 + [1] * 6
    rows = list(csv.DictReader(open(out / "summary.csv")))
    summary = json.loads((out / "summary.json").read_text())
    assert [r["criterion"] for r in rows] == [r["criterion"] for r in summary["criteria"]]
    assert {r["criterion"] for r in rows} >= {"PSA/PGA bias per bin", "D5-95 vs AS16 per bin", "EAS vs BA18 0.5-15 Hz"}
    for row in rows:
        measured = float(row["measured"]) if row["measured"] else math.nan
        assert row["result"] == ("pass" if abs(measured) <= float(row["threshold"]) else "fail")
    bias = list(csv.DictReader(open(out / "bias.csv")))
    assert len(bias) == 5 * 13
    for name in ("bias_ss-m5.5.png", "distance_scaling.png", "vh_residuals.png", "eas_residuals.png"):
        assert (out / name).stat().st_size > 1000


def test_a_simulation_twice_as_strong_fails(tiny_run):
    from tarvex.validation.run import evaluate

    result, _ = tiny_run
    [case] = result.cases
    rows, bias = evaluate([case], western=True)
    # Scale the simulation so its largest bin mean at PGA sits at 0, then twice as strong.
    pga = bias["ss-m5.5"].mean[:, 0]
    centre = math.exp(-np.nanmean(pga))
    calibrated, _ = evaluate([case.scaled(centre)], western=True)
    doubled, doubled_bias = evaluate([case.scaled(2 * centre)], western=True)
    shift = doubled_bias["ss-m5.5"].mean - bias["ss-m5.5"].mean
    assert shift[np.isfinite(shift)] == pytest.approx(math.log(2 * centre))
    by_name = {r.criterion: r for r in doubled}
    assert not by_name["PSA/PGA bias per bin"].passed and by_name["PSA/PGA bias per bin"].measured > 0.69 - 0.3
    # Amplitude criteria move with the scale, duration and V/H do not.
    before = {r.criterion: r.measured for r in calibrated}
    assert by_name["D5-95 vs AS16 per bin"].measured == pytest.approx(before["D5-95 vs AS16 per bin"])
    assert by_name["V/H vs GA11 0.02-0.5 s"].measured == pytest.approx(before["V/H vs GA11 0.02-0.5 s"])


def test_cli_validate_quick(monkeypatch, tmp_path, capsys):
    pytest.importorskip("pygmm")
    from tarvex.cli import main

    monkeypatch.setattr(matrix, "cases", lambda quick=False: TINY if quick else pytest.fail("not the quick matrix"))
    assert main(["validate", "--quick", "--no-plots", "--threads", "2", "--out", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    assert "PSA/PGA bias per bin" in printed and "criteria pass" in printed
    assert (tmp_path / "summary.json").is_file() and not list(tmp_path.glob("*.png"))


def test_recorded_fault_placement_reproduces_the_flatfile_distances():
    # The flatfile's Rrup and Rjb (NGA-West2's own geometry) are the independent truth; events with one
    # segment there must come out within a few hundred metres.
    from tarvex.core.geometry import station_distances
    from tarvex.inputs.rupture import generate_rupture
    from tarvex.inputs.velocity import velocity_from_rows
    from tarvex.validation.recorded import CALIBRATION_EVENTS, load_events, place_fault

    events = {e.eqid: e for e in load_events()}
    assert set(CALIBRATION_EVENTS) <= set(events) and len(events) >= 10
    assert all(len(e.station) >= 30 and (e.vs30_m_s > 0).all() for e in events.values())
    velocity = velocity_from_rows([list(x) for x in preset("western-north-america").layers], "crust", 4.1, None)
    for eqid in (127, 118, 76):  # Northridge, Loma Prieta, Coalinga: one plane each in NGA-West2
        event = events[eqid]
        placed = place_fault(event)
        rupture = generate_rupture(
            event.magnitude_mw,
            longitude_deg=placed["longitude_deg"],
            latitude_deg=placed["latitude_deg"],
            strike_deg=event.strike_deg,
            dip_deg=event.dip_deg,
            rake_deg=event.rake_deg,
            top_depth_km=event.top_depth_km,
            length_km=event.length_km,
            width_km=event.width_km,
            velocity=velocity,
            subfault_km=2.0,
            hypocentre_along_strike_km=placed["hypocentre_along_strike_km"],
            hypocentre_down_dip_km=placed["hypocentre_down_dip_km"],
        )
        d = station_distances(rupture.segments, event.latitude_deg, event.longitude_deg)
        assert np.sqrt(np.mean((d["rupture_distance_km"] - event.rrup_km) ** 2)) < 0.3
        assert np.sqrt(np.mean((d["rx_km"] - event.rx_km) ** 2)) < 0.3


def test_recorded_event_scenario_takes_the_overrides_and_physics(tmp_path):
    # `tarvex validate --recorded --physics ...` passes its options here: they must reach the event's
    # scenario as typed TOML (true, not Python's True), beside the [source] and [path] overrides.
    from tarvex.validation.recorded import _scenario_text, load_events

    event = load_events()[0]
    placed = {"longitude_deg": -118.5, "latitude_deg": 34.2, "hypocentre_along_strike_km": 1.0}
    placed["hypocentre_down_dip_km"] = 2.0
    (tmp_path / "stations.csv").write_text("name,lat,lon\nA,34.3,-118.5\n")
    overrides = {"path": {"rayset": [1]}, "physics": {"p_waves": True, "path_duration_scale": 1.5}}
    scenario = parse_scenario(_scenario_text(event, placed, 1, 30.0, overrides), "e.toml", tmp_path)
    assert scenario.physics.p_waves and scenario.physics.path_duration_scale == 1.5
    assert scenario.path_parameters["rayset"] == [1] and scenario.path_parameters["path_duration_model"] == 11
    plain = parse_scenario(_scenario_text(event, placed, 1, 30.0, {}), "e.toml", tmp_path)
    assert not plain.physics.active and plain.path_parameters["rayset"] == [1, 2]


def test_recorded_criteria_worked_by_hand():
    from dataclasses import replace

    from tarvex.validation.recorded import EventResult, evaluate_recorded, load_events

    base = load_events()[0]
    n_period = base.recorded_g.shape[1]

    def fake(eqid, ln_ratios):
        ln_ratios = np.asarray(ln_ratios, dtype=float)
        n = len(ln_ratios)
        event = replace(base, eqid=eqid, name=f"E{eqid}", recorded_g=np.ones((n, n_period)), rrup_km=np.zeros(n))
        simulated = np.exp(-ln_ratios)[:, None] * np.ones((1, n_period))  # ln(recorded / simulated) = ln_ratios
        return EventResult(event, simulated, np.zeros(len(ln_ratios)), 0.0)

    # Northridge (calibration) biased +0.6, sd 0.2; a held-out event biased -0.2, sd 1.0 (values -1.2, -0.2, 0.8).
    rows = evaluate_recorded([fake(127, [0.4, 0.6, 0.8]), fake(1, [-1.2, -0.2, 0.8])])
    by = {(r.criterion, r.case): r for r in rows}
    mean = by[("recorded bias, mean over events", "all")]
    assert mean.measured == pytest.approx(0.2) and mean.passed
    assert by[("recorded bias per event", "E127")].measured == pytest.approx(0.6)
    assert not by[("recorded bias per event", "E127")].passed
    assert by[("recorded bias per event", "E1 (held out)")].measured == pytest.approx(-0.2)
    assert by[("recorded bias sd per event", "E127")].measured == pytest.approx(0.2)
    held = by[("recorded bias sd per event", "E1 (held out)")]
    assert held.measured == pytest.approx(1.0) and not held.passed


def test_physics_options_reach_every_case_scenario(tmp_path):
    case = matrix.Case(5.5, "strike-slip", ruptures=1, offsets_km=(5.0,), lines=("middle",), ring_radii_km=())
    (tmp_path / "stations.csv").write_text(matrix.station_layout(case).csv_text())
    text = matrix.scenario_text(
        case, "central-eastern-north-america", 60.0, "stations.csv", {"spreading": "AB06", "reflection": True}
    )
    scenario = parse_scenario(text, "case.toml", tmp_path)
    assert scenario.physics.spreading == "AB06" and scenario.physics.reflection
    assert scenario.path_parameters["path_duration_model"] == 12 and scenario.rupture["top_depth_km"] == pytest.approx(
        4.2887, abs=1e-3
    )
