"""Each station its own ground: empirical Vs30-based site amplification of simulated records.

The simulation models one crust for every station, usually rock at its top (the demo's is
2,100 m/s). Practitioners simulate high-frequency motion on such a reference ground and then
apply an empirical, Vs30-based site term, linear and nonlinear; this module does that per
station, with the site model of the NGA-West2 equations of Boore, Stewart, Seyhan and Atkinson
(2014, *Earthquake Spectra* 30(3), 1057-1085; BSSA14), whose nonlinear part is that of Seyhan and
Stewart (2014, *Earthquake Spectra* 30(3), 1241-1256):

    F(Vs30, PGAr) = c ln(min(Vs30, Vc) / Vref)                                  (linear)
                  + f1 + f2 ln((PGAr + f3) / f3)                                 (nonlinear)
    f2 = f4 [exp(f5 (min(Vs30, 760) - 360)) - exp(f5 (760 - 360))],  f1 = 0, f3 = 0.1 g

with Vref = 760 m/s and c, Vc, f4, f5 per period from the published table (embedded below,
PGA as period 0; between tabulated periods F is interpolated linearly in ln T). Relative to the
simulated ground of time-averaged shear velocity Vs30_ref (:func:`vs30_of`: the velocity model's
top 30 m, or a value the user gives):

    ln A(T) = F(Vs30_station, PGAr) - F(Vs30_ref, PGAr)

PGAr, the station's rock PGA (g), is the RotD50 PGA of the simulated horizontals brought from
Vs30_ref to 760 m/s by the linear term of PGA: PGAr = PGA_sim exp(-c_PGA ln(min(Vs30_ref, Vc) / 760)).

The factors are defined on 5%-damped response spectra, not on Fourier amplitudes, and the two
differ: short-period response is driven by the amplified lower frequencies. So the record is
filtered in the frequency domain (zero phase, on a transform zero-padded to at least twice the
record's length, so nothing wraps around) by a Fourier factor A_F(f) shaped on the station's own
record: ln A_F is linear in ln f between nodes at f = 1/T_k, T_k 22 control periods from 0.1 s to
5 s, and a node of the high band at 1/0.05 s, constant beyond both ends. Starting from A(T_k),
eight passes

    ln A_F(1/T_k) <- ln A_F(1/T_k) + [ln A(T_k) - ln R(T_k)] / s_k

bring the ratios R(T_k) of the amplified to the reference record's oscillator response to the
model's, R being estimated from the two horizontals' power spectra by random-vibration theory
(ratios of root-mean-square response, the durations being equal), and s_k the share of the
oscillator's response that the node at 1/T_k drives (the correction is derived from the record
once, no oscillator is run on it). Below about 0.1 s a record band-limited by its sample interval
and fmax responds like its PGA, and its PGA is driven by the amplified 0.1-0.5 s band, so the
model's PGA factor and its short-period factors cannot both be met: priority goes to the periods
from 0.1 s up; the high band (above 10 Hz) is the one lever left, moved within +-1 in ln so that
the mean of the PGA and 0.05 s ratios meets the mean of the model's factors there. On the demo
PGA then comes out 0.0-0.15 in ln above the model's factor at Vs30 400-760 m/s (more on softer
ground, up to about 0.2 at 300 m/s, where the model's PGA factor lies far below its 0.2-0.5 s
factors).

The vertical gets the same Fourier factor as the horizontals: the ratio of vertical to
horizontal motion of the simulation is kept. Empirical V/H models (Gulerce and Abrahamson 2011,
*Earthquake Spectra* 27(4)) depend only weakly on Vs30 in weak motion; in strong shaking on soft
soil they rise at short periods, where the horizontals are cut back by nonlinearity more than the
verticals, so there this choice gives a low vertical.

Range: the model holds for Vs30 from 150 to 1500 m/s (a warning outside it); a Vs30 that is not
finite and positive is refused, naming the station. A station with a Z1.0 also gets BSSA14's
basin term at 0.65 s and longer (:mod:`tarvex.field.basin`), the simulated ground being taken at
the average depth of its Vs30; no resonance terms. Kappa is
still each station's own simulation input: give a site with soil the kappa of its ground (about
0.04 s on rock, 0.06-0.08 s on stiff soil), as the station table's ``kappa`` column allows.
"""

from __future__ import annotations

