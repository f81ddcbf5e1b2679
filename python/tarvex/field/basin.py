"""The basin term of BSSA14's site model: deeper or shallower sediments than a Vs30's average.

Boore, Stewart, Seyhan and Atkinson (2014, *Earthquake Spectra* 30(3), 1057-1085, eqs. 9-11)
correct a site's motion at long periods for its depth to a shear velocity of 1 km/s, Z1.0,
against the average depth of sites of its Vs30 in California,

    ln(mu_z1 / km) = -7.15 / 4 ln((Vs30^4 + 570.94^4) / (1360^4 + 570.94^4)) - ln(1000)
    dz1 = Z1.0 - mu_z1                                                            (km)
    F_dz1(T) = 0                           for T < 0.65 s
             = min(f6 dz1, f7)             for T >= 0.65 s

with f6 (1/km) and f7 per period from the published table (revised 2014-07-15), embedded below
from 0.65 to 10 s; between tabulated periods F_dz1 is interpolated linearly in ln T, beyond 10 s
it keeps the 10 s value. A site at the average depth of its Vs30 (dz1 = 0), or of unknown depth,
gets no term.

The site step (:mod:`tarvex.field.site`) adds F_dz1 of a station with a Z1.0 to its target
amplification: the simulated ground is taken at the average depth of its own Vs30, so the whole
term is the station's.
"""

from __future__ import annotations

import numpy as np

from ..inputs.site_data import z1_0_from_vs30

__all__ = ["BASIN_MIN_PERIOD_S", "basin_term"]

#: Shortest period (s) of the basin term.
BASIN_MIN_PERIOD_S = 0.65

# period (s), f6 (1/km), f7
_TABLE = np.array(
    [
        [0.65, 0.0058286, 0.003762],
        [0.667, 0.026446, 0.0171],
        [0.7, 0.055495, 0.035728],
        [0.75, 0.092259, 0.059024],
        [0.8, 0.1404, 0.088481],
        [0.85, 0.19495, 0.12029],
        [0.9, 0.25203, 0.15159],
        [0.95, 0.3094, 0.18077],
        [1.0, 0.36695, 0.20789],
        [1.1, 0.42452, 0.2331],
        [1.2, 0.48116, 0.25606],
        [1.3, 0.53597, 0.27648],
        [1.4, 0.58832, 0.29424],
        [1.5, 0.63789, 0.30944],
        [1.6, 0.68889, 0.32449],
        [1.7, 0.73578, 0.3372],
        [1.8, 0.77992, 0.34963],
        [1.9, 0.82427, 0.36413],
        [2.0, 0.87138, 0.38245],
        [2.2, 0.92033, 0.40402],
        [2.4, 0.96931, 0.42742],
        [2.5, 1.0167, 0.45142],
        [2.6, 1.0601, 0.47422],
        [2.8, 1.099, 0.49536],
        [3.0, 1.1348, 0.51585],
        [3.2, 1.1638, 0.53411],
        [3.4, 1.1882, 0.55145],
        [3.5, 1.2114, 0.56981],
        [3.6, 1.2336, 0.58932],
        [3.8, 1.2534, 0.60918],
        [4.0, 1.2711, 0.62939],
        [4.2, 1.287, 0.65157],
        [4.4, 1.3004, 0.67421],
        [4.6, 1.3125, 0.69698],
        [4.8, 1.3225, 0.71888],
        [5.0, 1.3289, 0.73806],
        [5.5, 1.345, 0.7779],
        [6.0, 1.3496, 0.80278],
        [6.5, 1.3489, 0.8148],
        [7.0, 1.3422, 0.81615],
        [7.5, 1.3288, 0.809],
        [8.0, 1.3084, 0.79538],
        [8.5, 1.2822, 0.77671],
        [9.0, 1.2515, 0.75425],
        [9.5, 1.2179, 0.72925],
        [10.0, 1.1829, 0.703],
    ]
)


def basin_term(vs30_m_s, z1_0_km, periods_s) -> np.ndarray:
    """F_dz1 (natural log), (n_station, n_period), of stations of Vs30 ``vs30_m_s`` (m/s) and depth
    ``z1_0_km`` (km; NaN: unknown, no term) at ``periods_s`` (0 or below 0.65 s: no term)."""
    vs30 = np.atleast_1d(np.asarray(vs30_m_s, dtype=np.float64))
    z1 = np.broadcast_to(np.asarray(z1_0_km, dtype=np.float64), vs30.shape)
    periods = np.atleast_1d(np.asarray(periods_s, dtype=np.float64))
    out = np.zeros((vs30.size, periods.size))
    long = periods >= BASIN_MIN_PERIOD_S
    if not long.any():
        return out
    ln_t = np.log(periods[long])
    ln_table = np.log(_TABLE[:, 0])
    f6 = np.interp(ln_t, ln_table, _TABLE[:, 1])
    f7 = np.interp(ln_t, ln_table, _TABLE[:, 2])
    delta = np.where(np.isfinite(z1), z1 - z1_0_from_vs30(vs30), 0.0)
    out[:, long] = np.minimum(f6[None, :] * delta[:, None], f7[None, :])
    return out
