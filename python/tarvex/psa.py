"""Peak ground acceleration and pseudo-spectral acceleration (PSA) of accelerograms.

The response of a damped single-degree-of-freedom oscillator,

    u'' + 2 zeta omega u' + omega^2 u = -a(t),

is computed with the exact solution for an input that is linear between samples (Nigam and
Jennings, 1969): a two-by-two recursion per time step whose coefficients depend only on the
period, the damping and the sample interval. It has no stability limit and no period error, so
periods down to the sample interval and below are as exact as the piecewise-linear input itself;
for periods far below the sample interval the oscillator follows the ground and PSA tends to PGA.
PSA is omega^2 times the peak relative displacement. The recursion runs over time in Python and
is vectorised with NumPy over every trace and period at once.
"""

from __future__ import annotations

import numpy as np

__all__ = ["STANDARD_PERIODS_S", "nigam_jennings_coefficients", "substeps_for", "response_spectrum", "peak_ground_acceleration"]

#: Response samples per oscillator period that the sub-steps aim at (see :func:`substeps_for`).
SAMPLES_PER_PERIOD = 32

#: Periods (s) of the summary table: the short-period band that this kind of simulation resolves.
STANDARD_PERIODS_S = (0.01, 0.02, 0.03, 0.05, 0.075, 0.1, 0.15, 0.2, 0.3, 0.5, 0.75, 1.0)


def nigam_jennings_coefficients(period_s, damping: float, dt: float):
    """The recursion matrices A, B, shaped (n_period, 2, 2), of the exact piecewise-linear solution.

    With x_k = (u_k, u'_k): x_{k+1} = A x_k + B (a_k, a_{k+1}).
    """
    period = np.atleast_1d(np.asarray(period_s, dtype=np.float64))
    if np.any(period <= 0):
        raise ValueError("periods must be positive")
    if not 0 <= damping < 1:
        raise ValueError(f"damping must lie in [0, 1); got {damping}")
    w = 2.0 * np.pi / period
    root = np.sqrt(1.0 - damping * damping)
    wd = w * root
    e = np.exp(-damping * w * dt)
    s = np.sin(wd * dt)
    c = np.cos(wd * dt)
    ratio = damping / root

    a = np.empty(period.shape + (2, 2))
    a[:, 0, 0] = e * (ratio * s + c)
    a[:, 0, 1] = e * s / wd
    a[:, 1, 0] = -w / root * e * s
    a[:, 1, 1] = e * (c - ratio * s)

    w2dt = w * w * dt
    w3dt = w * w * w * dt
    k1 = (2.0 * damping * damping - 1.0) / w2dt
    k2 = 2.0 * damping / w3dt
    decay = c - ratio * s  # derivative helpers of e*sin and e*cos
    grow = wd * s + damping * w * c
    b = np.empty(period.shape + (2, 2))
    b[:, 0, 0] = e * ((k1 + damping / w) * s / wd + (k2 + 1.0 / (w * w)) * c) - k2
    b[:, 0, 1] = -e * (k1 * s / wd + k2 * c) - 1.0 / (w * w) + k2
    b[:, 1, 0] = e * ((k1 + damping / w) * decay - (k2 + 1.0 / (w * w)) * grow) + 1.0 / w2dt
    b[:, 1, 1] = -e * (k1 * decay - k2 * grow) - 1.0 / w2dt
    return a, b


def substeps_for(period_s, dt: float, max_substeps: int = 16) -> np.ndarray:
    """Sub-steps per sample interval: enough for at least 32 response samples per period.

    The recursion gives the response only at the times it steps to, and a peak between two of
    them is missed by up to 1 - cos(pi / samples per period): 5% at ten samples per period, below
    0.5% at 32. The input stays the same piecewise-linear record, so sub-stepping changes nothing
    but where the exact response is looked at. Periods shorter than about two sample intervals
    meet the cap; there the oscillator follows the ground, whose peaks lie on the samples, so
    the response peaks near them too.
    """
    period = np.atleast_1d(np.asarray(period_s, dtype=np.float64))
    return np.clip(np.ceil(SAMPLES_PER_PERIOD * dt / period), 1, max(1, int(max_substeps))).astype(int)


def _peak_displacement(series: np.ndarray, dt: float, periods: np.ndarray, damping: float, substeps: int) -> np.ndarray:
    """Peak |u| of every trace (columns of ``series``, time-major) at every period."""
    h = dt / substeps
    a, b = nigam_jennings_coefficients(periods, damping, h)
    a11, a12, a21, a22 = a[:, 0, 0], a[:, 0, 1], a[:, 1, 0], a[:, 1, 1]
    b11, b12, b21, b22 = b[:, 0, 0], b[:, 0, 1], b[:, 1, 0], b[:, 1, 1]
    m = series.shape[1]
    u = np.zeros((m, len(periods)))
    v = np.zeros_like(u)
    peak = np.zeros_like(u)
    t1 = np.empty_like(u)
    t2 = np.empty_like(u)
    fractions = np.arange(substeps + 1) / substeps
    for k in range(series.shape[0] - 1):
        start = series[k][:, None]
        rise = (series[k + 1] - series[k])[:, None]
        g1 = start
        for j in range(substeps):
            g0 = g1
            g1 = series[k + 1][:, None] if j == substeps - 1 else start + fractions[j + 1] * rise
            # u_next = a11 u + a12 v + b11 g0 + b12 g1;  v_next = a21 u + a22 v + b21 g0 + b22 g1
            np.multiply(a11, u, out=t1)
            t1 += a12 * v
            t1 += b11 * g0
            t1 += b12 * g1
            np.multiply(a21, u, out=t2)
            t2 += a22 * v
            t2 += b21 * g0
            t2 += b22 * g1
            u, t1 = t1, u
            v, t2 = t2, v
            np.maximum(peak, np.abs(u), out=peak)
    return peak


def response_spectrum(acc, dt: float, periods_s=STANDARD_PERIODS_S, damping: float = 0.05, max_substeps: int = 16) -> np.ndarray:
    """Pseudo-spectral acceleration of every trace at every period.

    ``acc`` is any array whose last axis is time (sample interval ``dt``); the result has the
    leading axes of ``acc`` followed by one axis over ``periods_s``, in the units of ``acc``.
    The oscillator starts at rest; the computation is in double precision. Short periods are
    looked at on sub-steps of the sample interval (see :func:`substeps_for`); ``max_substeps=1``
    gives the response at the samples only.
    """
    acc = np.asarray(acc)
    lead = acc.shape[:-1]
    n_time = acc.shape[-1]
    periods = np.atleast_1d(np.asarray(periods_s, dtype=np.float64))
    if np.any(~np.isfinite(periods)) or np.any(periods <= 0):
        raise ValueError("periods must be positive and finite")
    # Time-major layout: each step reads one contiguous row of every trace.
    series = np.ascontiguousarray(acc.reshape(-1, n_time).T, dtype=np.float64)
    peak = np.zeros((series.shape[1], len(periods)))
    steps = substeps_for(periods, dt, max_substeps)
    for count in np.unique(steps):
        group = np.flatnonzero(steps == count)
        peak[:, group] = _peak_displacement(series, dt, periods[group], damping, int(count))
    w = 2.0 * np.pi / periods
    return (peak * (w * w)).reshape(lead + (len(periods),))


def peak_ground_acceleration(acc) -> np.ndarray:
    """The largest absolute value of every trace (last axis time)."""
    acc = np.asarray(acc)
    if acc.shape[-1] == 0:
        return np.zeros(acc.shape[:-1])
    return np.max(np.abs(acc), axis=-1).astype(np.float64)
