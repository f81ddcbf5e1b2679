"""Residual statistics: the mean ln residual and its standard deviation per distance bin and period.

A residual is ln(simulated / model median) at one station of one rupture and one period (or
frequency); the residuals of all ruptures of a case are pooled, each station of each rupture
one sample. Over several models the residual of a station is the mean of its residuals against
each model (the log of the simulated value over the geometric mean of the models' medians).
Per bin: the mean, the sample standard deviation (n - 1 in the denominator; NaN for fewer than
two samples) and the count of finite residuals.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass

import numpy as np

__all__ = ["DISTANCE_BINS_KM", "BinnedResiduals", "binned_residuals", "bin_labels", "model_mean"]

#: Edges (km, on Rrup) of the validation's distance bins.
DISTANCE_BINS_KM = (0.0, 10.0, 30.0, 60.0, 100.0, 200.0)


def bin_labels(edges=DISTANCE_BINS_KM) -> list[str]:
    return [f"{lo:g}-{hi:g}" for lo, hi in zip(edges[:-1], edges[1:], strict=True)]


@dataclass(frozen=True)
class BinnedResiduals:
    """``mean``, ``sd`` and ``count`` shaped (n_bin, n_period); ``edges_km`` the bin edges."""

    edges_km: tuple
    mean: np.ndarray
    sd: np.ndarray
    count: np.ndarray

    @property
    def labels(self) -> list[str]:
        return bin_labels(self.edges_km)


def model_mean(residual: np.ndarray) -> np.ndarray:
    """The mean over the first axis (models) of residuals shaped (n_model, ...), NaN-aware:
    a station and period no model predicts stays NaN."""
    residual = np.asarray(residual, dtype=np.float64)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return np.nanmean(residual, axis=0)


def binned_residuals(residual, rupture_distance_km, edges_km=DISTANCE_BINS_KM) -> BinnedResiduals:
    """Statistics of ``residual`` (n_sample, n_period) per Rrup bin (``rupture_distance_km`` per
    sample); a bin holds lo <= Rrup < hi, the last bin includes its upper edge."""
    residual = np.asarray(residual, dtype=np.float64)
    if residual.ndim == 1:
        residual = residual[:, None]
    rrup = np.asarray(rupture_distance_km, dtype=np.float64)
    if rrup.shape != residual.shape[:1]:
        raise ValueError(f"one distance per sample: {rrup.shape[0]} distances for {residual.shape[0]} samples")
    n_bin = len(edges_km) - 1
    mean = np.full((n_bin, residual.shape[1]), np.nan)
    sd = np.full_like(mean, np.nan)
    count = np.zeros(mean.shape, dtype=np.int64)
    for b, (lo, hi) in enumerate(zip(edges_km[:-1], edges_km[1:], strict=True)):
        inside = (rrup >= lo) & ((rrup < hi) if b < n_bin - 1 else (rrup <= hi))
        values = residual[inside]
        finite = np.isfinite(values)
        count[b] = finite.sum(axis=0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            mean[b] = np.where(count[b] > 0, np.nanmean(np.where(finite, values, np.nan), axis=0), np.nan)
            sd[b] = np.where(count[b] > 1, np.nanstd(np.where(finite, values, np.nan), axis=0, ddof=1), np.nan)
    return BinnedResiduals(tuple(float(e) for e in edges_km), mean, sd, count)


def worst(values: np.ndarray) -> tuple[float, tuple]:
    """(largest |value|, its index) over the finite entries; (NaN, ()) when there are none."""
    values = np.asarray(values, dtype=np.float64)
    finite = np.isfinite(values)
    if not finite.any():
        return math.nan, ()
    magnitude = np.where(finite, np.abs(values), -np.inf)
    index = np.unravel_index(int(np.argmax(magnitude)), values.shape)
    return float(values[index]), tuple(int(i) for i in index)
