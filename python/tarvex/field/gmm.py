"""Simulated motions against ground-motion models (through the ``pygmm`` package).

For every station, period and model: the model's median and logarithmic standard deviation for
the scenario's event and the station's own distances and site, and the residual

    ln(simulated / model median)

of the simulated horizontal motion: RotD50, the median over rotation angles of the peak
response of the two horizontals combined (as the models predict it), taken from the run's
intensity measures or computed from its traces; only a file with neither falls back to the
geometric mean of the two horizontals, a few percent below RotD50, and says so. Period 0 stands
for PGA. Durations: D5-95 of the horizontals (the geometric mean of the two components'
significant durations) against Afshari and Stewart (2016).

What each model is given (the names are pygmm's):

- the event: ``mag`` (Mw), ``mechanism`` (SS, RS or NS from the rake), ``dip``, ``width`` (down-dip
  width), ``depth_tor`` (top of rupture), ``depth_hyp`` (hypocentre depth), all of the segment
  carrying the most moment, the top of rupture being the shallowest segment's;
- the station: ``dist_rup``, ``dist_jb``, ``dist_x`` (Rx) and ``dist_y0`` (Ry0) from
  :mod:`tarvex.core.geometry` (generalised coordinates for ruptures of several segments), and
  ``on_hanging_wall``, true where Rx >= 0 on a dipping fault (dip < 90 degrees): CY14 and ASK14
  add their hanging-wall terms only when it is set;
- the site: ``v_s30``, the station's own Vs30 where the run has one, else the chosen Vs30 (see
  :mod:`tarvex.products.comparison`); ``depth_1_0`` (Z1.0, km) only when the user gives it:
  without it each model takes the Z1.0 of its own Vs30 relation (CY14, ASK14 and BSSA14 then
  have no basin term, CB14 takes Z2.5 from its own Vs30 relation), which is what the model's
  average site of that Vs30 means; ``region`` as the user names it, where the model has terms
  for it (else the model's base form, said in a note);
- ``vs_source`` is left at pygmm's "measured": the simulated site's Vs30 is known exactly.

Validity. The NGA-West2 models are used over any input, extrapolating where an input lies
outside their recommended range, and each such input is listed once in the notes. The others
are used only where they are defined, and a note says how:

- AB06 (Atkinson and Boore 2006, eastern North America): Rrup; its hard-rock table for
  Vs30 >= 2000 m/s, its B/C table (760 m/s) with the site factors of Boore and Atkinson for
  Vs30 180-1300 m/s, nothing in between; periods 0.025-5 s; with the stress adjustment of
  Atkinson and Boore (2011) pygmm applies; sigma 0.30 in log10 units;
- PZT11 (Pezeshk, Zandieh and Tavakoli 2011, eastern North America): Rrup; hard rock only
  (2000 m/s, no site term), so Vs30 >= 2000 m/s; periods 0.01-10 s; its sigma in log10 units;
- ASB14 (Akkar, Sandikkaya and Bommer 2014, Europe and the Middle East): its Rjb form; Vs30
  150-1200 m/s; periods 0.01-4 s;
- AS16 (durations): Rrup, Vs30, mechanism; active crust (NGA-West2 records), said in a note
  when the models compared are eastern ones.

pygmm's AB06 and PZT11 give the papers' standard deviations, which are in log10 units, as if
they were natural logarithms; here they are multiplied by ln 10.

Outside a model's periods or Vs30 its median is NaN (no residual), never a number for another
case. Outputs, beside the run's other files: ``residuals.csv`` (one row per station, period and
model, and per station for the duration) and ``psa_vs_distance.png`` redrawn with the models'
medians and +-1 sigma.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field

import numpy as np

from ..core.measures import G_CM_S2
from ..inputs.comparison import DEFAULT_MODELS, DEFAULT_REGION, DURATION_MODEL, EASTERN_NORTH_AMERICA, MODELS
from ..inputs.comparison import model_names as _model_names

__all__ = [
    "MODELS",
    "DEFAULT_MODELS",
    "DISTANCE_BINS_KM",
    "Comparison",
    "DurationComparison",
    "model_predictions",
    "duration_predictions",
    "footwall_profile",
    "compare",
    "event_terms",
    "site_warning",
    "residual_summary",
]

#: Edges (km, on Rrup) of the distance bins of the residual summary.
DISTANCE_BINS_KM = (0.0, 10.0, 30.0, 60.0, 100.0, 200.0, math.inf)
_MECHANISM = {"strike-slip": "SS", "normal": "NS", "reverse": "RS"}
#: Hard rock: where the eastern models' hard-rock forms hold.
HARD_ROCK_VS30 = 2000.0
#: Vs30 (m/s) where each model other than the NGA-West2 ones is used: a list of (low, high).
_VS30_USE = {
    "AB06": ((180.0, 1300.0), (HARD_ROCK_VS30, math.inf)),
    "PZT11": ((HARD_ROCK_VS30, math.inf),),
    "C03": ((HARD_ROCK_VS30, math.inf),),
    "TP05": ((HARD_ROCK_VS30, math.inf),),
    "ASB14": ((150.0, 1200.0),),
}
_USE_NOTES = {
    "AB06": "AB06 (eastern North America): Rrup; hard-rock table at Vs30 >= 2000 m/s, B/C table with the site "
    "factors of Boore and Atkinson at 180-1300 m/s; stress adjustment of Atkinson and Boore (2011); sigma 0.30 "
    "log10 units (0.69 in ln)",
    "PZT11": "PZT11 (eastern North America): Rrup; hard rock (2000 m/s), no site term, so only at Vs30 >= 2000 m/s; "
    "sigma from its log10 values",
    "ASB14": "ASB14 (Europe and the Middle East): its Rjb form; Vs30 150-1200 m/s",
    "C03": "C03 (Campbell 2003, eastern North America): Rrup; hard rock, no site term, so only at Vs30 >= 2000 m/s",
    "TP05": "TP05 (Tavakoli and Pezeshk 2005, eastern North America): Rrup; hard rock, no site term, so only at "
    "Vs30 >= 2000 m/s",
}
#: Models whose pygmm standard deviation is the paper's log10 value.
_LOG10_SIGMA = ("AB06", "PZT11")
#: Regions a model lists but pygmm does not apply (its test for the region never matches).
_REGION_GAPS = {("CB14", "china"): "pygmm applies none of its China terms; its global form is used"}


def _pygmm():
    try:
        import pygmm
    except ImportError as exc:
        raise ImportError(
            f"the ground-motion-model comparison needs the pygmm package ({exc}); install it with "
            "pip install 'tarvex[gmm]' or pip install pygmm"
        ) from None
    return pygmm


@dataclass
class DurationComparison:
    """Simulated D5-95 (s) of the horizontals against a duration model, per station."""

    model: str
    simulated_s: np.ndarray  # (n_station,)
    median_s: np.ndarray  # (n_station,)
    ln_std: np.ndarray  # (n_station,)

    @property
    def ln_residual(self) -> np.ndarray:
        with np.errstate(divide="ignore", invalid="ignore"):
            sim = np.where(self.simulated_s > 0, self.simulated_s, np.nan)
            return np.log(sim / self.median_s)


@dataclass
class Comparison:
    """Model medians, sigmas and residuals for every station, period (0 = PGA) and model."""

    station: np.ndarray  # (n_station,) names
    distances: dict  # Rrup, Rjb, Rx, Ry0 (n_station,) km
    periods_s: np.ndarray  # (n_period,), 0 for PGA
    models: tuple
    simulated_g: np.ndarray  # (n_station, n_period)
    median_g: np.ndarray  # (n_model, n_station, n_period)
    ln_std: np.ndarray  # (n_model, n_station, n_period)
    measure: str  # "RotD50" or "geometric mean"
    vs30_m_s: np.ndarray  # (n_station,) the Vs30 each station was compared at
    notes: list = field(default_factory=list)
    warnings: list = field(default_factory=list)
    tau: np.ndarray | None = None  # (n_model, n_station, n_period), NaN where a model gives no split
    phi: np.ndarray | None = None
    region: str = DEFAULT_REGION
    z1_0_km: float | None = None
    duration: DurationComparison | None = None

    @property
    def ln_residual(self) -> np.ndarray:
        """ln(simulated / model median), (n_model, n_station, n_period); NaN where nothing was simulated."""
        with np.errstate(divide="ignore", invalid="ignore"):
            sim = np.where(self.simulated_g > 0, self.simulated_g, np.nan)
            return np.log(sim[None] / self.median_g)

    @property
    def profile_vs30_m_s(self) -> float:
        """One Vs30 for curves drawn against distance: the stations' median."""
        finite = self.vs30_m_s[np.isfinite(self.vs30_m_s)]
        return float(np.median(finite)) if finite.size else float("nan")

    def vs30_text(self) -> str:
        finite = self.vs30_m_s[np.isfinite(self.vs30_m_s)]
        if not finite.size:
            return "Vs30 -"
        low, high = float(finite.min()), float(finite.max())
        return f"Vs30 {low:g} m/s" if low == high else f"Vs30 {low:g}-{high:g} m/s (per station)"