import functools
import warnings
from dataclasses import dataclass

import numpy as np

from ..core.measures import DAMPING, G_CM_S2, STANDARD_PERIODS_S, intensity_measures
from ..inputs import rules
from ..inputs.stations import MODEL_VS30_RANGE_M_S, vs30_problem, vs30_range_note
from .basin import basin_term

__all__ = [
    "AMPLIFICATION_MODELS",
    "MODEL_VS30_RANGE_M_S",
    "VREF_M_S",
    "SiteFactors",
    "SiteStep",
    "vs30_of",
    "site_term",
    "ln_amplification",
    "rock_pga_g",
    "site_amplification",
    "site_step_of",
    "amplifies",
    "reference_vs30_of",
]

#: The names ``[site] amplification`` may take.
AMPLIFICATION_MODELS = rules.AMPLIFICATION.choices
#: Vs30 (m/s) of the model's reference rock.
VREF_M_S = 760.0
_F3_G = 0.1

# BSSA14 site coefficients (revised table of 2014-07-15): period (s; 0 = PGA), c, Vc (m/s), f4, f5 (1/(m/s)).
_TABLE = """
    0      -0.6      1500     -0.15       -0.00701
    0.01   -0.60372  1500.2   -0.14833    -0.00701
    0.02   -0.57388  1500.36  -0.1471     -0.00728
    0.022  -0.56675  1500.68  -0.14801    -0.00732
    0.025  -0.5552   1501.04  -0.15015    -0.00736
    0.029  -0.5385   1501.26  -0.15387    -0.00737
    0.03   -0.53414  1502.95  -0.15485    -0.00735
    0.032  -0.52529  1503.12  -0.15685    -0.00731
    0.035  -0.51192  1503.24  -0.16016    -0.00721
    0.036  -0.50752  1503.32  -0.16142    -0.00717
    0.04   -0.49065  1503.35  -0.16777    -0.00698
    0.042  -0.4829   1503.34  -0.17193    -0.00687
    0.044  -0.47572  1503.13  -0.17664    -0.00677
    0.045  -0.47236  1502.84  -0.17914    -0.00672
    0.046  -0.46915  1502.47  -0.1817     -0.00667
    0.048  -0.46321  1502.01  -0.18688    -0.00656
    0.05   -0.45795  1501.42  -0.192      -0.00647
    0.055  -0.44787  1500.71  -0.20369    -0.00625
    0.06   -0.44186  1499.83  -0.21374    -0.00607
    0.065  -0.43951  1498.74  -0.22225    -0.00593
    0.067  -0.4395   1497.42  -0.22524    -0.00588
    0.07   -0.4404   1495.85  -0.22931    -0.00582
    0.075  -0.44411  1494     -0.235      -0.00573
    0.08   -0.4502   1491.82  -0.23944    -0.00567
    0.085  -0.45813  1489.29  -0.24285    -0.00563
    0.09   -0.46732  1486.36  -0.24544    -0.00561
    0.095  -0.47721  1482.98  -0.24747    -0.0056
    0.1    -0.48724  1479.12  -0.24916    -0.0056
    0.11   -0.50632  1474.74  -0.25213    -0.00562
    0.12   -0.52438  1469.75  -0.25455    -0.00567
    0.13   -0.54214  1464.09  -0.25628    -0.00572
    0.133  -0.54752  1457.76  -0.25665    -0.00574
    0.14   -0.56032  1450.71  -0.25719    -0.00578
    0.15   -0.57962  1442.85  -0.25713    -0.00585
    0.16   -0.60052  1434.22  -0.25604    -0.00591
    0.17   -0.62252  1424.85  -0.25414    -0.00597
    0.18   -0.64486  1414.77  -0.25173    -0.00602
    0.19   -0.66681  1403.99  -0.24911    -0.00608
    0.2    -0.68762  1392.61  -0.24658    -0.00614
    0.22   -0.72431  1380.72  -0.24235    -0.00626
    0.24   -0.75646  1368.51  -0.23823    -0.00638
    0.25   -0.77177  1356.21  -0.23574    -0.00644
    0.26   -0.78697  1343.89  -0.2328     -0.0065
    0.28   -0.81613  1331.67  -0.22601    -0.0066
    0.29   -0.8295   1319.83  -0.2225     -0.00665
    0.3    -0.84165  1308.47  -0.21912    -0.0067
    0.32   -0.86175  1297.65  -0.21318    -0.0068
    0.34   -0.87726  1287.5   -0.20816    -0.00689
    0.35   -0.88375  1278.06  -0.20592    -0.00693
    0.36   -0.88965  1269.19  -0.20379    -0.00697
    0.38   -0.90038  1260.74  -0.19978    -0.00705
    0.4    -0.91092  1252.66  -0.19582    -0.00713
    0.42   -0.92241  1244.8   -0.19171    -0.00719
    0.44   -0.93459  1237.03  -0.18747    -0.00726
    0.45   -0.94075  1229.23  -0.18534    -0.00729
    0.46   -0.94686  1221.16  -0.18321    -0.00732
    0.48   -0.95863  1212.74  -0.17902    -0.00738
    0.5    -0.9693   1203.91  -0.175      -0.00744
    0.55   -0.98925  1194.59  -0.16601    -0.00758
    0.6    -1.0012   1184.93  -0.1583     -0.00773
    0.65   -1.0078   1175.19  -0.15144    -0.00787
    0.667  -1.0093   1165.69  -0.14923    -0.00792
    0.7    -1.0117   1156.46  -0.14503    -0.008
    0.75   -1.0154   1147.59  -0.13866    -0.00812
    0.8    -1.021    1139.21  -0.13201    -0.00822
    0.85   -1.0282   1131.34  -0.12517    -0.0083
    0.9    -1.036    1123.91  -0.11831    -0.00836
    0.95   -1.0436   1116.83  -0.1116     -0.00841
    1      -1.05     1109.95  -0.10521    -0.00844
    1.1    -1.0573   1103.07  -0.093837   -0.00847
    1.2    -1.0584   1096.04  -0.084144   -0.00842
    1.3    -1.0554   1088.67  -0.075819   -0.00829
    1.4    -1.0504   1080.77  -0.068543   -0.00806
    1.5    -1.0454   1072.39  -0.062      -0.00771
    1.6    -1.0421   1061.77  -0.055927   -0.00723
    1.7    -1.0404   1049.29  -0.050286   -0.00666
    1.8    -1.0397   1036.42  -0.045096   -0.00603
    1.9    -1.0395   1023.14  -0.040373   -0.0054
    2      -1.0392   1009.49  -0.036136   -0.00479
    2.2    -1.0368   995.52   -0.029105   -0.00378
    2.4    -1.0323   981.33   -0.02371    -0.00302
    2.5    -1.0294   966.94   -0.021509   -0.00272
    2.6    -1.0262   952.34   -0.019576   -0.00246
    2.8    -1.019    937.52   -0.016324   -0.00208
    3      -1.0112   922.43   -0.013577   -0.00183
    3.2    -1.0032   908.79   -0.01103    -0.00167
    3.4    -0.99512  896.15   -0.0086652  -0.00158
    3.5    -0.991    883.16   -0.0075682  -0.00155
    3.6    -0.98682  870.05   -0.0065374  -0.00154
    3.8    -0.97826  857.07   -0.0047016  -0.00152
    4      -0.96938  844.48   -0.0032123  -0.00152
    4.2    -0.96012  832.45   -0.0021033  -0.00152
    4.4    -0.95049  821.18   -0.0013244  -0.0015
    4.6    -0.9405   810.79   -0.00080422 -0.00148
    4.8    -0.93018  801.41   -0.00047145 -0.00146
    5      -0.91954  793.13   -0.0002548  -0.00144
    5.5    -0.89176  785.73   7.2383e-05  -0.0014
    6      -0.86286  779.91   0.0001877   -0.00138
    6.5    -0.83355  775.6    0.00015945  -0.00137
    7      -0.80457  772.68   5.592e-05   -0.00137
    7.5    -0.77665  771.01   -5.46e-05   -0.00137
    8      -0.75033  760.81   -0.00011724 -0.00137
    8.5    -0.72544  764.5    -0.00013084 -0.00137
    9      -0.70161  768.07   -0.00010766 -0.00137
    9.5    -0.6785   771.55   -5.9962e-05 -0.00136
    10     -0.65575  775      0           -0.00136
"""
_COEFFICIENTS = np.array([[float(v) for v in line.split()] for line in _TABLE.strip().splitlines()])
_PERIODS, _C, _VC, _F4, _F5 = _COEFFICIENTS.T
_LN_SPECTRAL_PERIODS = np.log(_PERIODS[1:])

