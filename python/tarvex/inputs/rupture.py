"""Kinematic ruptures generated from published relations: slip, rupture time, rise time, stress drop.

A rupture of magnitude Mw on one planar segment, made from a seed (every random draw comes from a
``numpy.random.Generator(PCG64)`` seeded through ``SeedSequence(seed)``, with one child stream
each for the hypocentre, the slip field and the stress drop, so that giving the hypocentre leaves
the slip of a seed unchanged):

Fault size, when length and width are not given: Leonard (2010, BSSA 100(5A), 1971-1988), for
shallow crustal (interplate) faults,

    log10 A [km^2] = Mw - 3.99 (strike-slip), Mw - 4.00 (dip-slip)
    W [m] = C1 * L [m] ** (2/3), C1 = 15 (strike-slip), 17.5 (dip-slip)

so L = (A / C1) ** (3/5) in metres. The width stops at the bottom of the seismogenic layer
(``bottom_depth_km``, 20 km by default); the length then takes the rest of the area, L = A / W.
With only one of length and width given, the other is A / given.

Slip: a von Karman random field (Mai and Beroza 2002, JGR 107(B11), 2308) with the power spectrum

    P(k) ~ a_x a_z / (1 + k^2) ** (H + 1),   k^2 = (k_x a_x)^2 + (k_z a_z)^2   (k in radians per km)

with the correlation lengths along strike and down dip of their regression on magnitude,
log10 a_x [km] = 0.5 Mw - 2.5 and log10 a_z [km] = (1/3) Mw - 1.5, and their Hurst exponent
H = 0.75, which they found independent of magnitude. The amplitude spectrum is the square root
of P with random phases (those of the transform of white noise), on a grid twice the fault's
size in each direction so that the field does not wrap around, cut to the fault and scaled to
zero mean and unit standard deviation. Slip is then non-negative, D ~ max(0, 1 + CV * field)
with a coefficient of variation CV = 0.85 (tarvex's choice, in the range finite-fault
inversions show); tapered toward the buried edges (both ends, the bottom, and the top when it
lies below ground) with a cosine over the outer 20% of the length or width; and scaled, with the
rigidity of each subfault's depth in the velocity model, to exactly the seismic moment of Mw
(:mod:`tarvex.inputs.moment`, the formula the event metadata uses).

Hypocentre, when not given (``hypocentre_distribution``): by default from the fits of Mai,
Spudich and Boatwright (2005, BSSA 95(3), 965-980) to the hypocentres of finite-source models,
as fractions of the fault's length and width:

- along strike, x / L normal with mean 0.5 and standard deviation 0.23;
- down dip, z / W Weibull with scale 0.626 and shape 3.921 for strike-slip faults, gamma with
  shape 7.364 and scale 0.072 for dip-slip faults (30 < |rake| < 150 degrees, as for the size);

each cut to the fault (0 .. 1) and drawn by inverting its distribution function at one uniform
number (two uniform numbers a rupture, whatever the values), so that the peak lies in the deeper
half of the width with a tail to the top, where up-dip directivity comes from. ``"uniform"``:
along strike uniform over the middle 80% of the length, down dip uniform between 40% and 90% of
the width (tarvex's earlier choice).

Rupture time: the first-arrival time of a rupture front that leaves the hypocentre and runs over
the fault surface at the local rupture speed

    v = frac * taper(depth) * Vs(depth) * (1 + 0.15 * clip((D - mean D) / std D, -2, 2))

frac and taper are the ``[source]`` rupture-velocity fraction and its depth taper as the
simulator applies them (the shallow factor above 5 km, ramping to 1 at 8 km; 1 down to the larger
of 15 km and the hypocentre's depth, ramping to the deep factor 5 km below; 20 km when the
hypocentre lies above 15 km); Vs is the shear velocity of the layer. The last factor makes the
rupture faster where slip is larger (tarvex's choice of strength: up to 30% either way). The speed
is capped at the fastest allowed, the local shear velocity (or the unperturbed speed where that
is faster already), so the front never outruns it: times come from the shortest path over the
subfault grid (each subfault linked to its 16 nearest, knight's moves included, the travel time
of a link the mean of the slownesses at its ends times its length), started from the
straight-line times to the 5 x 5 subfaults around the hypocentre.

Rise time: the mean over the slipping subfaults is Somerville et al. (1999, SRL 70(1), 59-80),

    T_r = 2.03e-9 * M0 [dyne-cm] ** (1/3) s,

and each subfault's rise time grows as the square root of its slip (the form of Graves and
Pitarka 2010, BSSA 100(5A), 2095-2123), rounded to whole steps of the slip-rate sampling
interval :data:`SLIP_RATE_DT_S` (at least one where there is slip, so that the SRF file, which
gives a rise time as a count of samples, holds exactly the same rise times).

Stress drop: one value per rupture, log-normal: median * exp(ln_sigma * z), z standard normal.
"""