def _region_of(cls, region: str) -> tuple[str | None, str | None]:
    """(region passed to the model, note): a region the model has no terms for falls back to its base form."""
    param = next((p for p in cls.PARAMS if p.name == "region"), None)
    if param is None:
        return None, None
    if region in param.options:
        return region, None
    return param.default, f"has no '{region}' terms; its {param.default} form is used"


def _event_inputs(event) -> dict:
    return {
        "mag": float(event["magnitude_mw"]),
        "mechanism": _MECHANISM[event["rake_class"]],
        "dip": float(event["dip_deg"]),
        "width": float(event["width_km"]),
        "depth_tor": float(event["top_of_rupture_km"]),
        "depth_hyp": float(event["hypocentre_depth_km"]),
    }


def _vs30_use(name: str, vs30: float) -> bool:
    spans = _VS30_USE.get(name)
    return spans is None or any(low <= vs30 <= high for low, high in spans)


def _range_notes(cls, model_name: str, scenario, notes: list, seen: set) -> None:
    for param in cls.PARAMS:
        low, high = getattr(param, "min", None), getattr(param, "max", None)
        value = scenario.get(param.name)
        if value is None or isinstance(value, bool) or not isinstance(value, (int, float)):
            continue
        below = low is not None and value < low
        if below or (high is not None and value > high):
            key = (model_name, param.name, below)
            if key in seen:
                continue
            seen.add(key)
            side = f"below its minimum {low:g}" if below else f"above its maximum {high:g}"
            notes.append(f"{model_name}: {param.name} {value:g} is {side} (the model extrapolates)")


