"""Shared builders of the tests: for the _tarvex module, valid arguments for every class and a
small scenario (a 2 x 2 km fault in a two-layer crust) that runs a station in a blink; for the
package, the small input files of tests/data and a scenario folder written from them."""

from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).parent / "data"

# Small input files, as text: the reader tests edit them line by line to make bad input.
SRF_1 = (DATA / "tiny.srf").read_text()  # version 1.0, one 2 x 2 segment
SRF_2 = (DATA / "two_segments.srf").read_text()  # version 2.0, two segments, comments
VELOCITY = (DATA / "crust.txt").read_text()
STATIONS = (DATA / "stations.csv").read_text()
TOML = (DATA / "tiny.toml").read_text()  # an npz slip segment, inline layers, a station grid


def write_tiny(directory, toml=TOML, grids=None):
    """Writes the tiny scenario (its TOML, slip grids and station table) into a folder; returns
    the path of the TOML file."""
    grids = grids or {
        "slip": np.array([[80.0, 120.0], [60.0, 40.0]]),
        "rise_time_s": np.full((2, 2), 0.8),
        "rupture_time_s": np.array([[0.3, 0.3], [0.0, 0.3]]),
    }
    np.savez(directory / "seg.npz", **grids)
    (directory / "stations.csv").write_text("name,lat,lon\nNEAR,35.01,-117.99\nFAR,35.2,-117.8\n")
    path = directory / "tiny.toml"
    path.write_text(toml)
    return path


def write_tiny_output(tmp_path, n_time: int, seed: int):
    """The tiny scenario's output folder (8 stations, dt 0.02 s) written from random traces;
    returns the folder, the scenario and the traces."""
    import tarvex
    from tarvex import write_outputs

    scenario_dir = tmp_path / "scenario"
    scenario_dir.mkdir()
    scenario = tarvex.load_scenario(write_tiny(scenario_dir))
    traces = np.random.default_rng(seed).normal(size=(3, len(scenario.stations), n_time)).astype(np.float32)
    write_outputs(tmp_path / "out", scenario, traces, plots=False)
    return tmp_path / "out", scenario, traces


@pytest.fixture(scope="session")
def tx():
    return pytest.importorskip("_tarvex")


def grid(value, shape=(2, 2)):
    return np.full(shape, value, np.float32)


def segment_geometry(**overrides):
    """The ten numbers of a segment (FaultSegment's and SegmentSpec's first fields, in their order):
    a vertical strike-slip segment of 1 km subfaults, 5 km deep at the origin."""
    geometry = dict(
        longitude_deg=0.0,
        latitude_deg=0.0,
        strike_deg=0.0,
        dip_deg=90.0,
        rake_deg=0.0,
        top_depth_km=5.0,
        subfault_length_km=1.0,
        subfault_width_km=1.0,
        hypocentre_along_strike_km=1.0,
        hypocentre_down_dip_km=1.0,
    )
    unknown = set(overrides) - set(geometry)
    assert not unknown, f"not a segment's number: {unknown}"
    geometry.update(overrides)
    return geometry


def segment_kwargs(**overrides):
    """Keyword arguments of a valid FaultSegment: 2 rows down dip, 2 columns along strike."""
    kwargs = dict(
        **segment_geometry(),
        slip=grid(50.0),
        rise_time_s=grid(0.5),
        rupture_time_s=grid(0.0),
        stress_drop_bars=grid(50.0),
    )
    kwargs.update(overrides)
    return kwargs


def velocity_kwargs(**overrides):
    """Keyword arguments of a valid VelocityModel1D: a crust over a faster half-space."""
    kwargs = dict(
        thickness_km=np.array([40.0, 0.0], np.float32),
        vp_km_s=np.array([6.0, 8.0]),
        vsh_km_s=np.array([3.5, 4.6]),
        density_g_cm3=np.array([2.7, 3.3]),
        quality_factor_p=np.array([1000.0, 1000.0], np.float32),
        quality_factor_s=np.array([500.0, 500.0], np.float32),
        vs_moho_km_s=4.5,
    )
    kwargs.update(overrides)
    return kwargs


SOURCE_KWARGS = dict(
    corner_frequency_constant=1.0,
    corner_frequency_alpha=0.0,
    rupture_velocity_fraction=0.8,
    rupture_velocity_shallow=1.0,
    rupture_velocity_deep=1.0,
    rupture_velocity_sigma=0.0,
)


class Scenario:
    """Builds every object of a small simulation, each piece replaceable."""

    def __init__(self, tx):
        self.tx = tx

    def segment(self, **overrides):
        return self.tx.FaultSegment(**segment_kwargs(**overrides))

    def slip_model(self, **overrides):
        return self.tx.SlipModel([self.segment(**overrides)])

    def velocity(self, **overrides):
        return self.tx.VelocityModel1D(**velocity_kwargs(**overrides))

    def source(self, **overrides):
        return self.tx.SourceParameters(**{**SOURCE_KWARGS, **overrides})

    def path(self, rayset=(1,), path_duration_model=0):
        return self.tx.PathParameters(rayset=rayset, path_duration_model=path_duration_model)

    def site(self, fmax_hz=25.0):
        return self.tx.SiteParameters(fmax_hz=fmax_hz)

    def record(self, duration_s=8.0, dt=0.02):
        return self.tx.RecordParameters(duration_s=duration_s, dt=dt)

    def config(self, source=None, path=None, site=None, record=None):
        return self.tx.HfConfig(
            source=source or self.source(),
            path=path or self.path(),
            site=site or self.site(),
            record=record or self.record(),
        )

    def simulator(self, config=None, slip_model=None, velocity=None):
        return self.tx.Simulator(config or self.config(), slip_model or self.slip_model(), velocity or self.velocity())


@pytest.fixture(scope="session")
def scenario(tx):
    return Scenario(tx)


def stations(n, seed0=1):
    """Five station arrays for n stations 3 to 3 + 4 (n - 1) km east of the fault."""
    distances_km = 3.0 + 4.0 * np.arange(n)
    return dict(
        latitude_deg=np.zeros(n, np.float32),
        longitude_deg=(distances_km / 111.19).astype(np.float32),
        station_seed=np.arange(seed0, seed0 + n, dtype=np.uint64),
        kappa_s=np.full(n, 0.04, np.float32),
        q_frequency_exponent=np.full(n, 0.6, np.float32),
    )
