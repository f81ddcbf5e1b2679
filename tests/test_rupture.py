"""Generated ruptures against closed forms and the published relations they follow, their SRF round
trip, and rupture realisations run whole, alone, on threads and on a cluster."""

import dataclasses
import math
import re
from pathlib import Path

import h5py
import numpy as np
import pytest

import tarvex
from conftest import DATA, TOML
from tarvex.inputs.demo import demo_scenario_path
from tarvex.inputs.rupture import (
    SLIP_RATE_DT_S,
    generate_rupture,
    mai_beroza_2002_correlation_km,
    rupture_times,
    von_karman_field,
)
from tarvex.inputs.scenario import parse_scenario
from tarvex.inputs.slip import segments_from_srf
from tarvex.inputs.srf import parse_srf, read_srf, srf_text
from tarvex.inputs.velocity import parse_velocity_table
from tarvex.products.scatter import scatter_parts
from tarvex.running.chunks import realisation_seeds
from tarvex.running.realisations import realisation_folder, realisation_scenario, run_realisations
from tarvex.running.session import Interrupts, RunOptions, run_scenario

# thickness vp vs rho qp qs: a slow top layer over a crust and the mantle.
CRUST = DATA / "crust.txt"
LAYERS = ((1.0, 2.0, 2.3), (30.0, 3.5, 2.7), (math.inf, 4.6, 3.3))  # thickness, vs, rho of crust.txt


@pytest.fixture(scope="module")
def velocity():
    return parse_velocity_table(CRUST.read_text(), str(CRUST))


def small(velocity, magnitude_mw=5.5, **changes):
    arguments = dict(
        longitude_deg=-118.0,
        latitude_deg=35.0,
        strike_deg=30.0,
        dip_deg=70.0,
        rake_deg=90.0,
        top_depth_km=0.5,
        length_km=6.0,
        width_km=4.0,
        subfault_km=0.5,
        stress_drop_bars=50.0,
        velocity=velocity,
        seed=1,
    )
    arguments.update(changes)
    return generate_rupture(magnitude_mw, **arguments)


def moment_by_hand(segment) -> float:
    """Sum of rigidity * area * slip (dyne-cm), each subfault's layer looked up by walking down the table."""
    total = 0.0
    sin_dip = math.sin(math.radians(segment.dip_deg))
    for row in range(segment.down_dip_count):
        depth = segment.top_depth_km + (row + 0.5) * segment.subfault_width_km * sin_dip
        base = 0.0
        for thickness, vs, rho in LAYERS:  # noqa: B007 (the layer the loop stops at is the one used)
            base += thickness
            if depth <= base:
                break
        rigidity = rho * (vs * 1e5) ** 2
        area = segment.subfault_length_km * segment.subfault_width_km * 1e10
        total += float(np.sum(segment.slip[row].astype(np.float64))) * rigidity * area
    return total


@pytest.mark.parametrize(
    "changes",
    [
        {},  # the defaults of `small`: reverse, buried, given size
        {"magnitude_mw": 4.2, "length_km": 2.0, "width_km": 1.5, "subfault_km": 0.25, "seed": (3, 9)},
        {"magnitude_mw": 6.8, "length_km": None, "width_km": None, "subfault_km": 2.0, "top_depth_km": 0.0},
        {"magnitude_mw": 6.0, "dip_deg": 90.0, "rake_deg": 180.0, "width_km": None, "subfault_km": 1.0},
        {"magnitude_mw": 7.6, "length_km": None, "width_km": None, "subfault_km": 4.0, "dip_deg": 30.0},
    ],
)
def test_every_rupture_has_the_requested_magnitude(velocity, changes):
    rupture = small(velocity, **changes)
    requested = changes.get("magnitude_mw", 5.5)
    mw = (2.0 / 3.0) * (math.log10(moment_by_hand(rupture.segment) / 1e7) - 9.1)
    assert mw == pytest.approx(requested, abs=1e-6)
    assert rupture.magnitude_mw == pytest.approx(requested, abs=1e-6)
    segment = rupture.segment
    assert np.all(segment.slip >= 0) and segment.slip.dtype == np.float32
    if changes.get("length_km", 6.0) is None and changes.get("width_km", 4.0) is None:
        # Leonard (2010): the area of the magnitude; the width stops at 20 km depth.
        bottom = segment.top_depth_km + segment.width_km * math.sin(math.radians(segment.dip_deg))
        assert bottom <= 20.0 + 1e-9
        area = segment.length_km * segment.width_km
        assert math.log10(area) == pytest.approx(
            requested - (4.00 if changes.get("rake_deg", 90.0) == 90.0 else 3.99), abs=0.05
        )


