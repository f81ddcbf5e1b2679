"""Within-event variability from the causes a 1-D crust leaves out: sites, paths, and their
correlation with distance (opt-in: the scenario's ``[variability]`` table; without it nothing
here runs and every trace stays as it was).

A stochastic simulation in a laterally uniform crust gives two sites at the same distance the
same expected motion: its within-event scatter is the noise of the simulation and the slip
pattern, several times smaller than that of recorded earthquakes. Three terms restore it, each
drawn per station (from the variability seed and the station's name and coordinates, so that a
station's draws never depend on which other stations run with it, nor where):

- site-to-site, fixed for a station across events: its kappa (the high-frequency decay) drawn
  log-normally about its median, ln kappa = ln kappa_median + sigma_ln_kappa * z, where the median
  is Van Houtte, Drouet and Cotton (2011, BSSA 101(6), 2926-2941), ln kappa0 = 3.490 - 1.062 ln
  Vs30 (kappa in s, Vs30 in m/s), for a station with its own Vs30, else the kappa the scenario
  gives; and a broadband site term delta_S2S = phi_S2S * z' (the site-to-site standard deviation of
  ground-motion models, e.g. the NGA-West2 studies' phi_S2S of about 0.35-0.45);
- path-to-path, fixed for a station across the events of one fault: a path term
  delta_P2P = phi_P2P * z'';
- within-event, new in every event and correlated with distance: phi_W * eps(x, T), with eps a
  Gaussian random field of unit variance and the exponential correlation of Jayaram and Baker
  (2009, EESD 38(15), 1687-1708), rho(h) = exp(-3 h / b(T)), b = 8.5 + 17.2 T km for T < 1 s and
  22.0 + 3.7 T km from 1 s (their case without Vs30 clustering; PGA takes T = 0).

The kappa is an input of the simulation; the other terms act on the simulated records as one
zero-phase spectral filter per station, exp(delta_S2S + delta_P2P + phi_W eps(x, 1/f)) at each
frequency f, applied where the chunk was simulated (after the site step). Its PSA at period T
moves by about the filter's value near 1/T.

The field eps is realised by random Fourier features (Rahimi and Recht 2007): with N directions
u_j drawn from the spectral density of the exponential covariance (a bivariate Cauchy: u = g / |c|
with g standard normal in 2-D and c standard normal) and phases b_j uniform,

    eps(x, T) = sqrt(2 / N) * sum_j cos(3 u_j . x / b(T) + b_j),

whose covariance is exactly exp(-3 |h| / b(T)) in expectation over the draws, at any set of
points: a station's value is defined by its position and the event's draws alone. The same
directions serve every period, so the fields of nearby periods move together (a simplification of
the cross-period correlation of Loth and Baker 2013). Positions are east and north in km from the
fault's reference point.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from ..inputs.variability import Variability, seed_words, station_normals, van_houtte_2011_kappa_s, vary_kappa

__all__ = [
    "Variability",
    "VariabilityStep",
    "VariedSiteStep",
    "van_houtte_2011_kappa_s",
    "jayaram_baker_2009_range_km",
    "field_features",
    "correlated_field",
    "station_normals",
    "vary_kappa",
    "varied_site_step",
]

#: Periods (s) at which the field's range is taken; the filter is interpolated in ln f between them.
CONTROL_PERIODS_S = np.geomspace(0.01, 10.0, 25)
EARTH_RADIUS_KM = 6371.0


def jayaram_baker_2009_range_km(period_s):
    """Range b (km) of the exponential correlation exp(-3 h / b) of Jayaram and Baker (2009),
    without Vs30 clustering: 8.5 + 17.2 T below 1 s, 22.0 + 3.7 T from 1 s (PGA: T = 0)."""
    t = np.asarray(period_s, np.float64)
    return np.where(t < 1.0, 8.5 + 17.2 * t, 22.0 + 3.7 * t)


def field_features(seed: int, rupture: int, noise: int, count: int) -> tuple[np.ndarray, np.ndarray]:
    """The directions u (count, 2) and phases (count,) of the field of event (rupture, noise)."""
    stream = np.random.Generator(
        np.random.PCG64(np.random.SeedSequence(seed_words(seed, "field", int(rupture), int(noise))))
    )
    g = stream.standard_normal((count, 2))
    c = stream.standard_normal(count)
    phases = stream.uniform(0.0, 2.0 * math.pi, count)
    return g / np.abs(c)[:, None], phases


def correlated_field(directions, phases, x_km, y_km, range_km) -> np.ndarray:
    """eps at the points (x_km, y_km) for each range in ``range_km``: shape (n_range, n_point)."""
    x = np.asarray(x_km, np.float64)
    y = np.asarray(y_km, np.float64)
    scale = 3.0 / np.asarray(range_km, np.float64).reshape(-1, 1, 1)
    argument = (directions[:, 0, None] * x[None] + directions[:, 1, None] * y[None])[None] * scale
    return math.sqrt(2.0 / len(phases)) * np.cos(argument + phases[None, :, None]).sum(axis=1)


def local_km(latitude_deg, longitude_deg, origin_latitude_deg: float, origin_longitude_deg: float):
    """East and north (km) of points from an origin, on the sphere's tangent plane there."""
    lat0 = math.radians(origin_latitude_deg)
    east = np.radians(np.asarray(longitude_deg, np.float64) - origin_longitude_deg) * math.cos(lat0) * EARTH_RADIUS_KM
    north = np.radians(np.asarray(latitude_deg, np.float64) - origin_latitude_deg) * EARTH_RADIUS_KM
    return east, north