def _on_periods(model, values, periods: np.ndarray) -> np.ndarray:
    """A per-coefficient array of a pygmm model at the requested periods (0 = PGA), interpolated
    in log period as pygmm interpolates its medians and sigmas; NaN outside the model's periods."""
    values = np.asarray(values, dtype=np.float64)
    out = np.full(periods.size, np.nan)
    pga = periods <= 0
    if np.any(pga) and model.INDEX_PGA is not None:
        out[pga] = values[model.INDEX_PGA]
    if np.any(~pga):
        x = np.log(np.asarray(model.periods, dtype=np.float64))
        y = values[model.INDICES_PSA]
        order = np.argsort(x)
        out[~pga] = np.interp(np.log(periods[~pga]), x[order], y[order], left=np.nan, right=np.nan)
    return out


def _station_value(values, i: int) -> float:
    values = np.asarray(values, dtype=np.float64)
    return float(values if values.ndim == 0 else values[i])


def _depth(values, i: int) -> float | None:
    """A station's basin depth (km) from one value or one per station; None (the model's own
    relation to Vs30) where it is not given (None or NaN)."""
    if values is None:
        return None
    value = _station_value(values, i)
    return value if math.isfinite(value) else None


def _given(values) -> bool:
    return values is not None and bool(np.isfinite(np.asarray(values, dtype=np.float64)).any())


@dataclass
class _Predictions:
    median: np.ndarray
    ln_std: np.ndarray
    tau: np.ndarray
    phi: np.ndarray