#: Control periods (s) of the filter's shaping passes, and the short period that PGA stands beside.
CONTROL_PERIODS_S = np.geomspace(0.1, 5.0, 22)
SHORT_PERIOD_S = 0.05
#: Shaping passes.
PASSES = 8


def vs30_of(velocity) -> float:
    """Time-averaged shear velocity (m/s) of the top 30 m of a velocity table: 30 m / travel time."""
    thickness = np.asarray(velocity.thickness_km, dtype=np.float64)
    vs = np.asarray(velocity.vs_km_s, dtype=np.float64)
    remaining, time = 0.030, 0.0
    for k, (h, v) in enumerate(zip(thickness, vs, strict=False)):
        part = remaining if k == len(vs) - 1 else min(h, remaining)
        time += part / v
        remaining -= part
        if remaining <= 0:
            break
    return 0.030 / time * 1000.0


def site_term(vs30_m_s, pga_rock_g, periods_s, nonlinear: bool = True) -> np.ndarray:
    """F(Vs30, PGAr) of BSSA14 (ln units), shaped (n_station, n_period); period 0 is PGA.

    ``vs30_m_s`` and ``pga_rock_g`` are per station (or scalars); periods between 0.01 and 10 s
    interpolate F linearly in ln T between the tabulated ones, shorter ones take 0.01 s's, longer 10 s's.
    """
    vs30 = np.atleast_1d(np.asarray(vs30_m_s, dtype=np.float64))[:, None]
    pga_rock = np.broadcast_to(np.asarray(pga_rock_g, dtype=np.float64), vs30.shape[:1])[:, None]
    linear = _C * np.log(np.minimum(vs30, _VC) / VREF_M_S)
    f2 = _F4 * (np.exp(_F5 * (np.minimum(vs30, VREF_M_S) - 360.0)) - np.exp(_F5 * (VREF_M_S - 360.0)))
    table = linear + (f2 * np.log((pga_rock + _F3_G) / _F3_G) if nonlinear else 0.0)
    periods = np.atleast_1d(np.asarray(periods_s, dtype=np.float64))
    out = np.empty((vs30.shape[0], periods.size))
    pga = periods == 0
    out[:, pga] = table[:, :1]
    if np.any(~pga):
        ln_t = np.log(periods[~pga])
        for i in range(vs30.shape[0]):
            out[i, ~pga] = np.interp(ln_t, _LN_SPECTRAL_PERIODS, table[i, 1:])
    return out


