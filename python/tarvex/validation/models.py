"""Simulated measures of a case and the region's ground-motion models at the same stations.

Simulated, per station (cm/s^2 unless said): RotD50 of PGA and PSA (5% damping), PGV as the
geometric mean of the two horizontals (cm/s), PSA of the vertical, D5-95 of the horizontals
(geometric mean of the two components, s), and the effective amplitude spectrum of the
horizontals, EAS(f) = sqrt((|A_090(f)|^2 + |A_000(f)|^2) / 2) with A the Fourier transform
times dt, smoothed by the Konno and Ohmachi (1998, BSSA 88(1), 228-241) window of b = 188
(the definition of the EAS models, Goulet et al. 2018 for NGA-East; Bayless and Abrahamson 2019),
in g-s.

Models (through pygmm): PSA and PGA by :func:`tarvex.field.gmm.model_predictions` (the region's
models, within their ranges); D5-95 by Afshari and Stewart (2016); the vertical-to-horizontal
PSA ratio by Gulerce and Abrahamson (2011), whose reference PGA on rock (Vs30 1100 m/s) is
taken from ASK14, as pygmm's implementation intends; the EAS by Bayless and Abrahamson (2019,
BSSA 109(5), 2088-2105), the "BA18" Fourier model, pygmm's ``BaylessAbrahamson2019`` (pygmm's
``BaylessAbrahamson2018`` is their inter-frequency correlation, not a median).
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass

import numpy as np

from ..core.measures import G_CM_S2, STANDARD_PERIODS_S, intensity_measures
from ..field.gmm import _event_inputs, duration_predictions, model_predictions
from ..inputs.comparison import MODELS

__all__ = [
    "EAS_FREQUENCIES_HZ",
    "VH_PERIODS_S",
    "SimulatedMeasures",
    "simulated_measures",
    "konno_ohmachi_smooth",
    "ModelValues",
    "model_values",
]

#: Frequencies (Hz) of the EAS comparison: 0.5 to 15 Hz, 16 per decade... 20 in all.
EAS_FREQUENCIES_HZ = tuple(float(f) for f in np.round(np.geomspace(0.5, 15.0, 20), 4))
#: Periods (s) of the V/H comparison (within GA11's periods).
VH_PERIODS_S = (0.02, 0.03, 0.05, 0.075, 0.1, 0.15, 0.2, 0.3, 0.5)
KONNO_OHMACHI_B = 188.0
#: Periods (s) of the PSA comparison: the band the method resolves.
PERIODS_S = STANDARD_PERIODS_S
#: Periods of the magnitude- and distance-scaling rows and figures (0 = PGA).
SCALING_PERIODS_S = (0.0, 0.2, 1.0)


def konno_ohmachi_smooth(frequency_hz, amplitude, centres_hz, b: float = KONNO_OHMACHI_B) -> np.ndarray:
    """Konno-Ohmachi smoothing of ``amplitude`` (..., n_freq) at ``centres_hz``: the weighted mean
    with weights (sin(b log10(f/fc)) / (b log10(f/fc)))^4, 1 at f = fc, over f > 0."""
    f = np.asarray(frequency_hz, dtype=np.float64)
    keep = f > 0
    f = f[keep]
    x = b * np.log10(f[None, :] / np.asarray(centres_hz, dtype=np.float64)[:, None])
    with np.errstate(invalid="ignore", divide="ignore"):
        w = np.where(x == 0, 1.0, (np.sin(x) / np.where(x == 0, 1.0, x)) ** 4)
    w /= w.sum(axis=1, keepdims=True)
    return np.asarray(amplitude, dtype=np.float64)[..., keep] @ w.T


@dataclass
class SimulatedMeasures:
    """Per station: ``pga`` (cm/s^2), ``psa`` (n, n_period), ``pgv`` (cm/s), ``psa_vertical``
    (n, n_vh), ``d5_95`` (s), ``eas`` (n, n_freq, g-s)."""

    periods_s: np.ndarray
    pga: np.ndarray
    psa: np.ndarray
    pgv: np.ndarray
    psa_vertical: np.ndarray
    d5_95: np.ndarray
    eas: np.ndarray

    def scaled(self, factor: float) -> SimulatedMeasures:
        """The measures of the traces times ``factor``: amplitudes scale, durations and V/H do not."""
        return SimulatedMeasures(
            self.periods_s,
            self.pga * factor,
            self.psa * factor,
            self.pgv * factor,
            self.psa_vertical * factor,
            self.d5_95,
            self.eas * factor,
        )

    @staticmethod
    def concatenate(parts) -> SimulatedMeasures:
        parts = list(parts)
        return SimulatedMeasures(parts[0].periods_s, *(np.concatenate([getattr(p, k) for p in parts]) for k in _ARRAYS))


_ARRAYS = ("pga", "psa", "pgv", "psa_vertical", "d5_95", "eas")


def simulated_measures(traces: np.ndarray, dt: float, periods_s=STANDARD_PERIODS_S) -> SimulatedMeasures:
    """The measures of (3, n_station, n_time) traces (cm/s^2) compared below."""
    periods = np.asarray(periods_s, dtype=np.float64)
    measures = intensity_measures(traces, dt, periods)
    vertical = intensity_measures(traces[2], dt, VH_PERIODS_S)
    spectrum = np.abs(np.fft.rfft(traces[:2].astype(np.float64), axis=-1)) * dt / G_CM_S2
    eas = np.sqrt(0.5 * (spectrum[0] ** 2 + spectrum[1] ** 2))
    frequency = np.fft.rfftfreq(traces.shape[-1], dt)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        d5_95 = np.sqrt(measures.d5_95[0] * measures.d5_95[1])
        pgv = np.sqrt(measures.pgv[0] * measures.pgv[1])
    return SimulatedMeasures(
        periods,
        np.asarray(measures.pga_rotd50, dtype=np.float64),
        np.asarray(measures.rotd50, dtype=np.float64),
        pgv,
        np.asarray(vertical.psa, dtype=np.float64),
        d5_95,
        konno_ohmachi_smooth(frequency, eas, EAS_FREQUENCIES_HZ),
    )


@dataclass
class ModelValues:
    """The models' medians and ln standard deviations at the stations of one rupture.

    ``psa_g`` and ``psa_ln_std`` (n_model, n_station, 1 + n_period; column 0 is PGA) in g;
    ``pgv`` (n_model, n_station) cm/s (NaN where a model has none); ``d5_95`` and
    ``d5_95_ln_std`` (n_station,) s or None; ``vh`` and ``vh_ln_std`` (n_station, n_vh) or None;
    ``eas`` and ``eas_ln_std`` (n_station, n_freq) g-s or None.
    """

    models: tuple
    psa_g: np.ndarray
    psa_ln_std: np.ndarray
    pgv: np.ndarray
    d5_95: np.ndarray | None = None
    d5_95_ln_std: np.ndarray | None = None
    vh: np.ndarray | None = None
    vh_ln_std: np.ndarray | None = None
    eas: np.ndarray | None = None
    eas_ln_std: np.ndarray | None = None


def _pgv(event, distances, vs30, models) -> np.ndarray:
    import pygmm

    base = _event_inputs(event)
    n = len(distances["rupture_distance_km"])
    out = np.full((len(models), n), np.nan)
    for m, name in enumerate(models):
        cls = getattr(pygmm, MODELS[name])
        if getattr(cls, "INDEX_PGV", None) is None or name not in ("BSSA14", "CY14", "ASK14", "CB14"):
            continue
        for i in range(n):
            rx = float(distances["rx_km"][i])
            scenario = pygmm.Scenario(
                **base,
                dist_rup=float(distances["rupture_distance_km"][i]),
                dist_jb=float(distances["joyner_boore_distance_km"][i]),
                dist_x=rx,
                dist_y0=float(distances["ry0_km"][i]),
                on_hanging_wall=bool(rx >= 0.0 and base["dip"] < 90.0),
                v_s30=float(vs30),
                region="california",
            )
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                out[m, i] = cls(scenario).pgv
    return out


def model_values(event, distances: dict, vs30: float, models, periods_s, western: bool) -> ModelValues:
    """The region's models at the stations (``distances`` of :func:`tarvex.core.geometry.station_distances`)."""
    import pygmm

    periods = np.concatenate([[0.0], np.asarray(periods_s, dtype=np.float64)])
    median, ln_std = model_predictions(event, distances, vs30, models, periods)
    values = ModelValues(tuple(models), median, ln_std, _pgv(event, distances, vs30, models))
    if not western:
        return values
    rrup = np.asarray(distances["rupture_distance_km"], dtype=np.float64)
    values.d5_95, values.d5_95_ln_std = duration_predictions(event, rrup, vs30)
    base = _event_inputs(event)
    n = rrup.size
    vh = np.full((n, len(VH_PERIODS_S)), np.nan)
    vh_std = np.full_like(vh, np.nan)
    eas = np.full((n, len(EAS_FREQUENCIES_HZ)), np.nan)
    eas_std = np.full_like(eas, np.nan)
    log_f = np.log(EAS_FREQUENCIES_HZ)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i in range(n):
            rx = float(distances["rx_km"][i])
            rock = pygmm.Scenario(
                **base,
                dist_rup=float(rrup[i]),
                dist_jb=float(distances["joyner_boore_distance_km"][i]),
                dist_x=rx,
                dist_y0=float(distances["ry0_km"][i]),
                on_hanging_wall=bool(rx >= 0.0 and base["dip"] < 90.0),
                v_s30=1100.0,
                region="california",
            )
            pga_ref = pygmm.AbrahamsonSilvaKamai2014(rock).pga
            ga = pygmm.GulerceAbrahamson2011(
                pygmm.Scenario(
                    mag=base["mag"],
                    mechanism=base["mechanism"],
                    dist_rup=float(rrup[i]),
                    v_s30=float(vs30),
                    pga_ref=pga_ref,
                )
            )
            x = np.log(ga.PERIODS[ga.INDICES_PSA])
            vh[i] = np.exp(np.interp(np.log(VH_PERIODS_S), x, ga._ln_ratio[ga.INDICES_PSA]))
            vh_std[i] = np.interp(np.log(VH_PERIODS_S), x, ga._ln_std[ga.INDICES_PSA])
            ba = pygmm.BaylessAbrahamson2019(
                pygmm.Scenario(
                    mag=base["mag"],
                    mechanism=base["mechanism"],
                    dist_rup=float(rrup[i]),
                    v_s30=float(vs30),
                    depth_tor=min(base["depth_tor"], 20.0),
                )
            )
            fx = np.log(np.asarray(ba.freqs, dtype=np.float64))
            eas[i] = np.exp(np.interp(log_f, fx, ba.ln_eas))
            eas_std[i] = np.interp(log_f, fx, ba.ln_std)
    values.vh, values.vh_ln_std, values.eas, values.eas_ln_std = vh, vh_std, eas, eas_std
    return values


def ln_ratio(simulated, model) -> np.ndarray:
    """ln(simulated / model), NaN where either is not positive and finite."""
    simulated = np.asarray(simulated, dtype=np.float64)
    model = np.asarray(model, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        good = (simulated > 0) & (model > 0) & np.isfinite(simulated) & np.isfinite(model)
        return np.where(good, np.log(np.where(good, simulated, 1.0) / np.where(good, model, 1.0)), math.nan)