def _predict(event, distances: dict, vs30, models, periods_s, notes, region, z1_0_km, z2_5_km=None) -> _Predictions:
    pygmm = _pygmm()
    periods = np.asarray(periods_s, dtype=np.float64)
    rrup = np.asarray(distances["rupture_distance_km"], dtype=np.float64)
    n = rrup.size
    shape = (len(models), n, periods.size)
    out = _Predictions(*(np.full(shape, np.nan) for _ in range(4)))
    base = _event_inputs(event)
    seen: set = set()
    for m, name in enumerate(models):
        cls = getattr(pygmm, MODELS[name])
        region_used, region_note = _region_of(cls, region)
        region_note = region_note or _REGION_GAPS.get((name, region))
        if region_note and notes is not None:
            notes.append(f"{name}: {region_note}")
        if name == "CB14" and _given(z1_0_km) and not _given(z2_5_km) and notes is not None:
            notes.append("CB14: takes the depth to 2.5 km/s, from its own Vs30 relation; the Z1.0 given is not used")
        unused = []
        done: list[int] = []  # stations with spectral values to interpolate, and their pygmm values
        ln_resp: list[np.ndarray] = []
        ln_std: list[np.ndarray] = []
        scale = math.log(10.0) if name in _LOG10_SIGMA else 1.0
        pga, spectral = periods <= 0, periods > 0
        for i in range(n):
            rx = _station_value(distances["rx_km"], i)
            site_vs30 = _station_value(vs30, i)
            if not _vs30_use(name, site_vs30):
                unused.append(site_vs30)
                continue
            inputs = dict(
                base,
                dist_rup=float(rrup[i]),
                dist_jb=_station_value(distances["joyner_boore_distance_km"], i),
                dist_x=rx,
                dist_y0=_station_value(distances["ry0_km"], i),
                on_hanging_wall=bool(rx >= 0.0 and base["dip"] < 90.0),
                v_s30=site_vs30,
                depth_1_0=_depth(z1_0_km, i),
            )
            if (depth_2_5 := _depth(z2_5_km, i)) is not None:
                inputs["depth_2_5"] = depth_2_5
            if region_used is not None:
                inputs["region"] = region_used
            if name == "AB06" and site_vs30 >= HARD_ROCK_VS30:
                inputs["v_s30"] = 0.0  # pygmm takes its hard-rock table for a Vs30 that is not given (0)
            scenario = pygmm.Scenario(**inputs)
            if notes is not None:
                _range_notes(cls, name, scenario, notes, seen)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # the range notes above say it once per run
                model = cls(scenario)
            try:
                out.median[m, i, pga] = model.pga
                out.ln_std[m, i, pga] = model.ln_std_pga * scale
            except NotImplementedError:  # pygmm's Campbell (2003) has no PGA: the model says nothing there
                out.median[m, i, pga] = np.nan
                out.ln_std[m, i, pga] = np.nan
            if np.any(spectral):
                done.append(i)
                ln_resp.append(np.asarray(model._ln_resp)[model.INDICES_PSA])
                ln_std.append(np.asarray(model._ln_std)[model.INDICES_PSA])
            for attr, target in (("_tau", out.tau), ("_phi", out.phi)):
                split = getattr(model, attr, None)
                if split is not None and np.shape(split) == np.shape(model._ln_std):
                    target[m, i] = _on_periods(model, split, periods)
        if done:
            # pygmm's own interpolation (linear in ln period, NaN outside its periods), for every
            # station at once: the same arithmetic on each column as one call a station.
            ln_periods = np.log(np.asarray(cls.PERIODS)[cls.INDICES_PSA])
            at = np.log(periods[spectral])
            for values, target, factor in ((ln_resp, out.median, None), (ln_std, out.ln_std, scale)):
                found = _interp1d()(
                    ln_periods, np.column_stack(values), axis=0, copy=False, bounds_error=False, fill_value=np.nan
                )(at).T
                target[m][np.ix_(done, np.flatnonzero(spectral))] = np.exp(found) if factor is None else found * factor
        if notes is not None:
            _use_notes(name, cls, periods, unused, n, notes)
    return out


def _interp1d():
    from scipy.interpolate import interp1d  # pygmm's own interpolator, loaded with it

    return interp1d