from __future__ import annotations

import heapq
import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from statistics import NormalDist

import numpy as np

from ..core.native import measures_module
from . import rules
from .bounds import MAX_RUPTURE_TIME_S, MAX_SLIP_CM, MAX_STRESS_DROP_BARS, check_segment_geometry
from .moment import magnitude_moment, moment_magnitude, row_rigidity, segment_moments
from .slip import SegmentSpec
from .velocity import VelocityTable

__all__ = [
    "Rupture",
    "generate_rupture",
    "leonard_2010_size",
    "mai_2005_hypocentre",
    "HYPOCENTRE_DISTRIBUTIONS",
    "mai_beroza_2002_correlation_km",
    "von_karman_field",
    "somerville_1999_rise_time_s",
    "rupture_speed_taper",
    "rupture_times",
    "HURST_EXPONENT",
    "SLIP_CV",
    "SLIP_RATE_DT_S",
]

#: Hurst exponent of the slip field (Mai and Beroza 2002).
HURST_EXPONENT = 0.75
#: Coefficient of variation of slip before the edge taper.
SLIP_CV = 0.85
#: Outer fraction of the length and width over which slip is tapered toward a buried edge.
TAPER_FRACTION = 0.2
#: Strength of the slip-correlated rupture-speed perturbation, per standard deviation of slip.
SPEED_SLIP_GAIN = 0.15
#: Sampling interval of the slip-rate functions (s); rise times are whole multiples of it.
SLIP_RATE_DT_S = 0.01
#: Depth of the seismogenic layer's base that bounds the Leonard (2010) width, by default.
DEFAULT_BOTTOM_DEPTH_KM = 20.0
#: The hypocentre distributions: Mai, Spudich and Boatwright (2005) by mechanism, or uniform.
HYPOCENTRE_DISTRIBUTIONS = ("mai2005", "uniform")
#: Mai, Spudich and Boatwright (2005): along-strike normal (mean, sd); down-dip Weibull (scale,
#: shape) for strike-slip and gamma (shape, scale) for dip-slip, in fractions of length and width.
MAI_2005_ALONG_STRIKE = (0.5, 0.23)
MAI_2005_WEIBULL_STRIKE_SLIP = (0.626, 3.921)
MAI_2005_GAMMA_DIP_SLIP = (7.364, 0.072)


@dataclass(frozen=True, eq=False)
class Rupture:
    """A generated rupture: the segment the simulator takes, and how it was drawn.

    Attributes
    ----------
    segments : list of SegmentSpec
        The one segment, as a scenario's ``segments`` takes it.
    magnitude_mw : float
        Mw of the generated slip, by the formula of the event metadata.
    requested_mw : float
        The magnitude asked for.
    stress_drop_bars : float
        The stress drop drawn, bars.
    seed : tuple of int
        The seed it was drawn from.
    correlation_km : tuple of float
        The von Karman correlation lengths along strike and down dip, km.
    mean_rise_time_s : float
        Somerville et al. (1999)'s mean rise time, s.

    Examples
    --------
    >>> import tarvex
    >>> from tarvex.inputs.demo import demo_scenario_path
    >>> crust = tarvex.load_scenario(demo_scenario_path()).velocity
    >>> rupture = tarvex.generate_rupture(5.5, longitude_deg=-118.0, latitude_deg=35.0, strike_deg=0.0,
    ...     dip_deg=90.0, rake_deg=180.0, top_depth_km=1.0, velocity=crust, seed=3)
    >>> rupture.segment.slip.shape == (rupture.segment.down_dip_count, rupture.segment.along_strike_count)
    True
    """

    segments: list[SegmentSpec]
    magnitude_mw: float  #: of the generated slip, by the formula of the event metadata
    requested_mw: float
    stress_drop_bars: float
    seed: tuple
    correlation_km: tuple[float, float]  #: (along strike, down dip)
    hurst_exponent: float
    mean_rise_time_s: float  #: Somerville et al. (1999)
    hypocentre_drawn: bool
    fastest_speed_km_s: np.ndarray = field(repr=False)  #: the cap of the local rupture speed per subfault

    @property
    def segment(self) -> SegmentSpec:
        return self.segments[0]

    def summary(self) -> dict:
        seg = self.segment
        return {
            "magnitude_mw": self.magnitude_mw,
            "stress_drop_bars": self.stress_drop_bars,
            "hypocentre_along_strike_km": seg.hypocentre_along_strike_km,
            "hypocentre_down_dip_km": seg.hypocentre_down_dip_km,
            "length_km": seg.length_km,
            "width_km": seg.width_km,
            "max_slip_cm": float(np.max(seg.slip)),
        }