@dataclass(frozen=True)
class VariabilityStep:
    """Per-station spectral filters of a run: ``ln_station`` (n_station,) the station's fixed
    terms, ``ln_within`` (n_realisation, n_station, n_control_period) the within-event field times
    phi_W at :data:`CONTROL_PERIODS_S`, for each noise realisation of the run."""

    ln_station: np.ndarray
    ln_within: np.ndarray
    control_periods_s: np.ndarray = field(default_factory=lambda: CONTROL_PERIODS_S.copy())

    def ln_filter(self, station: int, realisation: int, frequency_hz: np.ndarray) -> np.ndarray:
        """ln of the filter of one station at ``frequency_hz`` (constant beyond the control periods)."""
        ln_f = np.log(1.0 / self.control_periods_s[::-1])
        values = self.ln_within[realisation, station, ::-1]
        with np.errstate(divide="ignore"):
            at = np.log(np.maximum(frequency_hz, 1e-12))
        return self.ln_station[station] + np.interp(at, ln_f, values)

    def apply(self, traces: np.ndarray, dt: float, start: int, stop: int, realisation: int = 0) -> np.ndarray:
        """The chunk's traces (3, stop - start, n_time), each station filtered on its own."""
        out = np.array(traces, copy=True)
        n_time = out.shape[-1]
        frequency = np.fft.rfftfreq(2 * n_time, dt)  # padded: the filter's ringing does not wrap around
        for i in range(stop - start):
            gain = np.exp(self.ln_filter(start + i, realisation, frequency))
            spectrum = np.fft.rfft(np.asarray(traces[:, i], np.float64), n=2 * n_time, axis=-1)
            out[:, i] = np.fft.irfft(spectrum * gain, n=2 * n_time, axis=-1)[:, :n_time].astype(out.dtype)
        return out


def variability_step(scenario, variability: Variability) -> VariabilityStep:
    """The filters of a run of ``scenario`` (its stations, noise realisations and fault position)."""
    stations = scenario.stations
    n = len(stations)
    ln_station = np.zeros(n)
    args = (stations.name, stations.latitude_deg, stations.longitude_deg)
    if variability.site_to_site:
        ln_station += variability.phi_s2s * station_normals(variability.seed, "site", *args)
    if variability.path_to_path:
        ln_station += variability.phi_p2p * station_normals(variability.seed, "path", *args)
    realisations = int(getattr(scenario, "realisations", 1))
    ln_within = np.zeros((realisations, n, CONTROL_PERIODS_S.size))
    if variability.correlation and variability.phi_within > 0:
        segment = scenario.segments[0]
        x, y = local_km(stations.latitude_deg, stations.longitude_deg, segment.latitude_deg, segment.longitude_deg)
        ranges = jayaram_baker_2009_range_km(CONTROL_PERIODS_S)
        for m in range(realisations):
            directions, phases = field_features(variability.seed, variability.rupture, m, variability.features)
            ln_within[m] = variability.phi_within * correlated_field(directions, phases, x, y, ranges).T
    return VariabilityStep(ln_station, ln_within)


@dataclass(frozen=True)
class VariedSiteStep:
    """The site step (or none) followed by the variability filters, as one step of a run."""

    site: object
    variability: VariabilityStep
    vs30_m_s: np.ndarray
    reference_vs30_m_s: float
    #: the run passes each chunk's noise realisation to :meth:`apply`
    varies_by_realisation = True

    def apply(self, traces: np.ndarray, dt: float, start: int, stop: int, realisation: int = 0):
        rock, factors = None, None
        if self.site is not None:
            traces, rock, factors = self.site.apply(traces, dt, start, stop)
        return self.variability.apply(traces, dt, start, stop, realisation), rock, factors


def varied_site_step(site, scenario, variability: Variability):
    """The step of a run of ``scenario`` with ``variability``: its site step (or None), then the filters."""
    step = variability_step(scenario, variability)
    if not (np.any(step.ln_station) or np.any(step.ln_within)):
        return site  # no filter to apply (kappa alone, or every term off): the records as simulated
    n = len(scenario.stations)
    vs30 = np.asarray(site.vs30_m_s, np.float64) if site is not None else np.full(n, np.nan)
    reference = float(site.reference_vs30_m_s) if site is not None else float("nan")
    return VariedSiteStep(site, step, vs30, reference)