def _use_notes(name: str, cls, periods: np.ndarray, unused: list, n: int, notes: list) -> None:
    """What a model other than the NGA-West2 ones was used for, and where not."""
    if name in _USE_NOTES:
        notes.append(_USE_NOTES[name])
    model_periods = cls.PERIODS[cls.INDICES_PSA]
    low, high = float(np.min(model_periods)), float(np.max(model_periods))
    outside = [p for p in periods if p > 0 and not low <= p <= high]
    if outside:
        notes.append(
            f"{name}: no prediction at {', '.join(f'{p:g}' for p in outside)} s (its periods span {low:g}-{high:g} s)"
        )
    if unused:
        span = f"{min(unused):g}" if min(unused) == max(unused) else f"{min(unused):g}-{max(unused):g}"
        notes.append(f"{name}: not used at {len(unused)} of {n} stations, whose Vs30 ({span} m/s) it does not cover")


def model_predictions(
    event,
    distances: dict,
    vs30,
    models,
    periods_s,
    notes: list | None = None,
    *,
    region: str = DEFAULT_REGION,
    z1_0_km: float | None = None,
):
    """Medians (g) and ln standard deviations of each model, (n_model, n_station, n_period).

    ``event`` is a mapping with the fields of :class:`tarvex.field.event.Event`; ``distances`` holds
    arrays of ``rupture_distance_km``, ``joyner_boore_distance_km``, ``rx_km`` and ``ry0_km``;
    ``vs30`` (m/s) is one value or one per station; period 0 stands for PGA; NaN where a model
    does not apply (see the module text).
    """
    found = _predict(event, distances, vs30, _model_names(models), periods_s, notes, region, z1_0_km)
    return found.median, found.ln_std


def duration_predictions(event, rupture_distance_km, vs30, z1_0_km=None, notes: list | None = None):
    """Median D5-95 (s) and its ln standard deviation of Afshari and Stewart (2016) per station."""
    pygmm = _pygmm()
    name, class_name = DURATION_MODEL
    cls = getattr(pygmm, class_name)
    rrup = np.asarray(rupture_distance_km, dtype=np.float64)
    median = np.full(rrup.size, np.nan)
    ln_std = np.full(rrup.size, np.nan)
    base = _event_inputs(event)
    seen: set = set()
    for i in range(rrup.size):
        scenario = pygmm.Scenario(
            mag=base["mag"],
            mechanism=base["mechanism"],
            dist_rup=float(rrup[i]),
            v_s30=_station_value(vs30, i),
            depth_1_0=_depth(z1_0_km, i),
        )
        if notes is not None:
            _range_notes(cls, name, scenario, notes, seen)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = cls(scenario)
        median[i] = float(model.duration["D_5t95"])
        ln_std[i] = float(model.std_err["D_5t95"])
    return median, ln_std


def footwall_profile(event, rupture_distance_km) -> dict:
    """Distances of sites on a line from the middle of the fault at a right angle to strike, on the footwall side.

    There the nearest point of the rupture is its top edge: Rjb = -Rx = sqrt(Rrup^2 - Ztor^2), Ry0 = 0.
    """
    ztor = float(event["top_of_rupture_km"])
    rrup = np.maximum(np.asarray(rupture_distance_km, dtype=np.float64), ztor)
    rjb = np.sqrt(rrup**2 - ztor**2)
    return {"rupture_distance_km": rrup, "joyner_boore_distance_km": rjb, "rx_km": -rjb, "ry0_km": np.zeros_like(rjb)}