def test_the_slip_of_many_ruptures_has_the_von_karman_spectrum_of_mai_and_beroza(velocity):
    optimize = pytest.importorskip("scipy.optimize")
    magnitude, spacing = 5.0, 0.25  # correlation lengths about 1 and 1.5 km on a 12 x 6 km fault
    power = 0.0
    count = 30
    for k in range(count):
        slip = small(
            velocity, magnitude_mw=magnitude, length_km=12.0, width_km=6.0, subfault_km=spacing, seed=(11, k)
        ).segment.slip.astype(np.float64)
        window = np.hanning(slip.shape[0])[:, None] * np.hanning(slip.shape[1])[None, :]
        power = power + np.abs(np.fft.fft2((slip - slip.mean()) * window)) ** 2
    fitted = fit_von_karman(optimize, power / count, spacing)
    # Mai and Beroza (2002) at Mw 5: log10 ax = 0.5 Mw - 2.5, log10 az = Mw / 3 - 1.5.
    along, down = 1.0, 10 ** (5.0 / 3.0 - 1.5)
    assert mai_beroza_2002_correlation_km(magnitude) == pytest.approx((along, down), rel=1e-12)
    assert fitted["along"] == pytest.approx(along, rel=0.25)
    assert fitted["down"] == pytest.approx(down, rel=0.25)
    assert fitted["hurst"] == pytest.approx(0.75, abs=0.3)


@pytest.mark.parametrize("along, down, hurst", [(6.0, 3.0, 0.75), (2.0, 5.0, 0.4)])
def test_the_random_field_follows_the_von_karman_target(along, down, hurst):
    optimize = pytest.importorskip("scipy.optimize")
    rng = np.random.default_rng(4)
    shape, spacing = (48, 96), 0.5
    window = np.hanning(shape[0])[:, None] * np.hanning(shape[1])[None, :]
    power = sum(
        np.abs(np.fft.fft2(von_karman_field(rng, shape, (spacing, spacing), (along, down), hurst) * window)) ** 2
        for _ in range(60)
    )
    fitted = fit_von_karman(optimize, power / 60, spacing)
    assert fitted["along"] == pytest.approx(along, rel=0.25)
    assert fitted["down"] == pytest.approx(down, rel=0.25)
    assert fitted["hurst"] == pytest.approx(hurst, abs=0.3)


def fit_von_karman(optimize, power: np.ndarray, spacing: float) -> dict:
    """Least-squares fit of ln P = c - (H + 1) ln(1 + (kx ax)^2 + (kz az)^2) to a periodogram."""
    nz, nx = power.shape
    kz = 2 * np.pi * np.fft.fftfreq(nz, d=spacing)[:, None] * np.ones((1, nx))
    kx = 2 * np.pi * np.fft.fftfreq(nx, d=spacing)[None, :] * np.ones((nz, 1))
    keep = (kx != 0) | (kz != 0)

    def model(k, c, ax, az, h):
        return c - (h + 1) * np.log(1 + (k[0] * ax) ** 2 + (k[1] * az) ** 2)

    values, _ = optimize.curve_fit(model, (kx[keep], kz[keep]), np.log(power[keep]), p0=(0.0, 1.0, 1.0, 0.5))
    return {"along": abs(values[1]), "down": abs(values[2]), "hurst": values[3]}


