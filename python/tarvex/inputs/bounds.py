"""The physical bounds of every input value, the same in the readers as in the simulator.

A value outside them cannot give a meaningful record: the simulator (``_tarvex.Simulator`` and
``run_stations``) refuses it with a ValueError naming the argument, and the readers refuse it
earlier, naming the file, the line and the field. The bounds are wide; they keep out values no
earthquake, crust or station has, not values that are merely unusual.

===============================  ===================================  =========================================
value                            accepted                             why
===============================  ===================================  =========================================
latitude of a station            -90 .. 90 degrees
longitude                        -360 .. 360 degrees
segment latitude                 within 89 degrees of the equator,    subfaults are placed on a flat projection
                                 with the reach of its subfaults      measured over one degree of latitude
strike, rake                     -360 .. 360 degrees
dip                              0 .. 90 degrees                      the fault dips to the right of its strike
top depth, hypocentre, layers    within the Earth's radius (6371 km)
subfault length and width        0 .. 1000 km (exclusive of 0)        the longest ruptures are ~1500 km long
slip                             0 .. 1e5 cm                          the largest observed is ~60 m
rupture time                     -1e4 .. 1e4 s, and 2**30 samples     ruptures last minutes
stress drop                      0 .. 1e4 bars (exclusive of 0)       1 GPa exceeds the strength of rock
P velocity                       0.1 .. 20 km/s                       at or below 0.01 km/s a layer is air
shear velocity                   0.05 .. 20 km/s                      the softest soils carry ~50 m/s
density                          0.5 .. 20 g/cm^3
Qp, Qs                           at least 1                           below 1 a wave dies within one cycle
kappa                            0 .. 1 s                             rock ~0.02 s, soft soil ~0.1 s
frequency exponent of Q          -1 .. 2                              observed values lie in 0 .. 1
corner-frequency constant        0 .. 100 (exclusive of 0)            observed values lie near 2
corner-frequency alpha           0 .. 100                             observed values lie near 0.5
rupture-velocity factors         0 .. 2 (exclusive of 0)              no rupture outruns the P waves
rupture-velocity sigma           finite                               0 or below switches it off
fmax                             positive
ray codes                        0 .. 1000                            each 2 add a Moho multiple to the ray
path-duration model              0, 1, 2, 11 or 12
Moho shear velocity              positive
record                           0 < dt < duration_s, at most         samples are numbered in 32 bits
                                 2**31 - 1 samples
subfault source duration         at most 1000 s, and its time         1 / corner frequency x sqrt(moment
                                 window at most 2**24 samples         scale); checked by the simulator only
every number                     finite in single precision           the simulator computes in float32
===============================  ===================================  =========================================
"""

from __future__ import annotations

import math

import numpy as np

from ..core.native import measures_module

# The simulation core's own bounds (corvane/src/sim/checks.hpp), read from the compiled module so
# that the readers hold files to exactly the values the simulator enforces.
_CORE = measures_module().input_bounds()

EARTH_RADIUS_KM = _CORE["earth_radius_km"]
MAX_SEGMENT_LATITUDE_DEG = _CORE["max_segment_latitude_deg"]
#: Kilometres per degree of latitude at its smallest (on the equator), for a segment's reach.
KM_PER_DEGREE_LATITUDE = _CORE["km_per_degree_latitude"]
MAX_SUBFAULT_SIZE_KM = _CORE["max_subfault_size_km"]
MAX_SLIP_CM = _CORE["max_slip_cm"]
MAX_RUPTURE_TIME_S = _CORE["max_rupture_time_s"]
MAX_STRESS_DROP_BARS = _CORE["max_stress_drop_bars"]
MIN_VP_KM_S = _CORE["min_vp_km_s"]
MIN_VS_KM_S = _CORE["min_vs_km_s"]
MAX_VELOCITY_KM_S = _CORE["max_velocity_km_s"]
MIN_DENSITY_G_CM3 = _CORE["min_density_g_cm3"]
MAX_DENSITY_G_CM3 = _CORE["max_density_g_cm3"]
MIN_QUALITY_FACTOR = _CORE["min_quality_factor"]
MAX_KAPPA_S = _CORE["max_kappa_s"]
MIN_Q_EXPONENT = _CORE["min_q_exponent"]
MAX_Q_EXPONENT = _CORE["max_q_exponent"]
#: The source constants: the corner-frequency constant and alpha, and each rupture-velocity factor.
MAX_CORNER_FREQUENCY_CONSTANT = _CORE["max_corner_frequency_constant"]
MAX_CORNER_FREQUENCY_ALPHA = _CORE["max_corner_frequency_alpha"]
MAX_RUPTURE_VELOCITY_FACTOR = _CORE["max_rupture_velocity_factor"]
#: Ray codes lie in 0 .. MAX_RAY_CODE; the path-duration model codes the core knows.
MAX_RAY_CODE = _CORE["max_ray_code"]
PATH_DURATION_MODEL_CODES = _CORE["path_duration_model_codes"]
#: Samples per trace: the simulator counts record samples in signed 32-bit integers.
MAX_RECORD_SAMPLES = _CORE["max_record_samples"]
#: The largest finite single-precision number.
FLOAT32_MAX = float(np.finfo(np.float32).max)