def compare(
    event,
    names,
    distances: dict,
    pga_cm_s2,
    psa_cm_s2,
    periods_s,
    measure: str,
    vs30_m_s,
    models=DEFAULT_MODELS,
    *,
    region: str = DEFAULT_REGION,
    z1_0_km: float | None = None,
    d5_95_s=None,
    notes=(),
    station_z1_0_km=None,
    station_z2_5_km=None,
) -> Comparison:
    """The comparison of simulated horizontal PGA and PSA (cm/s^2) at the given periods with the models.

    ``vs30_m_s`` is one value or one per station; ``d5_95_s`` (per station, s), when given, is
    compared with the duration model; ``notes`` are said first. ``station_z1_0_km`` and
    ``station_z2_5_km`` (km, one per station, NaN where not known) are each station's own basin
    depths: Z1.0 goes to the models that take it (BSSA14, CY14, ASK14, the duration model) in
    place of ``z1_0_km``, Z2.5 to CB14; where neither is given a model takes its own Vs30 relation.
    """
    periods = np.concatenate([[0.0], np.asarray(periods_s, dtype=np.float64)])
    simulated = (
        np.column_stack([np.asarray(pga_cm_s2, dtype=np.float64), np.asarray(psa_cm_s2, dtype=np.float64)]) / G_CM_S2
    )
    models = _model_names(models)
    keep = {
        k: np.asarray(distances[k], dtype=np.float64)
        for k in ("rupture_distance_km", "joyner_boore_distance_km", "rx_km", "ry0_km")
    }
    n = keep["rupture_distance_km"].size
    vs30 = np.broadcast_to(np.asarray(vs30_m_s, dtype=np.float64), (n,)).copy()
    said = list(notes)
    z1 = np.full(n, np.nan if z1_0_km is None else float(z1_0_km))
    if station_z1_0_km is not None:
        own = np.asarray(station_z1_0_km, dtype=np.float64)
        z1 = np.where(np.isfinite(own), own, z1)
    found = _predict(event, keep, vs30, models, periods, said, region, z1, station_z2_5_km)
    duration = None
    if d5_95_s is not None:
        median, ln_std = duration_predictions(event, keep["rupture_distance_km"], vs30, z1, said)
        duration = DurationComparison(DURATION_MODEL[0], np.asarray(d5_95_s, dtype=np.float64), median, ln_std)
        if set(models) <= set(EASTERN_NORTH_AMERICA):
            said.append(
                f"{DURATION_MODEL[0]} was fitted to records of active crust (NGA-West2); eastern North America has "
                "no duration model in pygmm"
            )
    return Comparison(
        np.asarray(names, dtype=str),
        keep,
        periods,
        models,
        simulated,
        found.median,
        found.ln_std,
        measure,
        vs30,
        said,
        [],
        found.tau,
        found.phi,
        region,
        z1_0_km,
        duration,
    )


def site_warning(vs30_m_s, ground_vs30_m_s, ground_source: str, rel_tol: float = 0.01) -> str | None:
    """A warning when stations are compared at another Vs30 than the ground the simulation modelled there."""
    vs30 = np.asarray(vs30_m_s, dtype=np.float64)
    ground = np.broadcast_to(np.asarray(ground_vs30_m_s, dtype=np.float64), vs30.shape)
    known = np.isfinite(ground) & np.isfinite(vs30)
    differs = known & (np.abs(vs30 - ground) > rel_tol * ground)
    count = int(np.count_nonzero(differs))
    if count == 0:
        return None

    def span(values):
        low, high = float(np.min(values)), float(np.max(values))
        return f"{low:g}" if low == high else f"{low:g}-{high:g}"

    return (
        f"the comparison's Vs30 ({span(vs30[differs])} m/s) differs from the ground the simulation modelled "
        f"({span(ground[differs])} m/s, {ground_source}) at {count} of {vs30.size} stations: the residuals there "
        "include the difference in site response, not only the simulation's"
    )


def event_terms(comparison: Comparison) -> dict:
    """Between- and within-event view per model and period, (n_model, n_period) each:

    ``event_term``: the mean residual over all stations; ``within_sd``: the standard deviation of
    the within-event residuals (residual - event term, n - 1 in the denominator); ``tau``,
    ``phi``, ``sigma``: the model's own, averaged over the stations (NaN where it gives no split).
    """
    residual = comparison.ln_residual
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a period without any simulated motion
        eta = np.nanmean(residual, axis=1)
        count = np.sum(np.isfinite(residual), axis=1)
        within = np.where(count > 1, np.nanstd(residual - eta[:, None, :], axis=1, ddof=1), np.nan)
        nan = np.full_like(comparison.median_g, np.nan)
        tau = np.nanmean(comparison.tau if comparison.tau is not None else nan, axis=1)
        phi = np.nanmean(comparison.phi if comparison.phi is not None else nan, axis=1)
        sigma = np.nanmean(comparison.ln_std, axis=1)
    return {"event_term": eta, "within_sd": within, "tau": tau, "phi": phi, "sigma": sigma, "count": count}


def _cells(values, width: int, signed: bool) -> str:
    form = f">+{width}.2f" if signed else f">{width}.2f"
    return " ".join(f"{v:{form}}" if np.isfinite(v) else f"{'-':>{width}}" for v in values)