@pytest.mark.parametrize(
    "changes",
    [
        {"seed": 2},
        {"seed": 3, "top_depth_km": 0.0, "hypocentre_along_strike_km": -3.0, "hypocentre_down_dip_km": 4.0},
        {"seed": 4, "hypocentre_along_strike_km": 2.9, "hypocentre_down_dip_km": 0.1, "dip_deg": 25.0},
        {"seed": 5, "rupture_velocity_fraction": 1.2, "rupture_velocity_deep": 1.3, "width_km": 12.0},
    ],
)
def test_the_rupture_never_outruns_the_fastest_allowed_speed(velocity, changes):
    segment = small(velocity, **changes).segment
    dx, dz = segment.subfault_length_km, segment.subfault_width_km
    x = (np.arange(segment.along_strike_count) + 0.5) * dx - segment.length_km / 2
    z = (np.arange(segment.down_dip_count) + 0.5) * dz
    distance = np.hypot(x[None, :] - segment.hypocentre_along_strike_km, z[:, None] - segment.hypocentre_down_dip_km)
    # The fastest allowed: the shear velocity, or the unperturbed speed where that is faster.
    fraction = changes.get("rupture_velocity_fraction", 0.8) * max(1.0, changes.get("rupture_velocity_deep", 1.0))
    fastest = max(vs for _, vs, _ in LAYERS) * max(1.0, fraction)
    assert np.all(segment.rupture_time_s >= distance / fastest - 1e-6)
    # ... and the front does arrive: no later than at the slowest speed the taper allows, with room for detours.
    slowest = min(vs for _, vs, _ in LAYERS) * 0.8 * 0.7 * 0.7
    assert np.all(segment.rupture_time_s <= 1.3 * (distance + dx) / slowest)


@pytest.mark.parametrize(
    "shape, spacing, hypocentre", [((20, 40), (0.5, 0.5), (7.3, 4.1)), ((15, 9), (1.0, 0.7), (0.2, 9.9))]
)
def test_rupture_times_at_one_speed_are_the_distance_over_the_speed(shape, spacing, hypocentre):
    speed = 2.5
    times = rupture_times(np.full(shape, speed), spacing, hypocentre)
    x = (np.arange(shape[1]) + 0.5) * spacing[0]
    z = (np.arange(shape[0]) + 0.5) * spacing[1]
    exact = np.hypot(x[None, :] - hypocentre[0], z[:, None] - hypocentre[1]) / speed
    assert np.all(times >= exact - 1e-9)
    # The 16 directions of the grid bend a straight ray by a few percent at most (most on oblong subfaults).
    assert np.all(times <= exact * 1.05 + 1e-9)


def test_rise_times_follow_somerville_and_grow_with_slip(velocity):
    rupture = small(velocity, magnitude_mw=6.0, length_km=14.0, width_km=9.0, subfault_km=0.5)
    segment = rupture.segment
    slipping = segment.slip > 0
    moment = 10 ** (1.5 * 6.0 + 9.1) * 1e7
    assert float(np.mean(segment.rise_time_s[slipping])) == pytest.approx(
        2.03e-9 * moment ** (1 / 3), abs=SLIP_RATE_DT_S
    )
    order = np.argsort(segment.slip[slipping])
    assert np.all(np.diff(segment.rise_time_s[slipping][order]) >= 0)
    steps = segment.rise_time_s / SLIP_RATE_DT_S
    assert np.allclose(steps, np.rint(steps), atol=1e-4) and np.all(segment.rise_time_s[~slipping] == 0)