def as_finite_float(value) -> float | None:
    """``value`` as a float when it is finite in single precision, else None (huge ints included)."""
    try:
        number = float(value)
    except (OverflowError, TypeError, ValueError):
        return None
    if not math.isfinite(number) or abs(number) > FLOAT32_MAX:
        return None
    return number


def segment_reach_deg(length_km: float, width_km: float, dip_deg: float) -> float:
    """How far, in degrees of latitude at most, a segment's subfaults lie from its reference point."""
    return math.hypot(0.5 * length_km, width_km * math.cos(math.radians(dip_deg))) / KM_PER_DEGREE_LATITUDE


def latitude_problem(lat: float) -> str | None:
    """What is wrong with a latitude (of a station or a segment), or None."""
    return None if -90.0 <= lat <= 90.0 else f"a latitude must lie in -90 .. 90 degrees, got {lat:g}"


def longitude_problem(lon: float) -> str | None:
    """What is wrong with a longitude (of a station or a segment), or None."""
    return None if -360.0 <= lon <= 360.0 else f"a longitude must lie in -360 .. 360 degrees, got {lon:g}"


# ----------------------------------------------------------------------------------------------
# One segment's geometry, shared by the SRF reader and the npz segments of a scenario. Each
# check calls ``report(key, message)`` for the first problem and raises what it returns; the
# caller turns the key (a SegmentSpec field name) into its own file, line and field name.


def check_segment_geometry(geometry: dict, report) -> None:
    """Coordinates, angles, sizes and depth of one segment.

    ``geometry`` holds longitude_deg, latitude_deg, strike_deg, dip_deg, top_depth_km,
    subfault_length_km, subfault_width_km, along_strike_count, down_dip_count and optionally
    rake_deg (an SRF file gives a rake per point).
    """
    lat, lon = geometry["latitude_deg"], geometry["longitude_deg"]
    for key, problem in (("latitude_deg", latitude_problem(lat)), ("longitude_deg", longitude_problem(lon))):
        if problem:
            raise report(key, problem)
    for key in ("strike_deg", "rake_deg"):
        if key in geometry and not -360.0 <= geometry[key] <= 360.0:
            raise report(key, f"an angle must lie in -360 .. 360 degrees, got {geometry[key]:g}")
    dip = geometry["dip_deg"]
    if not 0.0 <= dip <= 90.0:
        raise report(
            "dip_deg", f"a dip must lie in 0 .. 90 degrees (the fault dips to the right of its strike), got {dip:g}"
        )
    for key in ("subfault_length_km", "subfault_width_km"):
        size = geometry[key]
        if size <= 0:
            raise report(key, f"must be positive, got {size:g}")
        if size > MAX_SUBFAULT_SIZE_KM:
            raise report(
                key, f"a subfault of {size:g} km is larger than any fault allows (at most {MAX_SUBFAULT_SIZE_KM:g} km)"
            )
    length = geometry["along_strike_count"] * geometry["subfault_length_km"]
    width = geometry["down_dip_count"] * geometry["subfault_width_km"]
    top = geometry["top_depth_km"]
    if top < 0:
        raise report("top_depth_km", f"the top of the fault must not lie above the ground, got a depth of {top:g} km")
    bottom = top + width * math.sin(math.radians(dip))
    if bottom >= EARTH_RADIUS_KM:
        raise report(
            "top_depth_km", f"the segment reaches {bottom:g} km deep, below the Earth's radius ({EARTH_RADIUS_KM:g} km)"
        )
    reach = segment_reach_deg(length, width, dip)
    if abs(lat) + reach > MAX_SEGMENT_LATITUDE_DEG:
        raise report(
            "latitude_deg",
            f"a segment must stay within {MAX_SEGMENT_LATITUDE_DEG:g} degrees of the equator, with the {reach:.3g} degrees "
            f"its subfaults reach from its reference point (they are placed on a flat projection, which fails near a pole); "
            f"got {lat:g}",
        )


def check_hypocentre(geometry: dict, report, names: dict | None = None) -> None:
    """The hypocentre lies on the segment (a rounding's slack allowed).

    Only one-segment ruptures are held to this: with several segments each gives the hypocentre
    relative to itself, and it lies on one of them only. ``names`` gives the words of the
    messages for the two distances and the segment's length and width (an SRF file has its own).
    """
    length = geometry["along_strike_count"] * geometry["subfault_length_km"]
    width = geometry["down_dip_count"] * geometry["subfault_width_km"]
    words = {
        "along": "it",
        "down": "it",
        "length": f"a segment {length:g} km long",
        "width": f"a segment {width:g} km wide",
        **(names or {}),
    }
    slack = 1e-3 * max(length, width)
    half = length / 2
    along, down = geometry["hypocentre_along_strike_km"], geometry["hypocentre_down_dip_km"]
    if abs(along) > half + slack:
        raise report(
            "hypocentre_along_strike_km",
            f"the hypocentre lies off the segment: {words['along']} counts along strike from the middle of the top edge "
            f"and must lie in -{half:g} .. {half:g} km for {words['length']}, got {along:g}",
        )
    if not -slack <= down <= width + slack:
        raise report(
            "hypocentre_down_dip_km",
            f"the hypocentre lies off the segment: {words['down']} counts down dip from the top edge and must lie in "
            f"0 .. {width:g} km for {words['width']}, got {down:g}",
        )