def ln_amplification(vs30_m_s, reference_vs30_m_s: float, pga_rock_g, periods_s, nonlinear: bool = True) -> np.ndarray:
    """ln A(T) = F(Vs30, PGAr) - F(Vs30_ref, PGAr), (n_station, n_period); period 0 is PGA."""
    vs30 = np.atleast_1d(np.asarray(vs30_m_s, dtype=np.float64))
    reference = np.full(vs30.shape, float(reference_vs30_m_s))
    return site_term(vs30, pga_rock_g, periods_s, nonlinear) - site_term(reference, pga_rock_g, periods_s, nonlinear)


def rock_pga_g(pga_cm_s2, reference_vs30_m_s: float) -> np.ndarray:
    """PGAr (g): horizontal PGA (cm/s^2) on ground of Vs30_ref brought to 760 m/s by the linear term of PGA."""
    to_rock = -site_term(float(reference_vs30_m_s), 0.0, [0.0], nonlinear=False)[0, 0]
    return np.asarray(pga_cm_s2, dtype=np.float64) / G_CM_S2 * np.exp(to_rock)


@dataclass(frozen=True)
class SiteFactors:
    """What the site step did at each station it amplified (stations on the first axis).

    ``periods_s`` are the control periods with PGA (0) and the short period first;
    ``ln_target`` is the model's ln A there, ``ln_achieved`` the ln ratio amplified / reference
    of the horizontals' oscillator response (ground motion for period 0) that the shaping
    estimates for the filter applied (random-vibration theory, see the module notes);
    ``pga_rock_g`` is PGAr; ``frequency_hz`` and ``ln_fourier`` the Fourier factor applied
    (the same for the three components). Stations without a Vs30 have NaN everywhere.
    """

    vs30_m_s: np.ndarray
    reference_vs30_m_s: float
    nonlinear: bool
    periods_s: np.ndarray
    ln_target: np.ndarray
    ln_achieved: np.ndarray
    pga_rock_g: np.ndarray
    frequency_hz: np.ndarray
    ln_fourier: np.ndarray