def test_stress_drops_are_log_normal_and_hypocentres_drawn_where_stated(velocity):
    count = 300
    ruptures = [
        small(
            velocity,
            length_km=2.0,
            width_km=2.0,
            subfault_km=1.0,
            stress_drop_ln_sigma=0.6,
            seed=(8, k),
            hypocentre_distribution="uniform",
        )
        for k in range(count)
    ]
    logs = np.log([r.stress_drop_bars for r in ruptures])
    assert abs(logs.mean() - math.log(50.0)) < 3 * 0.6 / math.sqrt(count)
    assert logs.std(ddof=1) == pytest.approx(0.6, rel=0.15)
    along = np.array([r.segment.hypocentre_along_strike_km for r in ruptures])
    down = np.array([r.segment.hypocentre_down_dip_km for r in ruptures])
    assert along.min() >= -0.8 and along.max() <= 0.8 and np.ptp(along) > 1.4
    assert down.min() >= 0.8 and down.max() <= 1.8 and np.ptp(down) > 0.8
    # A given hypocentre leaves the slip of the seed as it was; the same seed gives the same rupture.
    drawn = small(velocity, seed=21).segment
    placed = small(velocity, seed=21, hypocentre_along_strike_km=1.0, hypocentre_down_dip_km=2.0).segment
    assert np.array_equal(drawn.slip, placed.slip)
    assert not np.array_equal(drawn.rupture_time_s, placed.rupture_time_s)
    again = small(velocity, seed=21).segment
    for name in ("slip", "rise_time_s", "rupture_time_s", "stress_drop_bars"):
        assert np.array_equal(getattr(drawn, name), getattr(again, name))


RUPTURE_TABLE = """
[rupture]
magnitude_mw = 5.3
longitude_deg = -118.0
latitude_deg = 35.0
strike_deg = 10.0
dip_deg = 60.0
rake_deg = 75.0
top_depth_km = 0.8
subfault_km = 0.7
stress_drop_bars = 40.0
stress_drop_ln_sigma = 0.5
seed = 13
realisations = 3
"""


def rupture_scenario(tmp_path, table=RUPTURE_TABLE):
    """The tiny scenario with its [slip] replaced by ``table``, a station file and a small grid."""
    start, end = TOML.index("[slip]"), TOML.index("[velocity]")
    text = TOML[:start] + table.lstrip() + "\n" + TOML[end:]
    (tmp_path / "stations.csv").write_text("name,lat,lon\nNEAR,35.01,-117.99\nFAR,35.2,-117.8\n")
    (tmp_path / "r.toml").write_text(text)
    return tarvex.load_scenario(tmp_path / "r.toml")


def test_a_generated_rupture_read_back_from_srf_simulates_to_the_same_bits(tmp_path):
    scenario = rupture_scenario(tmp_path)
    segment = scenario.segments[0]
    tarvex.write_srf(tmp_path / "r.srf", scenario.segments, scenario.velocity)
    start, end = scenario.text.index("[rupture]"), scenario.text.index("[velocity]")
    drop = float(segment.stress_drop_bars[0, 0])
    text = scenario.text[:start] + f'[slip]\nformat = "srf"\nfile = "r.srf"\nstress_drop_bars = {drop!r}\n\n'
    read_back = parse_scenario(text + scenario.text[end:], "srf.toml", tmp_path)
    again = read_back.segments[0]
    for name in ("slip", "rise_time_s", "rupture_time_s", "stress_drop_bars"):
        assert np.array_equal(getattr(segment, name), getattr(again, name)), name
    arguments = scenario.stations.run_arguments()
    assert np.array_equal(
        scenario.simulator().run_stations(**arguments), read_back.simulator().run_stations(**arguments)
    )
    assert tarvex.event_of(read_back).magnitude_mw == pytest.approx(5.3, abs=1e-6)