def leonard_2010_size(
    magnitude_mw: float,
    rake_deg: float,
    dip_deg: float,
    top_depth_km: float,
    bottom_depth_km: float = DEFAULT_BOTTOM_DEPTH_KM,
) -> tuple[float, float]:
    """(length_km, width_km) of Leonard (2010) for a shallow crustal fault (see the module text)."""
    rake = math.fmod(float(rake_deg), 360.0)
    rake = rake + 360.0 if rake <= -180.0 else rake - 360.0 if rake > 180.0 else rake
    strike_slip = not (30.0 < abs(rake) < 150.0)
    area_km2 = 10.0 ** (magnitude_mw - (3.99 if strike_slip else 4.00))
    c1 = 15.0 if strike_slip else 17.5
    length_m = (area_km2 * 1e6 / c1) ** 0.6
    width_km = c1 * length_m ** (2.0 / 3.0) / 1e3
    sin_dip = math.sin(math.radians(dip_deg))
    room_km = (bottom_depth_km - top_depth_km) / sin_dip if sin_dip > 0 else math.inf
    if room_km <= 0:
        raise ValueError(f"the top of the fault ({top_depth_km:g} km) lies below bottom_depth_km ({bottom_depth_km:g})")
    width_km = min(width_km, room_km)
    return area_km2 / width_km, width_km


def mai_beroza_2002_correlation_km(magnitude_mw: float) -> tuple[float, float]:
    """(along strike, down dip) von Karman correlation lengths in km of Mai and Beroza (2002)."""
    return 10.0 ** (0.5 * magnitude_mw - 2.5), 10.0 ** (magnitude_mw / 3.0 - 1.5)


def somerville_1999_rise_time_s(moment_dyne_cm: float) -> float:
    """Mean rise time of Somerville et al. (1999): 2.03e-9 * M0 ** (1/3), M0 in dyne-cm."""
    return 2.03e-9 * moment_dyne_cm ** (1.0 / 3.0)


def von_karman_field(
    rng: np.random.Generator,
    shape: tuple[int, int],
    spacing_km: tuple[float, float],
    correlation_km: tuple[float, float],
    hurst: float = HURST_EXPONENT,
) -> np.ndarray:
    """A (down_dip, along_strike) von Karman random field of zero mean and unit standard deviation.

    ``spacing_km`` and ``correlation_km`` are (along strike, down dip). The amplitude spectrum is
    exactly the square root of the von Karman power spectrum; the phases are random.
    """
    nz, nx = shape
    dx, dz = spacing_km
    ax, az = correlation_km
    pz, px = 2 * nz, 2 * nx
    noise = rng.standard_normal((pz, px))
    spectrum = np.fft.rfft2(noise)
    modulus = np.abs(spectrum)
    phases = np.divide(spectrum, modulus, out=np.ones_like(spectrum), where=modulus > 0)
    kz = 2.0 * math.pi * np.fft.fftfreq(pz, d=dz)[:, None]
    kx = 2.0 * math.pi * np.fft.rfftfreq(px, d=dx)[None, :]
    power = 1.0 / (1.0 + (kx * ax) ** 2 + (kz * az) ** 2) ** (hurst + 1.0)
    amplitude = np.sqrt(power)
    amplitude[0, 0] = 0.0  # the mean is set afterwards
    values = np.fft.irfft2(amplitude * phases, s=(pz, px))[:nz, :nx]
    values = values - values.mean()
    std = values.std()
    return values / std if std > 0 else values