def residual_summary(comparison: Comparison, bins_km=DISTANCE_BINS_KM) -> list[str]:
    """Lines of tables: the mean residual over models and stations per distance bin (rows) and
    period (columns); per model the event term and within-event scatter beside the model's tau,
    phi and sigma; the durations against their model."""
    residual = comparison.ln_residual
    rrup = comparison.distances["rupture_distance_km"]
    labels = ["PGA" if p == 0 else f"{p:g}s" for p in comparison.periods_s]
    width = max(6, max(len(label) for label in labels) + 1)
    lines = [
        f"mean ln(simulated {comparison.measure} / model median) over {', '.join(comparison.models)} "
        f"({comparison.vs30_text()}); rows: Rrup bins, columns: period",
        f"{'Rrup km':>12} {'n':>4} " + " ".join(f"{label:>{width}}" for label in labels),
    ]
    for lo, hi in zip(bins_km[:-1], bins_km[1:], strict=False):
        inside = (rrup >= lo) & (rrup < hi)
        count = int(np.count_nonzero(inside))
        if count == 0:
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a bin where nothing reached any station
            means = np.nanmean(residual[:, inside, :], axis=(0, 1))
        span = f"{lo:g}-{hi:g}" if math.isfinite(hi) else f">= {lo:g}"
        lines.append(f"{span:>12} {count:>4} " + _cells(means, width, True))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        per_model = np.nanmean(residual, axis=(1, 2))
    lines.append(
        "mean over all stations and periods: "
        + ", ".join(
            f"{m} {v:+.2f}" if np.isfinite(v) else f"{m} -" for m, v in zip(comparison.models, per_model, strict=False)
        )
    )
    lines += _event_term_lines(comparison, labels, width)
    if comparison.duration is not None:
        lines += _duration_lines(comparison.duration, rrup, bins_km)
    return lines


def _event_term_lines(comparison: Comparison, labels, width: int) -> list[str]:
    terms = event_terms(comparison)
    lines = [
        "between and within event, per model: event term = mean residual over all stations; within sd = standard "
        "deviation of (residual - event term); the model's tau, phi and sigma beside them",
        f"{'':>6} {'':<13} " + " ".join(f"{label:>{width}}" for label in labels),
    ]
    rows = (
        ("event term", "event_term", True),
        ("within sd", "within_sd", False),
        ("model tau", "tau", False),
        ("model phi", "phi", False),
        ("model sigma", "sigma", False),
    )
    for m, model in enumerate(comparison.models):
        for k, (title, key, signed) in enumerate(rows):
            values = terms[key][m]
            if key in ("tau", "phi") and not np.any(np.isfinite(values)):
                continue  # the model gives its total sigma only
            lines.append(f"{model if k == 0 else '':>6} {title:<13} " + _cells(values, width, signed))
    return lines


def _duration_lines(duration: DurationComparison, rrup, bins_km) -> list[str]:
    residual = duration.ln_residual
    lines = [
        f"D5-95 of the horizontals (geometric mean of the two components) against {duration.model}: "
        "mean ln(simulated / model median) per Rrup bin",
        f"{'Rrup km':>12} {'n':>4} {'sim s':>7} {'model s':>8} {'ln res':>7} {'sigma':>6}",
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for lo, hi in zip(bins_km[:-1], bins_km[1:], strict=False):
            inside = (rrup >= lo) & (rrup < hi)
            if not np.any(inside):
                continue
            span = f"{lo:g}-{hi:g}" if math.isfinite(hi) else f">= {lo:g}"
            simulated = duration.simulated_s[inside]
            sim = np.exp(np.nanmean(np.log(np.where(simulated > 0, simulated, np.nan))))
            lines.append(
                f"{span:>12} {int(np.count_nonzero(inside)):>4} {sim:>7.2f} "
                f"{np.exp(np.nanmean(np.log(duration.median_s[inside]))):>8.2f} "
                f"{np.nanmean(residual[inside]):>+7.2f} {np.nanmean(duration.ln_std[inside]):>6.2f}"
            )
        eta = np.nanmean(residual)
        count = int(np.sum(np.isfinite(residual)))
        within = np.nanstd(residual - eta, ddof=1) if count > 1 else np.nan
        lines.append(
            f"event term {eta:+.2f}, within sd {within:.2f}; {duration.model} sigma "
            f"{np.nanmean(duration.ln_std):.2f} (over {count} stations)"
        )
    return lines