@pytest.mark.parametrize(
    "table, message",
    [
        (
            RUPTURE_TABLE + '\n[slip]\nformat = "srf"\nfile = "x.srf"\n',
            r"either as a slip model \(\[slip\]\) or .*not both",
        ),
        ("", r"either as a slip model \(\[slip\]\) or to be generated \(\[rupture\]\), one of them"),
        (
            RUPTURE_TABLE.replace("magnitude_mw = 5.3", "magnitude_mw = 11.0"),
            r"line 24, field 'rupture.magnitude_mw': must lie between 0 and 10, got 11$",
        ),
        (
            RUPTURE_TABLE.replace("realisations = 3", "realisations = 0"),
            r"field 'rupture.realisations': must be at least 1",
        ),
        (
            RUPTURE_TABLE.replace("subfault_km = 0.7", "subfault_km = -1.0"),
            r"field 'rupture.subfault_km': must be positive, got -1$",
        ),
        (
            RUPTURE_TABLE.replace("seed = 13", "seed = 1.5"),
            r"field 'rupture.seed': expected an integer, got number 1.5$",
        ),
        (RUPTURE_TABLE + "length = 3.0\n", r"unknown field 'length' in \[rupture\]"),
    ],
)
def test_a_faulty_rupture_table_is_named(tmp_path, table, message):
    with pytest.raises(tarvex.ScenarioError, match=message):
        rupture_scenario(tmp_path, table)


@pytest.mark.parametrize(
    "key, text, value, says",
    [
        ("magnitude_mw", "10.0", 10.0, "must lie between 0 and 10, got 10"),
        ("dip_deg", "0.0", 0.0, r"must lie in \(0, 90\] degrees, got 0"),
        ("top_depth_km", "-0.5", -0.5, "must lie in 0 .. 6371 km, got -0.5"),
        ("subfault_km", "0.0", 0.0, "must be positive, got 0"),
        (
            "length_km",
            "-2.0",
            -2.0,
            r"must be positive and at most 2000 km \(longer than any rupture observed\), got -2",
        ),
        ("stress_drop_bars", "2e4", 2e4, "must be positive and at most 10000 bars .*, got 20000"),
        ("stress_drop_ln_sigma", "-0.1", -0.1, r"must lie in 0 \.\. 3, got -0.1"),
        ("seed", "-1", -1, "must lie in 0 .. 18446744073709551615, got -1"),
    ],
)
def test_a_rupture_value_is_held_to_one_rule_whether_read_or_passed(tmp_path, velocity, key, text, value, says):
    """The [rupture] reader and generate_rupture refuse a value in the same words, each naming it its own way."""
    line = f"{key} = {text}\n"
    table = (
        re.sub(rf"^{key} = .*\n", line, RUPTURE_TABLE, flags=re.M)
        if f"\n{key} =" in RUPTURE_TABLE
        else RUPTURE_TABLE + line
    )
    with pytest.raises(tarvex.ScenarioError, match=rf"field 'rupture.{key}': {says}$"):
        rupture_scenario(tmp_path, table)
    with pytest.raises(ValueError, match=rf"^{key} {says}$"):
        small(velocity, **({"magnitude_mw": value} if key == "magnitude_mw" else {key: value}))