def _node_basis(ln_f: np.ndarray) -> np.ndarray:
    """Hat functions in ln f of the nodes at 1/T_k (control periods) and of the high band at
    1/SHORT_PERIOD_S, (K + 1, n_freq): ln A_F = sum_j value_j basis_j, constant beyond both ends."""
    node_ln_f = np.concatenate([-np.log(CONTROL_PERIODS_S[::-1]), [-np.log(SHORT_PERIOD_S)]])
    basis = np.empty((node_ln_f.size, ln_f.size))
    for j in range(node_ln_f.size):
        unit = np.zeros(node_ln_f.size)
        unit[j] = 1.0
        basis[j] = np.interp(ln_f, node_ln_f, unit)
    # Rows in the order of the nodes' values: control periods ascending, then the high band.
    return np.concatenate([basis[:-1][::-1], basis[-1:]])


def _smooth_length(n: int) -> int:
    """The smallest even length at least ``n`` whose prime factors are 2, 3 and 5: a fast transform."""
    length = max(2, int(n) + (int(n) % 2))
    while True:
        rest = length
        for factor in (2, 3, 5):
            while rest % factor == 0:
                rest //= factor
        if rest == 1:
            return length
        length += 2


@functools.lru_cache(maxsize=8)
def _grid(n_fft: int, dt: float) -> tuple:
    """What depends only on the transform's length and the sample interval, computed once per run:
    (frequencies, their ln with 0 Hz taking the lowest band's, the nodes' hat functions on them,
    the bands' starts, the hat functions on the bands' centres, the oscillators' gains)."""
    frequency_hz = np.fft.rfftfreq(n_fft, dt)
    frequency = frequency_hz.copy()
    frequency[0] = frequency[1] if frequency.size > 1 else 1.0
    ln_f = np.log(frequency)
    starts, centres = _bands(ln_f)
    gain = _oscillator_gain(frequency_hz, np.concatenate([[0.0, SHORT_PERIOD_S], CONTROL_PERIODS_S]))
    arrays = (frequency_hz, ln_f, _node_basis(ln_f), starts, _node_basis(centres), gain)
    for array in arrays:
        array.setflags(write=False)
    return arrays


class _Padded:
    """The records' transforms on a zero-padded length, kept for filtering them again and again."""

    def __init__(self, records: np.ndarray, dt: float):
        self.n_time = records.shape[-1]
        self.n_fft = _smooth_length(2 * self.n_time)
        # In the records' single precision (NumPy 2 transforms float32 as such): the filter is smooth
        # and the result is stored in float32.
        self.spectrum = np.fft.rfft(np.asarray(records, dtype=np.float32), n=self.n_fft, axis=-1)
        self.frequency_hz, self.ln_f, self.basis, self.band_starts, self.band_basis, self.gain = _grid(
            self.n_fft, float(dt)
        )

    def filtered(self, ln_factor: np.ndarray, components=slice(None)) -> np.ndarray:
        """The records times exp(ln_factor) (stations on axis 0 of ln_factor), back in time."""
        spectrum = self.spectrum[components] * np.exp(ln_factor).astype(np.float32)[None]
        return np.fft.irfft(spectrum, n=self.n_fft, axis=-1)[..., : self.n_time]


def _oscillator_gain(frequency_hz: np.ndarray, periods: np.ndarray) -> np.ndarray:
    """|H|^2 of 5%-damped oscillators' pseudo-acceleration, (n_period, n_freq); row 0 (period 0) is 1: the ground."""
    gain = np.ones((periods.size, frequency_hz.size))
    for k, period in enumerate(periods):
        if period > 0:
            fn = 1.0 / period
            gain[k] = fn**4 / ((fn**2 - frequency_hz**2) ** 2 + (2.0 * DAMPING * fn * frequency_hz) ** 2)
    return gain


