"""Plots read as drawn: log axes with labels that do not crowd, station names that do not cover
one another, and a large grid drawn as a field. Checked on the rendered figure (matplotlib's own
text extents), not on the calls that made it."""

import itertools
from types import SimpleNamespace

import numpy as np
import pytest

import tarvex
from conftest import TOML, write_tiny
from tarvex.products import plots

pytest.importorskip("matplotlib")


@pytest.fixture
def figures(monkeypatch):
    """Every figure the plot functions save, kept for the test to look at."""
    kept = []
    save = plots._save

    def keep(figure, path):
        kept.append(figure)
        return save(figure, path)

    monkeypatch.setattr(plots, "_save", keep)
    return kept


def _visible_boxes(figure, texts):
    renderer = figure.canvas.get_renderer()
    return [t.get_window_extent(renderer) for t in texts if t.get_visible() and t.get_text()]


def _overlapping(boxes) -> list:
    return [(a, b) for a, b in itertools.combinations(boxes, 2) if a.overlaps(b)]


@pytest.mark.parametrize("rrup_range, psa_range", [((2.0, 30.0), (1e-3, 0.8)), ((0.5, 300.0), (1e-6, 2.0))])
def test_log_axes_label_in_plain_numbers_without_crowding(tmp_path, figures, rrup_range, psa_range):
    rng = np.random.default_rng(1)
    rrup = np.exp(rng.uniform(*np.log(rrup_range), 60))
    periods = np.array([0.01, 0.05, 0.1, 0.2, 0.5, 1.0])
    psa = np.exp(rng.uniform(*np.log(psa_range), (60, periods.size))) * 980.665
    plots.plot_psa_distance(tmp_path / "psa.png", "t", rrup, periods, psa, "RotD50")
    (figure,) = figures
    figure.canvas.draw()
    labelled = 0
    for ax in figure.axes:
        if not ax.get_visible():
            continue
        for axis in (ax.xaxis, ax.yaxis):
            minor = [t for t in axis.get_minorticklabels() if t.get_visible() and t.get_text()]
            assert not minor, [t.get_text() for t in minor]
            low, high = sorted(axis.get_view_interval())
            major = [
                t
                for t, tick in zip(axis.get_majorticklabels(), axis.get_majorticklocs())
                if low <= tick <= high and t.get_visible() and t.get_text()
            ]
            if not major:
                continue  # an inner panel of shared axes: its labels are the outer panels'
            labelled += 1
            assert len(major) >= 2
            assert not any("10^" in t.get_text() or "times" in t.get_text() for t in major)
            assert not _overlapping(_visible_boxes(figure, major))
    assert labelled >= 2  # the distance axis and the PSA axis


def _crowded_scenario(tmp_path, count):
    """The tiny scenario with 40 named stations packed around the fault and a grid of count^2."""
    rng = np.random.default_rng(4)
    rows = "\n".join(
        f"STATION{i:02d},{35.0 + d_lat:.5f},{-118.0 + d_lon:.5f}"
        for i, (d_lat, d_lon) in enumerate(rng.normal(scale=0.02, size=(40, 2)))
    )
    path = write_tiny(
        tmp_path,
        TOML.replace("count = [3, 2]", f"count = {count}").replace("half_width_km = 10.0", "half_width_km = 30.0"),
    )
    (tmp_path / "stations.csv").write_text("name,lat,lon\n" + rows + "\n")
    scenario = tarvex.load_scenario(path)
    n = len(scenario.stations)
    rrup = np.hypot(scenario.stations.latitude_deg - 35.0, scenario.stations.longitude_deg + 118.0) * 111.0 + 1.0
    pga = 300.0 / rrup * np.exp(rng.normal(scale=0.5, size=n))
    periods = np.array([0.1, 1.0])
    intensity = SimpleNamespace(pga_rotd50=pga, rotd50=np.column_stack([pga, pga / 3]), periods_s=periods)
    return scenario, intensity


def test_station_names_do_not_cover_one_another(tmp_path, figures):
    scenario, intensity = _crowded_scenario(tmp_path, 3)
    plots.plot_pga_map(tmp_path / "map.png", scenario, intensity)
    (figure,) = figures
    figure.canvas.draw()
    ax = figure.axes[0]
    names = [t for t in ax.texts if t.get_text().startswith("STATION")]
    assert len(names) == 40  # every named station was offered a label ...
    boxes = _visible_boxes(figure, names)
    assert 0 < len(boxes) < 40 and not _overlapping(boxes)  # ... and those shown do not overlap
    assert any("left out" in t.get_text() for t in ax.texts)
    assert not any(t.get_text().startswith("G") and t.get_visible() for t in ax.texts)  # grid stations unnamed


def test_a_large_grid_is_a_field_not_a_carpet_of_dots(tmp_path, figures):
    scenario, intensity = _crowded_scenario(tmp_path, 21)  # 441 grid stations
    grid = plots.station_grid_indices(scenario)
    assert grid.size > plots.FIELD_STATIONS
    plots.plot_pga_map(tmp_path / "map.png", scenario, intensity)
    plots.plot_pga_contours(tmp_path / "contours.png", scenario, intensity, grid)
    for figure in figures:
        ax = figure.axes[0]
        dots = [c for c in ax.collections if hasattr(c, "get_offsets") and len(c.get_offsets()) >= grid.size]
        assert not dots
    assert "geometric mean of PGA over 3 x 3 stations" in figures[1].axes[0].get_title()