@pytest.mark.parametrize(
    "ruptures, noise, stations, tau, phi",
    [
        (400, 2, 60, 0.3, 0.5),
        # phi far below tau on few ruptures: a plain standard deviation of every residual (other
        # degrees of freedom) fell below tau here; the total must not.
        (6, 1, 97, 0.35, 0.02),
    ],
)
def test_scatter_parts_recover_the_between_and_within_rupture_deviations_of_a_known_sample(
    ruptures, noise, stations, tau, phi
):
    rng = np.random.default_rng(2)
    site = rng.normal(0.0, 1.0, stations)  # station medians: no part of either deviation
    y = site + rng.normal(0.0, tau, (ruptures, 1, 1)) + rng.normal(0.0, phi, (ruptures, noise, stations))
    parts = scatter_parts(y)
    # Sampling error of a standard deviation of n values: about sd / sqrt(2 n); four of them.
    assert parts["tau_dof"] == ruptures - 1
    assert parts["phi_dof"] == ruptures * noise * stations - ruptures - stations + 1
    assert parts["tau"] == pytest.approx(tau, abs=4 * tau / math.sqrt(2 * parts["tau_dof"]) + 1e-3)
    assert parts["phi"] == pytest.approx(phi, abs=4 * phi / math.sqrt(2 * parts["phi_dof"]))
    assert parts["total"] >= max(parts["tau"], parts["phi"])
    assert parts["total"] == pytest.approx(math.hypot(parts["tau"], parts["phi"]), rel=1e-12)
    if noise > 1:
        assert parts["noise"] == pytest.approx(phi, rel=0.05)  # here every within-rupture deviation is noise
    assert np.allclose(
        np.log(parts["median"]), site, atol=4 * math.hypot(tau, phi) / math.sqrt(ruptures * noise) + 0.05
    )
    if ruptures < 50:
        return
    near = np.arange(stations) < 10
    assert scatter_parts(y, near)["tau"] == pytest.approx(tau, rel=0.15)
    # A station no wave reached (zero motion, ln -inf) leaves the others' values as they are
    # without it, and has no spread of its own.
    silent = np.concatenate([y, np.full((ruptures, noise, 1), -np.inf)], axis=2)
    with_it, without = scatter_parts(silent), scatter_parts(y)
    for key in ("tau", "phi", "noise", "total"):
        assert with_it[key] == without[key], key
    np.testing.assert_array_equal(with_it["phi_station"][:-1], without["phi_station"])
    assert np.isnan(with_it["phi_station"][-1]) and with_it["median"][-1] == 0.0


def traces_of(folder):
    with h5py.File(folder / "ground_motion.h5", "r") as h5:
        return h5["traces"][...]


def test_realisations_are_the_same_alone_on_any_workers_and_resume_skips_finished_ones(tmp_path):
    scenario = rupture_scenario(tmp_path)
    scenario.realisations = 2  # noise realisations of each rupture
    # One station on its own ground: the site step is part of what a finished realisation must match.
    scenario.stations = dataclasses.replace(
        scenario.stations, vs30_m_s=np.where(np.arange(len(scenario.stations)) == 0, 400.0, np.nan)
    )
    with Interrupts() as interrupts:
        whole = run_realisations(
            scenario, RunOptions(out=tmp_path / "all", threads=1, progress=False, plots=False), interrupts
        )
        alone = run_realisations(
            scenario,
            RunOptions(out=tmp_path / "alone", threads=2, chunk_size=1, progress=False, plots=False),
            interrupts,
            indices=[2],
        )
        plain = run_scenario(
            scenario, RunOptions(out=tmp_path / "plain", threads=2, progress=False, plots=False), interrupts
        )
    assert sorted(whole["seconds"]) == [0, 1, 2] and sorted(alone["seconds"]) == [2]
    assert np.array_equal(
        traces_of(realisation_folder(tmp_path / "alone", 2)), traces_of(realisation_folder(tmp_path / "all", 2))
    )
    # Realisation 0 is the scenario's plain run; the others differ in rupture and in noise.
    assert np.array_equal(traces_of(realisation_folder(tmp_path / "all", 0)), traces_of(plain["hdf5"].parent))
    assert not np.array_equal(traces_of(realisation_folder(tmp_path / "all", 1)), traces_of(plain["hdf5"].parent))
    # Rupture k runs with the station seeds of noise realisation k * M of the plain scenario.
    second, _ = realisation_scenario(scenario, 2)
    assert np.array_equal(second.stations.station_seed, realisation_seeds(scenario.stations.station_seed, 4))
    # Each rupture file reads back to its realisation's segment.
    read = read_srf(realisation_folder(tmp_path / "all", 1) / "rupture.srf")
    assert np.array_equal(read.segments[0].slip_cm, realisation_scenario(scenario, 1)[1].segment.slip)

    with Interrupts() as interrupts:
        resumed = run_realisations(
            scenario,
            RunOptions(out=tmp_path / "alone", threads=1, progress=False, plots=False, resume=True),
            interrupts,
        )
    assert sorted(resumed["seconds"]) == [0, 1]  # 2 was complete
    rows = (tmp_path / "alone" / "realisations.csv").read_text().splitlines()
    assert len(rows) == 4 and rows[3].startswith("2,")