def _bands(ln_f: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Contiguous bands of the transform's frequencies, about 3% wide in ln f between the lowest
    and highest node (one band below and one above, where ln A_F is constant): (starts, ln f of each band's centre)."""
    low, high = -np.log(CONTROL_PERIODS_S[-1]), -np.log(SHORT_PERIOD_S)
    edges = np.linspace(low, high, int(np.ceil((high - low) / 0.03)) + 1)
    starts = np.unique(np.searchsorted(ln_f, np.concatenate([[ln_f[0]], edges, [high + 1e-9]])))
    starts = starts[starts < ln_f.size]
    stops = np.append(starts[1:], ln_f.size)
    centres = np.array([0.5 * (ln_f[a] + ln_f[b - 1]) for a, b in zip(starts, stops, strict=True)])
    return starts, centres


def _shape_filter(padded: _Padded, target: np.ndarray):
    """ln A_F shaped so the horizontals' PSA ratios follow ``target`` (see the module notes), and the
    estimated ln ratios it achieves; ``target`` holds ln A at PGA, SHORT_PERIOD_S and the control
    periods, (n, 2 + K).

    The ratios are those of root-mean-square oscillator response that the two horizontals' power
    spectra give (random-vibration theory: the record's duration and so its peak factors are the
    same before and after, and the ratios of peaks follow those of rms), summed over bands about
    3% wide in frequency where ln A_F is nearly constant. Each pass divides the misfit at T_k by
    the estimated share of the oscillator's response that the node at 1/T_k drives: at short
    periods the response is driven mostly by lower frequencies, and a plain fixed-point step
    would creep.
    """
    power = np.abs(padded.spectrum[0]) ** 2 + np.abs(padded.spectrum[1]) ** 2  # (n, n_freq)
    weights = np.add.reduceat(padded.gain[None] * power[:, None, :], padded.band_starts, axis=-1)  # (n, P, n_band)
    total = weights.sum(axis=-1)
    band_basis = padded.band_basis  # (K + 1, n_band)
    own = band_basis[:-1]  # the node of each control period

    def estimated(values):
        energy = weights * np.exp(2.0 * (values @ band_basis))[:, None, :]
        sums = energy.sum(axis=-1)
        with np.errstate(divide="ignore", invalid="ignore"):
            share = np.einsum("nkb,kb->nk", energy[:, 2:], own) / sums[:, 2:]
            return 0.5 * np.log(sums / total), np.clip(share, 0.25, 1.0)

    values = np.concatenate([target[:, 2:], 0.5 * (target[:, :1] + target[:, 1:2])], axis=1)
    goal_high = values[:, -1].copy()
    for _ in range(PASSES):
        achieved, share = estimated(values)
        # A record without motion at a period (zeros: the waves arrive after its end) has no ratio
        # there, and nothing to correct.
        misfit = np.where(np.isfinite(achieved), target - achieved, 0.0)
        values[:, :-1] += misfit[:, 2:] / np.where(np.isfinite(share), share, 1.0)
        # The high band weighs little in PGA and short-period response: its steps are bounded, so it
        # cannot run away where the record has next to nothing to amplify there.
        step = 0.5 * (misfit[:, 0] + misfit[:, 1])
        values[:, -1] = np.clip(values[:, -1] + 2.0 * step, goal_high - 1.0, goal_high + 1.0)
    return values @ padded.basis, estimated(values)[0]


def _amplify(
    records: np.ndarray, dt: float, vs30: np.ndarray, reference_vs30_m_s: float, nonlinear: bool, pga_rotd50, z1=None
):
    """The amplified records of stations that all have a Vs30, and their SiteFactors; ``z1``
    (km, NaN for unknown) adds BSSA14's basin term (:mod:`tarvex.field.basin`)."""
    periods = np.concatenate([[0.0, SHORT_PERIOD_S], CONTROL_PERIODS_S])
    pga_rock = rock_pga_g(pga_rotd50, reference_vs30_m_s)
    target = ln_amplification(vs30, reference_vs30_m_s, pga_rock, periods, nonlinear)
    if z1 is not None and np.isfinite(z1).any():
        target = target + basin_term(vs30, z1, periods)
    padded = _Padded(records, dt)
    ln_factor, achieved = _shape_filter(padded, target)
    amplified = padded.filtered(ln_factor)
    factors = SiteFactors(
        vs30,
        float(reference_vs30_m_s),
        bool(nonlinear),
        periods,
        target,
        achieved,
        pga_rock,
        padded.frequency_hz,
        ln_factor,
    )
    return amplified, factors


def _check(vs30: np.ndarray, reference_vs30_m_s: float, names) -> None:
    for i, value in enumerate(vs30):
        problem = vs30_problem(value)
        if problem:
            raise ValueError(f"station {names[i]}: {problem}")
    rules.VS30.check(reference_vs30_m_s, "reference_vs30_m_s")
    message = vs30_range_note(vs30, names)
    if message:
        warnings.warn(message, stacklevel=3)


def site_amplification(
    acc,
    dt: float,
    vs30_m_s,
    *,
    reference_vs30_m_s: float,
    nonlinear: bool = True,
    station_names=None,
    z1_0_km=None,
) -> tuple[np.ndarray, SiteFactors]:
    """Records of (3, n_station, n_time) components 090/000/vertical on ground of Vs30
    ``reference_vs30_m_s``, moved to each station's own ``vs30_m_s`` by the BSSA14 site term.

    ``vs30_m_s`` holds one value per station (or one for all); NaN leaves a station's records as
    they are; ``z1_0_km`` (km, one per station or one for all, NaN for unknown) adds BSSA14's
    basin term at 0.65 s and longer (:mod:`tarvex.field.basin`). Returns the amplified records (the dtype of ``acc``) and the :class:`SiteFactors`
    used. Raises ValueError naming the station (``station_names``, else its index) for a Vs30
    that is not finite and positive; warns for one outside 150-1500 m/s. The method, its range
    and its limits are in the documentation of :mod:`tarvex.field.site`.

    Parameters
    ----------
    acc : array_like
        (3, n_station, n_time) records in cm/s², components 090/000/vertical.
    dt : float
        Sample interval in s.
    vs30_m_s : array_like
        Each station's Vs30 in m/s (NaN: none), or one for all.
    reference_vs30_m_s : float
        Vs30 in m/s of the ground the records were simulated on.
    nonlinear : bool, optional
        Apply the nonlinear part of the site term.
    station_names : sequence of str, optional
        Names for the messages.

    Returns
    -------
    tuple of (numpy.ndarray, SiteFactors)
        The records on each station's own ground, and the factors used.

    Raises
    ------
    ValueError
        A Vs30 outside the physical range, naming the station.

    Examples
    --------
    >>> import numpy as np, tarvex
    >>> acc = np.zeros((3, 1, 400), np.float32)
    >>> moved, factors = tarvex.site_amplification(acc, 0.01, [400.0], reference_vs30_m_s=760.0)
    >>> moved.shape, moved.dtype
    ((3, 1, 400), dtype('float32'))
    """
    acc = np.asarray(acc)
    if acc.ndim != 3 or acc.shape[0] != 3:
        raise ValueError(f"acc must be shaped (3, n_station, n_time), components 090/000/vertical; got {acc.shape}")
    dt = float(dt)
    if not (np.isfinite(dt) and dt > 0):
        raise ValueError(f"dt must be positive and finite; got {dt!r}")
    n = acc.shape[1]
    vs30 = np.broadcast_to(np.asarray(vs30_m_s, dtype=np.float64), (n,)).copy()
    names = list(station_names) if station_names is not None else [str(i) for i in range(n)]
    _check(vs30, float(reference_vs30_m_s), names)
    z1 = None if z1_0_km is None else np.broadcast_to(np.asarray(z1_0_km, dtype=np.float64), (n,)).copy()
    step = SiteStep(float(reference_vs30_m_s), bool(nonlinear), vs30, rock_measures=False, z1_0_km=z1)
    out, _, factors = step.apply(acc, dt, 0, n)
    return out, factors


@dataclass(frozen=True)
class SiteStep:
    """The site step of a run: the reference Vs30, whether nonlinear, and every station's Vs30
    (NaN: none); :meth:`apply` amplifies the stations ``start:stop`` of a chunk where it was simulated."""

    reference_vs30_m_s: float
    nonlinear: bool
    vs30_m_s: np.ndarray
    rock_measures: bool = True  #: also measure the reference-rock RotD50 PGA and PSA
    #: every station's Z1.0 (km, NaN: unknown), for the basin term; None when no station has one
    z1_0_km: np.ndarray | None = None

    def apply(self, traces: np.ndarray, dt: float, start: int, stop: int, realisation: int = 0):
        """(traces with the chunk's stations that have a Vs30 amplified, reference-rock measures or None,
        SiteFactors); the same in every noise ``realisation``. Stations without a Vs30 keep their traces bit for bit. The reference-rock
        measures are ``rock_pga_rotd50`` (n,) and ``rock_rotd50`` (n, n_standard_period), cm/s^2,
        NaN at stations without a Vs30 (None when ``rock_measures`` is false)."""
        rock_measures = self.rock_measures
        vs30 = np.asarray(self.vs30_m_s[start:stop], dtype=np.float64)
        n = vs30.size
        has = np.flatnonzero(np.isfinite(vs30))
        periods = np.concatenate([[0.0, SHORT_PERIOD_S], CONTROL_PERIODS_S])
        nan = lambda *shape: np.full(shape, np.nan)  # noqa: E731
        factors = SiteFactors(
            vs30,
            self.reference_vs30_m_s,
            self.nonlinear,
            periods,
            nan(n, periods.size),
            nan(n, periods.size),
            nan(n),
            np.zeros(0),
            np.zeros((n, 0)),
        )
        rock = {"rock_pga_rotd50": nan(n), "rock_rotd50": nan(n, len(STANDARD_PERIODS_S))} if rock_measures else None
        if not has.size:
            return traces, rock, factors
        out = np.array(traces, copy=True)
        ln_fourier = None
        # Station by station: batched transforms and products may round differently with the batch's
        # size, and a station's traces must not depend on the stations it was simulated with.
        for i in has:
            record = np.asarray(traces[:, i : i + 1])
            measured = intensity_measures(record, dt, STANDARD_PERIODS_S if rock_measures else [])
            z1 = None if self.z1_0_km is None else np.asarray(self.z1_0_km[start:stop][i : i + 1], dtype=np.float64)
            amplified, done = _amplify(
                record, dt, vs30[i : i + 1], self.reference_vs30_m_s, self.nonlinear, measured.pga_rotd50, z1
            )
            out[:, i] = amplified[:, 0].astype(out.dtype)
            if rock is not None:
                rock["rock_pga_rotd50"][i] = measured.pga_rotd50[0]
                rock["rock_rotd50"][i] = measured.rotd50[0]
            factors.ln_target[i] = done.ln_target[0]
            factors.ln_achieved[i] = done.ln_achieved[0]
            factors.pga_rock_g[i] = done.pga_rock_g[0]
            if ln_fourier is None:
                ln_fourier = np.full((n, done.frequency_hz.size), np.nan)
                frequency_hz = done.frequency_hz
            ln_fourier[i] = done.ln_fourier[0]
        factors = SiteFactors(**{**factors.__dict__, "frequency_hz": frequency_hz, "ln_fourier": ln_fourier})
        return out, rock, factors


def reference_vs30_of(scenario) -> float:
    """Vs30 (m/s) of a scenario's simulated ground: ``[site] reference_vs30_m_s``, else the crust's top 30 m."""
    given = getattr(scenario, "reference_vs30_m_s", None)
    return float(given) if given is not None else vs30_of(scenario.velocity)


def amplifies(scenario, stations) -> bool:
    """Whether a run of ``stations`` moves any of them to its own ground."""
    own = np.isfinite(np.asarray(stations.vs30_m_s, dtype=np.float64)).any()
    return bool(own) and getattr(scenario, "site_amplification", None) != "none"


def site_step_of(scenario, stations=None, rock_measures: bool = True, warn: bool = True) -> SiteStep | None:
    """The site step of a run of ``stations`` (default the scenario's), or None when it has none to do:
    no station with a Vs30, or ``[site] amplification = "none"``. With ``warn``, warns once for
    Vs30 outside the model's range (the command line says it among the scenario's warnings)."""
    stations = scenario.stations if stations is None else stations
    if not amplifies(scenario, stations):
        return None
    vs30 = np.asarray(stations.vs30_m_s, dtype=np.float64)
    message = vs30_range_note(vs30, stations.name) if warn else None
    if message:
        warnings.warn(message, stacklevel=2)
    z1 = np.asarray(getattr(stations, "z1_0_km", np.full(vs30.shape, np.nan)), dtype=np.float64)
    return SiteStep(reference_vs30_of(scenario), True, vs30, rock_measures, z1 if np.isfinite(z1).any() else None)
