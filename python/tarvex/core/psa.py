"""Pseudo-spectral acceleration and peak ground acceleration of accelerograms.

Kept for the names it has always offered; the computation lives in :mod:`tarvex.core.measures`
(band-limited records, the exact oscillator solution, in the compiled kernel).
"""

from __future__ import annotations

from .measures import STANDARD_PERIODS_S, peak_ground_acceleration, response_spectrum

__all__ = ["STANDARD_PERIODS_S", "response_spectrum", "peak_ground_acceleration"]
