"""Warnings about inputs that are valid but unusual, the kind that come from a slip of units.

Each check gives one line, said once per run (the command line prints them before simulating)
and stored with the outputs; none stops a run:

- densities outside 1 - 4 g/cm^3 (a table in kg/m^3 gives rigidities, moments and spectra 1000
  times off);
- P or S velocities outside 0.1 - 10 km/s (m/s instead of km/s);
- station kappa outside 0 - 0.2 s (milliseconds instead of seconds);
- station Vs30 outside the 150 - 1500 m/s of the site model that moves stations to their own
  ground (it extrapolates);
- fmax above the Nyquist frequency 1 / (2 dt), which the record cannot carry;
- a record that ends before the S waves reach the farthest stations (at the earliest: Rrup over
  the fastest shear velocity of the model), or before their shaking, one path duration long,
  has passed;
- stations farther than the path-duration model reaches: the last breakpoint of the tables of
  codes 11 (270 km) and 12 (600 km), and 200 km for the single-slope codes 0, 1 and 2, the
  regional distances such a slope is fitted to.
"""

from __future__ import annotations

import numpy as np

from ..core.geometry import rupture_distance
from .stations import vs30_range_note

__all__ = ["plausibility_warnings", "PATH_DURATION_RANGE_KM", "path_duration_s"]

DENSITY_RANGE_G_CM3 = (1.0, 4.0)
VELOCITY_RANGE_KM_S = (0.1, 10.0)
KAPPA_RANGE_S = (0.0, 0.2)
#: Distance (km) up to which each path-duration code's model is meant to hold.
PATH_DURATION_RANGE_KM = {0: 200.0, 1: 200.0, 2: 200.0, 11: 270.0, 12: 600.0}

# The durations (s) the simulator assigns: a slope in s/km, or breakpoints (km, s) with the last
# interval's slope carried on beyond the last one.
_SLOPES = {0: 0.063, 1: 0.07, 2: 0.1}
_BREAKPOINTS = {
    11: ((0, 7, 45, 125, 175, 270), (0, 2.4, 8.4, 10.9, 17.4, 34.2)),
    12: ((0, 15, 35, 50, 125, 200, 392, 600), (0, 2.6, 17.5, 25.1, 25.1, 28.5, 46.0, 69.1)),
}


def path_duration_s(code: int, distance_km) -> np.ndarray:
    """Path duration (s) of a path-duration code at distances (km); codes below 0 act as 0."""
    r = np.asarray(distance_km, dtype=np.float64)
    code = 0 if code < 0 else code
    if code in _SLOPES:
        return _SLOPES[code] * r
    km, s = (np.asarray(v, dtype=np.float64) for v in _BREAKPOINTS[code])
    last_slope = (s[-1] - s[-2]) / (km[-1] - km[-2])
    return np.where(r > km[-1], s[-1] + (r - km[-1]) * last_slope, np.interp(r, km, s))


def _span(values) -> str:
    values = np.asarray(values, dtype=np.float64)
    return f"{values.min():g}" if values.min() == values.max() else f"{values.min():g} to {values.max():g}"