def test_the_manuals_rupture_table_is_the_demo_fault_as_twenty_ruptures():
    page = (Path(__file__).resolve().parent.parent / "docs" / "ruptures.md").read_text()
    [table] = [block for block in re.findall(r"```toml\n(.*?)```", page, re.S) if "[rupture]" in block]
    demo = demo_scenario_path()
    text = demo.read_text()
    scenario = parse_scenario(
        text[: text.index("[slip]")] + table + text[text.index("[velocity]") :], "readme", demo.parent
    )
    assert scenario.rupture_realisations == 20
    segment = scenario.segments[0]
    assert (segment.length_km, segment.width_km, segment.slip.shape) == (30.0, 15.0, (10, 20))
    assert tarvex.event_of(scenario).magnitude_mw == pytest.approx(6.5, abs=1e-6)


def test_the_command_line_runs_every_rupture_or_one_and_keeps_a_single_one_as_srf(tmp_path, capsys):
    from tarvex.cli import main

    scenario = rupture_scenario(tmp_path, RUPTURE_TABLE.replace("realisations = 3", "realisations = 2"))
    command = ["run", scenario.file, "--threads", "1", "--no-progress", "--no-plots"]
    assert main([*command, "--out", str(tmp_path / "all")]) == 0
    for name in ("realisation_0000/rupture.srf", "realisation_0001/ground_motion.h5", "scatter_summary.csv"):
        assert (tmp_path / "all" / name).is_file(), name
    assert main([*command, "--out", str(tmp_path / "none"), "--rupture-realisation", "2"]) == 2
    assert "rupture realisation 2 does not exist; the scenario has 2 (0 .. 1)" in capsys.readouterr().err

    single = rupture_scenario(tmp_path, RUPTURE_TABLE.replace("realisations = 3", "realisations = 1"))
    # A link planted at the rupture file's name is replaced, never written through.
    (tmp_path / "one").mkdir()
    (tmp_path / "victim.txt").write_text("not yours\n")
    (tmp_path / "one" / "rupture.srf").symlink_to(tmp_path / "victim.txt")
    assert main(["run", single.file, "--out", str(tmp_path / "one"), "--no-progress", "--no-plots"]) == 0
    assert (tmp_path / "victim.txt").read_text() == "not yours\n"
    assert not (tmp_path / "one" / "rupture.srf").is_symlink()
    read = read_srf(tmp_path / "one" / "rupture.srf")
    assert np.array_equal(read.segments[0].rupture_time_s, single.segments[0].rupture_time_s)


@pytest.mark.parametrize("name", ["tiny.srf", "two_segments.srf"])
def test_srf_files_of_other_writers_read_back_the_same_after_writing(velocity, name):
    model = read_srf(DATA / name)
    segments = segments_from_srf(model, name, [50.0] * len(model.segments))
    again = segments_from_srf(parse_srf(srf_text(segments, velocity), "written"), "written", [50.0] * len(segments))
    assert len(again) == len(segments)
    for first, second in zip(segments, again, strict=True):
        for grid in ("slip", "rise_time_s", "rupture_time_s"):
            assert np.array_equal(getattr(first, grid), getattr(second, grid)), grid
        # The simulator takes the geometry in single precision.
        assert {k: np.float32(v) for k, v in first.geometry().items()} == {
            k: np.float32(v) for k, v in second.geometry().items()
        }
