"""Intensity measures of accelerograms: PGA, PGV, PSA, RotD50/RotD100, Arias intensity, D5-95.

The work is done by the compiled kernel ``tarvex._measures`` with the interpreter lock released,
so a thread pool measures several batches at once.

Definitions (acceleration in cm/s^2, the unit of tarvex's traces):

- **PGA** (cm/s^2): the largest absolute sample.
- **PGV** (cm/s): the largest absolute velocity, the velocity being the acceleration integrated
  from rest (zero velocity at the first sample) by the trapezoid rule; no mean or trend is
  removed first (tarvex's records start at rest and end at rest).
- **PSA** (cm/s^2): pseudo-spectral acceleration omega^2 * max|u| of a damped single-degree-of-
  freedom oscillator u'' + 2 zeta omega u' + omega^2 u = -a(t), starting at rest, at each period
  T = 2 pi / omega and damping ratio zeta (Chopra, *Dynamics of Structures*, ch. 6). The record is
  taken as band-limited, as a sampled accelerogram is: the record is resampled by FFT (its
  spectrum zero-padded, i.e. Whittaker-Shannon interpolation) to at least 20 samples per period
  of the shortest period (at most 64 times finer; shorter periods are stiff against every
  frequency in the record and follow the ground), each period using every k-th of these samples
  for the largest k that leaves it 20 samples per period; the oscillator follows the exact
  solution for an input linear between these samples (Nigam and Jennings, 1969, *BSSA* 59(2),
  909-922), the samples first sharpened by the filter (-1/12, 7/6, -1/12), which cancels the
  attenuation sinc^2(f h) of linear interpolation between samples h apart to fourth order in
  f h (it would be 0.8% at 20 samples per period). The peak of the response is refined between
  samples by a parabola through the largest sample and its neighbours. The record is followed by
  zeros for half the longest period, so that a peak of free vibration after the record counts.
- **RotD50**, **RotD100** (cm/s^2), of the two horizontals of a (3, n_station, n_time) record
  (components 090 east, 000 north, vertical): the oscillator responses u_1(t), u_2(t) of the
  two horizontals are combined as u_1 cos(theta) + u_2 sin(theta) for theta = 0, 1, ..., 179
  degrees, and the peaks over time of these 180 series are ranked: RotD50 is their median
  (the mean of the middle two), RotD100 their largest (Boore, 2010, *BSSA* 100(4),
  1830-1835). For PGA the same is done with the accelerations themselves at their samples.
- **Arias intensity** (m/s): pi / (2 g) times the integral of a^2 over the record, with a in
  m/s^2 and g = 9.80665 m/s^2 (Arias, 1970), by the trapezoid rule.
- **D5-95** (s): significant duration, the time between 5% and 95% of the final value of the
  normalised Husid curve (the running integral of a^2 over its total; Trifunac and Brady,
  1975, *BSSA* 65(3), 581-626), the curve being linear between samples; zero for a zero record.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .native import measures_module

__all__ = [
    "G_CM_S2",
    "STANDARD_PERIODS_S",
    "DAMPING",
    "IntensityMeasures",
    "intensity_measures",
    "response_spectrum",
]

#: Periods (s) of the summary table: the short-period band that this kind of simulation resolves.
STANDARD_PERIODS_S = (0.01, 0.02, 0.03, 0.05, 0.075, 0.1, 0.15, 0.2, 0.3, 0.5, 0.75, 1.0)

#: The damping ratio of the oscillators unless another is asked for.
DAMPING = 0.05
#: Standard gravity (cm/s^2), for measures in g.
G_CM_S2 = 980.665


@dataclass(frozen=True)
class IntensityMeasures:
    """Intensity measures of every trace (see the module documentation for the definitions).

    For an input shaped (..., n_time): ``pga``, ``pgv`` (cm/s), ``arias`` (m/s) and ``d5_95`` (s)
    are shaped (...), ``psa`` (..., n_period). For a three-component record shaped
    (3, n_station, n_time), ``rotd50`` and ``rotd100`` are (n_station, n_period) and
    ``pga_rotd50``, ``pga_rotd100`` (n_station,); for other shapes they are None.
    Accelerations in the units of the input (cm/s^2 for tarvex's traces). A table read back
    from a file may carry only ``periods_s``, ``pga`` and ``psa``; the measures it lacks are None.

    Attributes
    ----------
    periods_s : numpy.ndarray
        Oscillator periods in s.
    pga, psa, pgv, arias, d5_95 : numpy.ndarray
        Per trace: PGA and PSA (units of the input), PGV (those times s), Arias intensity (m/s),
        D5-95 (s).
    rotd50, rotd100, pga_rotd50, pga_rotd100 : numpy.ndarray or None
        RotD50 and RotD100 of the horizontals of a three-component record, per station.
    damping : float
        The oscillators' damping ratio.

    Examples
    --------
    >>> import numpy as np, tarvex
    >>> m = tarvex.intensity_measures(np.ones((3, 2, 50)), 0.01)
    >>> m.pga.shape, m.rotd50.shape
    ((3, 2), (2, 12))
    """

    periods_s: np.ndarray
    pga: np.ndarray
    psa: np.ndarray
    damping: float = DAMPING
    pgv: np.ndarray | None = None
    arias: np.ndarray | None = None
    d5_95: np.ndarray | None = None
    rotd50: np.ndarray | None = None
    rotd100: np.ndarray | None = None
    pga_rotd50: np.ndarray | None = None
    pga_rotd100: np.ndarray | None = None

    def _horizontals(self, values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        if np.ndim(self.pga) != 2 or np.shape(self.pga)[0] != 3:
            raise AttributeError("the geometric mean of the horizontals needs a (3, n_station, n_time) record")
        return values[0], values[1]

    @property
    def pga_geometric_mean(self) -> np.ndarray:
        """sqrt(PGA_090 * PGA_000), (n_station,)."""
        east, north = self._horizontals(self.pga)
        return np.sqrt(east * north)

    @property
    def psa_geometric_mean(self) -> np.ndarray:
        """sqrt(PSA_090 * PSA_000), (n_station, n_period)."""
        east, north = self._horizontals(self.psa)
        return np.sqrt(east * north)


def _kernel():
    return measures_module()


def _arguments(acc, dt, periods_s, damping):
    acc = np.asarray(acc)
    if acc.ndim == 0:
        raise ValueError("acc must have a time axis (its last axis); got a scalar")
    if np.iscomplexobj(acc) or not (np.issubdtype(acc.dtype, np.number) or acc.dtype == np.bool_):
        raise ValueError(f"acc must hold real numbers; got dtype {acc.dtype}")
    periods = np.asarray(periods_s, dtype=np.float64)
    if periods.ndim > 1:
        raise ValueError(f"periods_s must be a sequence of periods; got shape {periods.shape}")
    periods = np.atleast_1d(periods)
    return acc, float(dt), periods, float(damping)


def _run(acc: np.ndarray, dt: float, periods: np.ndarray, damping: float, pairs: bool):
    n_trace = int(np.prod(acc.shape[:-1], dtype=np.int64))
    flat = np.ascontiguousarray(acc.reshape(n_trace, acc.shape[-1]), dtype=np.float64)
    return _kernel().compute(flat, dt, periods, damping, pairs)


def intensity_measures(
    acc: npt.ArrayLike, dt: float, periods_s: npt.ArrayLike = STANDARD_PERIODS_S, damping: float = DAMPING
) -> IntensityMeasures:
    """PGA, PGV, PSA, RotD50/RotD100, Arias intensity and D5-95 of every trace of ``acc``.

    ``acc`` is any array whose last axis is time, sampled every ``dt`` seconds, in cm/s^2 (PGA
    and PSA come out in the units of ``acc``, PGV in those times s, Arias intensity in m/s
    assumes cm/s^2). A (3, n_station, n_time) array is a three-component record (090, 000,
    vertical), and RotD50/RotD100 of its horizontals are computed too. ``periods_s`` are the
    oscillator periods (s), ``damping`` their damping ratio. The definitions and their sources
    are in the documentation of :mod:`tarvex.core.measures`.

    An empty time axis gives zeros.

    Parameters
    ----------
    acc : array_like
        Records, time on the last axis, in cm/s² (a (3, n_station, n_time) array is three-component).
    dt : float
        Sample interval in s.
    periods_s : array_like, optional
        Oscillator periods in s.
    damping : float, optional
        Damping ratio, in [0, 1).

    Returns
    -------
    IntensityMeasures
        PGA, PGV, PSA, Arias intensity and D5-95 per trace; RotD50/RotD100 for three components.

    Raises
    ------
    ValueError
        NaN or infinite samples, ``dt`` not positive and finite, periods not positive and
        finite, ``damping`` outside [0, 1).

    Examples
    --------
    >>> import numpy as np, tarvex
    >>> t = np.arange(2000) * 0.01
    >>> m = tarvex.intensity_measures(100 * np.sin(2 * np.pi * t), 0.01, periods_s=[1.0])
    >>> round(float(m.pga)), round(float(m.psa[0]) / 1000)   # resonance: about 1 / (2 zeta) = 10 times
    (100, 1)
    """
    acc, dt, periods, damping = _arguments(acc, dt, periods_s, damping)
    lead = acc.shape[:-1]
    record = acc.ndim == 3 and acc.shape[0] == 3
    pga, pgv, arias, d5_95, psa, rotd50, rotd100, pga_rotd50, pga_rotd100 = _run(acc, dt, periods, damping, record)
    return IntensityMeasures(
        periods_s=periods,
        damping=damping,
        pga=pga.reshape(lead),
        pgv=pgv.reshape(lead),
        psa=psa.reshape(lead + (len(periods),)),
        arias=arias.reshape(lead),
        d5_95=d5_95.reshape(lead),
        rotd50=rotd50,
        rotd100=rotd100,
        pga_rotd50=pga_rotd50,
        pga_rotd100=pga_rotd100,
    )


def response_spectrum(
    acc: npt.ArrayLike, dt: float, periods_s: npt.ArrayLike = STANDARD_PERIODS_S, damping: float = DAMPING
) -> np.ndarray:
    """Pseudo-spectral acceleration of every trace of ``acc`` (last axis time) at every period.

    The result has the leading axes of ``acc`` followed by one axis over ``periods_s``, in the
    units of ``acc``; it is the ``psa`` of :func:`intensity_measures` (band-limited records,
    exact oscillator), computed without the other measures.

    Parameters
    ----------
    acc : array_like
        Records, time on the last axis, in any unit of acceleration.
    dt : float
        Sample interval in s.
    periods_s : array_like, optional
        Oscillator periods in s.
    damping : float, optional
        Damping ratio, in [0, 1).

    Returns
    -------
    numpy.ndarray
        PSA in the units of ``acc``, the leading axes of ``acc`` then one over the periods.

    Raises
    ------
    ValueError
        As :func:`intensity_measures`.

    Examples
    --------
    >>> import numpy as np, tarvex
    >>> tarvex.response_spectrum(np.zeros((3, 2, 100)), 0.01).shape
    (3, 2, 12)
    """
    acc, dt, periods, damping = _arguments(acc, dt, periods_s, damping)
    psa = _run(acc, dt, periods, damping, False)[4]
    return psa.reshape(acc.shape[:-1] + (len(periods),))


def horizontal_measures(intensity) -> tuple[np.ndarray, np.ndarray, str]:
    """(PGA (n_station,), PSA (n_station, n_period), label) of the horizontals, cm/s^2.

    RotD50 when ``intensity`` carries it for both PGA and PSA, else the geometric mean of the two
    horizontals: one measure for every period, as the label says.
    """
    rotd50 = getattr(intensity, "rotd50", None)
    pga = getattr(intensity, "pga_rotd50", None)
    if rotd50 is not None and pga is not None:
        return np.asarray(pga), np.asarray(rotd50), "RotD50"
    return np.asarray(intensity.pga_geometric_mean), np.asarray(intensity.psa_geometric_mean), "geometric mean"