def plausibility_warnings(scenario, distances: dict | None = None) -> list[str]:
    """The warnings of a loaded scenario; ``distances`` (from :func:`tarvex.core.geometry.station_distances`) saves computing Rrup again.

    Parameters
    ----------
    scenario : Scenario
        A loaded scenario.
    distances : dict, optional
        Its stations' distances, when already computed.

    Returns
    -------
    list of str
        One line per warning: inputs that are valid but unusual.

    Examples
    --------
    >>> import tarvex
    >>> from tarvex.inputs.demo import demo_scenario_path
    >>> isinstance(tarvex.plausibility_warnings(tarvex.load_scenario(demo_scenario_path())), list)
    True
    """
    out = []
    velocity = scenario.velocity
    for label, values, (low, high), unit, hint, effect in (
        (
            "density",
            velocity.density_g_cm3,
            DENSITY_RANGE_G_CM3,
            "g/cm^3",
            " (kg/m^3? the table takes g/cm^3: divide by 1000)",
            "; it scales rigidity, moment and every amplitude",
        ),
        ("P velocity", velocity.vp_km_s, VELOCITY_RANGE_KM_S, "km/s", " (m/s? the table takes km/s)", ""),
        ("S velocity", velocity.vs_km_s, VELOCITY_RANGE_KM_S, "km/s", " (m/s? the table takes km/s)", ""),
    ):
        values = np.asarray(values, dtype=np.float64)
        bad = (values < low) | (values > high)
        if np.any(bad):
            # A value above 100 is most likely in the wrong unit.
            out.append(
                f"velocity model: {label} {_span(values[bad])} in {np.count_nonzero(bad)} of {len(values)} layers lies outside "
                f"{low:g}-{high:g} {unit}{hint if np.any(values > 100) else ''}{effect}"
            )
    stations = scenario.stations
    kappa = np.asarray(stations.kappa_s, dtype=np.float64)
    low, high = KAPPA_RANGE_S
    bad = (kappa < low) | (kappa > high)
    if np.any(bad):
        hint = " (milliseconds? kappa is in seconds, typically 0.01-0.08)" if np.any(kappa >= 1) else ""
        out.append(
            f"stations: kappa {_span(kappa[bad])} s at {np.count_nonzero(bad)} of {len(kappa)} stations lies outside "
            f"{low:g}-{high:g} s{hint}; it removes nearly all high frequencies"
        )
    if getattr(scenario, "site_amplification", None) != "none":
        note = vs30_range_note(getattr(stations, "vs30_m_s", np.full(len(stations), np.nan)), stations.name)
        if note:
            out.append(f"stations: {note}")
    dt = float(scenario.record_parameters["dt"])
    duration = float(scenario.record_parameters["duration_s"])
    fmax = float(scenario.site_parameters["fmax_hz"])
    nyquist = 0.5 / dt
    if fmax > nyquist:
        out.append(
            f"[site] fmax_hz {fmax:g} Hz lies above the Nyquist frequency {nyquist:g} Hz of dt {dt:g} s: the record cannot "
            f"carry the spectrum up to fmax; choose dt at most {0.5 / fmax:g} s, or lower fmax"
        )
    if len(stations):
        if distances is None:
            rrup = rupture_distance(scenario.segments, stations.latitude_deg, stations.longitude_deg)
        else:
            rrup = np.asarray(distances["rupture_distance_km"], dtype=np.float64)
        vs_fastest = float(np.max(velocity.vs_km_s))
        first_s = rrup / vs_fastest
        code = int(scenario.path_parameters["path_duration_model"])
        shaking_end = first_s + path_duration_s(code, rrup)
        far = int(np.argmax(rrup))
        if np.any(first_s > duration):
            out.append(
                f"[record] duration_s {duration:g} s ends before the S waves reach {np.count_nonzero(first_s > duration)} of "
                f"{len(rrup)} stations (the farthest, {stations.name[far]} at Rrup {rrup[far]:.0f} km, at {first_s[far]:.0f} s at "
                f"the earliest): their traces stay zero"
            )
        elif np.any(shaking_end > duration):
            out.append(
                f"[record] duration_s {duration:g} s ends before the S-wave shaking has passed at {np.count_nonzero(shaking_end > duration)} "
                f"of {len(rrup)} stations (the farthest, {stations.name[far]} at Rrup {rrup[far]:.0f} km, until about "
                f"{shaking_end[far]:.0f} s): their motion is cut off"
            )
        reach = PATH_DURATION_RANGE_KM.get(code if code >= 0 else 0)
        if reach is not None and np.any(rrup > reach):
            out.append(
                f"{np.count_nonzero(rrup > reach)} of {len(rrup)} stations lie farther than {reach:g} km, the range of path-duration "
                f"model {code} (the farthest at Rrup {rrup[far]:.0f} km); their durations are extrapolated"
            )
    return out