def _edge_taper(count: int, spacing_km: float, start_buried: bool, end_buried: bool) -> np.ndarray:
    """Cosine taper over the outer TAPER_FRACTION of a side, at subfault centres, toward buried ends."""
    centre = (np.arange(count) + 0.5) * spacing_km
    size = count * spacing_km
    reach = TAPER_FRACTION * size
    taper = np.ones(count)
    for buried, distance in ((start_buried, centre), (end_buried, size - centre)):
        if buried and reach > 0:
            u = np.clip(distance / reach, 0.0, 1.0)
            taper *= 0.5 * (1.0 - np.cos(math.pi * u))
    return taper


# The depths of the taper are the simulation core's own (tarvex._measures.physics_rules()); the
# simulator applies the same rule in single precision (rupture_speed_factor there).
_CORE_RULES = measures_module().physics_rules()


def rupture_speed_taper(depth_km, fraction: float, shallow: float, deep: float, hypocentre_depth_km: float):
    """The fraction of the local shear velocity the rupture runs at, by depth, as the simulator tapers it."""
    depth = np.asarray(depth_km, dtype=np.float64)
    shallow_top = _CORE_RULES["rupture_taper_shallow_top_km"]
    shallow_base = _CORE_RULES["rupture_taper_shallow_base_km"]
    deep_min_top, deep_thickness = (
        _CORE_RULES["rupture_taper_deep_min_top_km"],
        _CORE_RULES["rupture_taper_deep_thickness_km"],
    )
    deep_top = max(deep_min_top, hypocentre_depth_km)
    deep_base = (
        hypocentre_depth_km + deep_thickness if hypocentre_depth_km > deep_min_top else deep_min_top + deep_thickness
    )
    factor = np.ones_like(depth)
    factor = np.where(depth <= shallow_top, shallow, factor)
    ramp = (depth > shallow_top) & (depth < shallow_base)
    factor = np.where(ramp, shallow + (1.0 - shallow) * (depth - shallow_top) / (shallow_base - shallow_top), factor)
    ramp = (depth > deep_top) & (depth < deep_base)
    factor = np.where(ramp, 1.0 + (deep - 1.0) * (depth - deep_top) / (deep_base - deep_top), factor)
    factor = np.where(depth >= deep_base, deep, factor)
    return fraction * factor


# The 16 directions to the nearest subfaults: the 8 neighbours and the 8 knight's moves.
_STENCIL = [(dz, dx) for dz in range(-2, 3) for dx in range(-2, 3) if math.gcd(dz, dx) == 1]


def rupture_times(
    speed_km_s: np.ndarray, spacing_km: tuple[float, float], hypocentre_km: tuple[float, float]
) -> np.ndarray:
    """First-arrival times (s) over a (down_dip, along_strike) grid of rupture speeds.

    ``spacing_km`` is (along strike, down dip); ``hypocentre_km`` is (along strike, down dip) from
    the grid's top-left corner. A shortest path over the 16-neighbour graph (see the module text).
    """
    nz, nx = speed_km_s.shape
    dx, dz = spacing_km
    hx, hz = hypocentre_km
    # Plain lists: the search reads single values, which lists serve several times faster than arrays.
    slowness = (1.0 / np.asarray(speed_km_s, dtype=np.float64)).tolist()
    times = [[math.inf] * nx for _ in range(nz)]
    heap = []
    ci = min(max(int(hx // dx), 0), nx - 1)
    cj = min(max(int(hz // dz), 0), nz - 1)
    for j in range(max(0, cj - 2), min(nz, cj + 3)):
        for i in range(max(0, ci - 2), min(nx, ci + 3)):
            # Straight from the hypocentre at this subfault's slowness, the slower of the two
            # ends of the short way out, so no start is faster than the speeds allow.
            distance = math.hypot((i + 0.5) * dx - hx, (j + 0.5) * dz - hz)
            start = distance * max(slowness[j][i], slowness[cj][ci])
            if start < times[j][i]:
                times[j][i] = start
                heapq.heappush(heap, (start, j, i))
    steps = [(sz, sx, 0.5 * math.hypot(sx * dx, sz * dz)) for sz, sx in _STENCIL]
    while heap:
        t, j, i = heapq.heappop(heap)
        if t > times[j][i]:
            continue
        here = slowness[j][i]
        for sz, sx, half_length in steps:
            jj, ii = j + sz, i + sx
            if 0 <= jj < nz and 0 <= ii < nx:
                candidate = t + half_length * (here + slowness[jj][ii])
                if candidate < times[jj][ii]:
                    times[jj][ii] = candidate
                    heapq.heappush(heap, (candidate, jj, ii))
    return np.array(times)


def _strike_slip(rake_deg: float) -> bool:
    rake = math.fmod(float(rake_deg), 360.0)
    rake = rake + 360.0 if rake <= -180.0 else rake - 360.0 if rake > 180.0 else rake
    return not (30.0 < abs(rake) < 150.0)


def _gamma_cdf(x: float, shape: float, scale: float) -> float:
    """The regularised lower incomplete gamma function P(shape, x / scale), by its series."""
    t = x / scale
    if t <= 0.0:
        return 0.0
    term = total = 1.0 / shape
    n = 0
    while term > 1e-17 * total and n < 10_000:
        n += 1
        term *= t / (shape + n)
        total += term
    return min(1.0, total * math.exp(shape * math.log(t) - t - math.lgamma(shape)))


def _inverse(cdf, u: float) -> float:
    """The x in [0, 1] at which ``cdf`` (increasing, cut to [0, 1]) reaches ``u``, by bisection."""
    lo, hi = 0.0, 1.0
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if cdf(mid) < u else (lo, mid)
    return 0.5 * (lo + hi)


def mai_2005_hypocentre(u_strike: float, u_dip: float, rake_deg: float) -> tuple[float, float]:
    """(x / L, z / W) of the hypocentre from two uniform numbers in [0, 1): the distributions of
    Mai, Spudich and Boatwright (2005) (see the module text), each cut to the fault and inverted."""
    mean, sd = MAI_2005_ALONG_STRIKE
    normal = NormalDist(mean, sd)
    lo, hi = normal.cdf(0.0), normal.cdf(1.0)
    x = min(1.0, max(0.0, normal.inv_cdf(lo + float(u_strike) * (hi - lo))))
    if _strike_slip(rake_deg):
        scale, shape = MAI_2005_WEIBULL_STRIKE_SLIP
        top = 1.0 - math.exp(-((1.0 / scale) ** shape))
        z = scale * (-math.log1p(-float(u_dip) * top)) ** (1.0 / shape)
    else:
        shape, scale = MAI_2005_GAMMA_DIP_SLIP
        top = _gamma_cdf(1.0, shape, scale)
        z = _inverse(lambda v: _gamma_cdf(v, shape, scale), float(u_dip) * top)
    return x, min(1.0, max(0.0, z))


def _seed_sequence(seed) -> np.random.SeedSequence:
    words = list(seed) if isinstance(seed, (tuple, list)) else [seed]
    for word in words:
        rules.SEED.check(word, "seed")
    entropy = [int(s) for s in words] if isinstance(seed, (tuple, list)) else int(seed)
    return np.random.SeedSequence(entropy)


def generate_rupture(
    magnitude_mw: float,
    *,
    longitude_deg: float,
    latitude_deg: float,
    strike_deg: float,
    dip_deg: float,
    rake_deg: float,
    top_depth_km: float,
    velocity: VelocityTable,
    length_km: float | None = None,
    width_km: float | None = None,
    subfault_km: float = 1.0,
    hypocentre_along_strike_km: float | None = None,
    hypocentre_down_dip_km: float | None = None,
    stress_drop_bars: float = 50.0,
    stress_drop_ln_sigma: float = 0.0,
    rupture_velocity_fraction: float = 0.8,
    rupture_velocity_shallow: float = 0.7,
    rupture_velocity_deep: float = 1.0,
    bottom_depth_km: float = DEFAULT_BOTTOM_DEPTH_KM,
    hypocentre_distribution: str = "mai2005",
    seed: int | Sequence[int] = 0,
) -> Rupture:
    """A kinematic rupture of ``magnitude_mw`` on one planar segment (relations: see the module text).

    The reference point (``longitude_deg``, ``latitude_deg``) is the middle of the top edge, as
    for :class:`~tarvex.inputs.slip.SegmentSpec`; the hypocentre is along strike from it and down
    dip from the top edge, each drawn when not given. ``velocity`` is the scenario's
    :class:`~tarvex.inputs.velocity.VelocityTable` (rigidity and shear velocity by depth); the
    rupture-velocity arguments are the ``[source]`` values of the same names. ``seed`` is an
    integer or a tuple of integers (a realisation uses (scenario seed, index)).
    Returns a :class:`Rupture`; ``rupture.segments`` is what a scenario's ``segments`` takes.

    Parameters
    ----------
    magnitude_mw : float
        Moment magnitude, between 0 and 10 (exclusive).
    longitude_deg, latitude_deg : float
        The middle of the fault's top edge, in degrees.
    strike_deg, dip_deg, rake_deg : float
        The fault's orientation and slip direction in degrees; the dip in (0, 90].
    top_depth_km : float
        Depth of the top edge in km, not negative.
    velocity : VelocityTable
        The crust: rigidity and shear velocity by depth.
    length_km, width_km : float, optional
        The fault's size in km; by default Leonard (2010) for the magnitude (with one given, the
        other takes the rest of Leonard's area).
    subfault_km : float, optional
        Target size of a subfault in km.
    hypocentre_along_strike_km, hypocentre_down_dip_km : float, optional
        The hypocentre in km along strike from the reference point and down dip from the top
        edge; each drawn when not given.
    stress_drop_bars : float, optional
        Median stress drop in bars, in (0, 1e4].
    stress_drop_ln_sigma : float, optional
        Standard deviation of its natural logarithm, not negative.
    rupture_velocity_fraction, rupture_velocity_shallow, rupture_velocity_deep : float, optional
        The rupture speed as a fraction of the shear velocity and its depth taper, as the
        ``[source]`` table gives them.
    bottom_depth_km : float, optional
        Base of the seismogenic layer in km, bounding Leonard's width.
    hypocentre_distribution : str, optional
        How a hypocentre not given is drawn, one of :data:`HYPOCENTRE_DISTRIBUTIONS`: ``"mai2005"``
        (Mai, Spudich and Boatwright 2005 by mechanism; see the module text) or ``"uniform"``.
    seed : int or sequence of int, optional
        Each word in 0 .. 2**64 - 1.

    Returns
    -------
    Rupture
        The segment with its slip (cm), rise times (s), rupture times (s) and stress drop (bars),
        and how it was drawn.

    Raises
    ------
    ValueError
        A value outside its rule (:data:`tarvex.inputs.rules.RUPTURE`), named as the argument,
        or a hypocentre off the fault.

    Examples
    --------
    >>> import tarvex
    >>> from tarvex.inputs.demo import demo_scenario_path
    >>> crust = tarvex.load_scenario(demo_scenario_path()).velocity
    >>> rupture = tarvex.generate_rupture(6.0, longitude_deg=-118.0, latitude_deg=35.0, strike_deg=30.0,
    ...     dip_deg=70.0, rake_deg=90.0, top_depth_km=0.5, velocity=crust, seed=7)
    >>> round(rupture.magnitude_mw, 2)
    6.0
    """
    given = {
        "magnitude_mw": magnitude_mw,
        "longitude_deg": longitude_deg,
        "latitude_deg": latitude_deg,
        "strike_deg": strike_deg,
        "dip_deg": dip_deg,
        "rake_deg": rake_deg,
        "top_depth_km": top_depth_km,
        "bottom_depth_km": bottom_depth_km,
        "length_km": length_km,
        "width_km": width_km,
        "subfault_km": subfault_km,
        "hypocentre_along_strike_km": hypocentre_along_strike_km,
        "hypocentre_down_dip_km": hypocentre_down_dip_km,
        "stress_drop_bars": stress_drop_bars,
        "stress_drop_ln_sigma": stress_drop_ln_sigma,
    }
    for name, value in given.items():
        if value is not None:
            rules.RUPTURE[name].check(value, name)
    for name, value in (
        ("rupture_velocity_fraction", rupture_velocity_fraction),
        ("rupture_velocity_shallow", rupture_velocity_shallow),
        ("rupture_velocity_deep", rupture_velocity_deep),
    ):
        rules.RUPTURE_VELOCITY_FACTOR.check(value, name)
    mw = float(magnitude_mw)
    if hypocentre_distribution not in HYPOCENTRE_DISTRIBUTIONS:
        raise ValueError(
            f"hypocentre_distribution must be one of {', '.join(HYPOCENTRE_DISTRIBUTIONS)}; got {hypocentre_distribution!r}"
        )
    sized = {"length_km": length_km, "width_km": width_km}
    if length_km is None or width_km is None:
        area = math.prod(leonard_2010_size(mw, rake_deg, dip_deg, top_depth_km, bottom_depth_km))
        if length_km is None and width_km is None:
            length_km, width_km = leonard_2010_size(mw, rake_deg, dip_deg, top_depth_km, bottom_depth_km)
        elif length_km is None:
            length_km = area / width_km
        else:
            width_km = area / length_km
    for name, value in (("length_km", length_km), ("width_km", width_km)):
        if sized[name] is None and (problem := rules.RUPTURE[name].problem(value)):
            given_one = [key for key, v in sized.items() if v is not None]
            basis = f" and {given_one[0]} {sized[given_one[0]]:g}" if given_one else ""
            raise ValueError(
                f"{name}, from the area of Mw {mw:g} (Leonard 2010){basis}, {problem}; give length_km and width_km"
            )
    # The grid's size is known before anything is allocated for it.
    columns, rows = length_km / float(subfault_km), width_km / float(subfault_km)
    if columns * rows > 4 * rules.MAX_GENERATED_SUBFAULTS:
        raise ValueError(
            f"subfault_km {float(subfault_km):g} cuts the {length_km:g} x {width_km:g} km fault into about "
            f"{columns * rows:.3g} subfaults, more than {rules.MAX_GENERATED_SUBFAULTS}; give a larger subfault_km"
        )
    nx = max(1, round(columns))
    nz = max(1, round(rows))
    if nx * nz > rules.MAX_GENERATED_SUBFAULTS:
        raise ValueError(
            f"subfault_km {float(subfault_km):g} cuts the {length_km:g} x {width_km:g} km fault into {nx * nz} "
            f"subfaults, more than {rules.MAX_GENERATED_SUBFAULTS}; give a larger subfault_km"
        )
    dx, dz = length_km / nx, width_km / nz
    length_km, width_km = nx * dx, nz * dz

    def refuse(key: str, message: str) -> ValueError:
        named = {"subfault_length_km": "subfault_km", "subfault_width_km": "subfault_km"}.get(key, key)
        return ValueError(f"{named}: {message}")

    # The bounds of any segment (and of tarvex's SRF reader), so that the rupture always reads back.
    check_segment_geometry(
        {
            "longitude_deg": float(longitude_deg),
            "latitude_deg": float(latitude_deg),
            "strike_deg": float(strike_deg),
            "rake_deg": float(rake_deg),
            "dip_deg": float(dip_deg),
            "top_depth_km": float(top_depth_km),
            "subfault_length_km": dx,
            "subfault_width_km": dz,
            "along_strike_count": nx,
            "down_dip_count": nz,
        },
        refuse,
    )

    hypo_stream, slip_stream, drop_stream = (
        np.random.Generator(np.random.PCG64(child)) for child in _seed_sequence(seed).spawn(3)
    )
    # Both coordinates are drawn always, so a given one does not shift the other's draw.
    if hypocentre_distribution == "uniform":
        drawn_x = hypo_stream.uniform(-0.4 * length_km, 0.4 * length_km)
        drawn_z = hypo_stream.uniform(0.4 * width_km, 0.9 * width_km)
    else:
        fraction_x, fraction_z = mai_2005_hypocentre(hypo_stream.random(), hypo_stream.random(), rake_deg)
        drawn_x, drawn_z = (fraction_x - 0.5) * length_km, fraction_z * width_km
    hx = drawn_x if hypocentre_along_strike_km is None else float(hypocentre_along_strike_km)
    hz = drawn_z if hypocentre_down_dip_km is None else float(hypocentre_down_dip_km)
    if not (-length_km / 2 <= hx <= length_km / 2 and 0.0 <= hz <= width_km):
        key = "hypocentre_along_strike_km" if not -length_km / 2 <= hx <= length_km / 2 else "hypocentre_down_dip_km"
        raise ValueError(
            f"{key}: the hypocentre ({hx:g} km along strike, {hz:g} km down dip) lies outside the fault "
            f"({-length_km / 2:g} .. {length_km / 2:g} km along strike, 0 .. {width_km:g} km down dip)"
        )

    # Slip: the von Karman field made non-negative, tapered and scaled to the moment.
    correlation = mai_beroza_2002_correlation_km(mw)
    shape = np.maximum(
        0.0, 1.0 + SLIP_CV * von_karman_field(slip_stream, (nz, nx), (dx, dz), correlation, HURST_EXPONENT)
    )
    shape *= _edge_taper(nz, dz, top_depth_km > 0.0, True)[:, None] * _edge_taper(nx, dx, True, True)[None, :]
    if not np.any(shape > 0):
        shape = np.ones((nz, nx))
    rigidity, vs, depth = row_rigidity(velocity, top_depth_km, dz, dip_deg, nz)
    moment = magnitude_moment(mw)
    area_cm2 = dx * dz * 1e10
    slip = (shape * (moment / (np.sum(shape * rigidity[:, None]) * area_cm2))).astype(np.float32)
    if not float(slip.max()) <= MAX_SLIP_CM:
        raise ValueError(
            f"magnitude_mw {mw:g} on a {length_km:g} x {width_km:g} km fault needs a peak slip of {float(slip.max()):.3g} "
            f"cm, more than {MAX_SLIP_CM:g} cm (1 km); give a larger fault (length_km, width_km)"
        )

    # Rupture times over the fault surface at the local, slip-perturbed, capped speed.
    sin_dip = math.sin(math.radians(dip_deg))
    base = rupture_speed_taper(
        depth, rupture_velocity_fraction, rupture_velocity_shallow, rupture_velocity_deep, top_depth_km + hz * sin_dip
    )
    slip64 = slip.astype(np.float64)
    spread = slip64.std()
    normalised = np.clip((slip64 - slip64.mean()) / spread, -2.0, 2.0) if spread > 0 else np.zeros_like(slip64)
    cap = (vs * np.maximum(1.0, base))[:, None] * np.ones((1, nx))
    speed = np.minimum((base * vs)[:, None] * (1.0 + SPEED_SLIP_GAIN * normalised), cap)
    trup = rupture_times(speed, (dx, dz), (hx + length_km / 2, hz)).astype(np.float32)
    if not float(trup.max()) <= MAX_RUPTURE_TIME_S:
        raise ValueError(
            f"rupture_velocity_fraction {float(rupture_velocity_fraction):g}: the rupture takes {float(trup.max()):.3g} s "
            f"to cross the fault, more than {MAX_RUPTURE_TIME_S:g} s"
        )

    # Rise times: the Somerville et al. (1999) mean, growing as the square root of slip.
    mean_rise = somerville_1999_rise_time_s(moment)
    root = np.sqrt(slip64)
    slipping = slip64 > 0
    rise = np.zeros_like(slip64)
    if np.any(slipping):
        rise[slipping] = mean_rise * root[slipping] / root[slipping].mean()
    steps = np.where(slipping, np.maximum(1, np.rint(rise / SLIP_RATE_DT_S)), 0)
    rise = (steps * SLIP_RATE_DT_S).astype(np.float32)

    drop = float(stress_drop_bars) * math.exp(float(stress_drop_ln_sigma) * drop_stream.standard_normal())
    drop = min(drop, MAX_STRESS_DROP_BARS)
    segment = SegmentSpec(
        longitude_deg=float(longitude_deg),
        latitude_deg=float(latitude_deg),
        strike_deg=float(strike_deg),
        dip_deg=float(dip_deg),
        rake_deg=float(rake_deg),
        top_depth_km=float(top_depth_km),
        subfault_length_km=float(dx),
        subfault_width_km=float(dz),
        hypocentre_along_strike_km=float(hx),
        hypocentre_down_dip_km=float(hz),
        slip=slip,
        rise_time_s=rise,
        rupture_time_s=trup,
        stress_drop_bars=np.full((nz, nx), drop, dtype=np.float32),
    )
    return Rupture(
        segments=[segment],
        magnitude_mw=moment_magnitude(float(segment_moments([segment], velocity)[0])),
        requested_mw=mw,
        stress_drop_bars=float(np.float32(drop)),
        seed=tuple(seed) if isinstance(seed, (tuple, list)) else (int(seed),),
        correlation_km=correlation,
        hurst_exponent=HURST_EXPONENT,
        mean_rise_time_s=mean_rise,
        hypocentre_drawn=hypocentre_along_strike_km is None or hypocentre_down_dip_km is None,
        fastest_speed_km_s=cap,
    )
