"""The comparison with ground-motion models: what each model is given, checked against pygmm called
directly; where the models beyond NGA-West2 apply; durations; generalised coordinates of ruptures
of several segments; the between/within-event view; the site the comparison assumes; damaged files."""

import math

import numpy as np
import pytest

pygmm = pytest.importorskip("pygmm")

from tarvex.field.gmm import model_predictions  # noqa: E402

PERIODS = np.array([0.0, 0.01, 0.1, 0.2, 1.0, 3.0])

# (rake class, pygmm mechanism, dip, top of rupture, width, hypocentre depth)
MECHANISMS = {
    "strike-slip": ("SS", 90.0, 0.0, 15.0, 8.0),
    "reverse": ("RS", 30.0, 2.0, 24.0, 10.0),
    "normal": ("NS", 50.0, 1.0, 18.0, 9.0),
}


def _event(rake_class, magnitude=6.8):
    _, dip, ztor, width, hyp = MECHANISMS[rake_class]
    return {
        "magnitude_mw": magnitude,
        "rake_class": rake_class,
        "dip_deg": dip,
        "width_km": width,
        "top_of_rupture_km": ztor,
        "hypocentre_depth_km": hyp,
    }


def _across_strike(event, rx):
    """Rrup and Rjb of a surface site at Rx (km) across strike from the middle of a long fault
    (Ry0 = 0): the distance to the fault's cross-section, a line from (0, Ztor) to its bottom edge."""
    dip = math.radians(event["dip_deg"])
    top = np.array([0.0, event["top_of_rupture_km"]])
    bottom = top + event["width_km"] * np.array([math.cos(dip), math.sin(dip)])
    site = np.array([rx, 0.0])
    along = np.clip(np.dot(site - top, bottom - top) / np.dot(bottom - top, bottom - top), 0.0, 1.0)
    rrup = float(np.linalg.norm(site - (top + along * (bottom - top))))
    rjb = max(-rx, rx - float(bottom[0]), 0.0)
    return rrup, rjb


def _pygmm_direct(name, event, rx, vs30):
    """The model as pygmm's users call it, every input stated, hanging wall where Rx >= 0 on a dipping fault."""
    mechanism, dip, ztor, width, hyp = MECHANISMS[event["rake_class"]]
    rrup, rjb = _across_strike(event, rx)
    cls = getattr(pygmm, name)
    model = cls(
        pygmm.Scenario(
            mag=event["magnitude_mw"],
            mechanism=mechanism,
            dip=dip,
            width=width,
            depth_tor=ztor,
            depth_hyp=hyp,
            dist_rup=rrup,
            dist_jb=rjb,
            dist_x=rx,
            dist_y0=0.0,
            on_hanging_wall=rx >= 0 and dip < 90,
            v_s30=vs30,
            region="california",
        )
    )
    median = np.concatenate([[model.pga], model.interp_spec_accels(PERIODS[1:])])
    ln_std = np.concatenate([[model.ln_std_pga], model.interp_ln_stds(PERIODS[1:])])
    return median, ln_std


NGA_WEST2 = {
    "BSSA14": "BooreStewartSeyhanAtkinson2014",
    "CY14": "ChiouYoungs2014",
    "ASK14": "AbrahamsonSilvaKamai2014",
    "CB14": "CampbellBozorgnia2014",
}


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("model", list(NGA_WEST2))
@pytest.mark.parametrize("vs30", [400.0, 760.0])
@pytest.mark.parametrize("rake_class", list(MECHANISMS))
@pytest.mark.parametrize(
    "rx",
    [-5.0, 5.0, -60.0, 60.0],
    ids=["footwall-near", "hanging-wall-near", "footwall-far", "hanging-wall-far"],
)
def test_medians_and_sigmas_equal_pygmm_called_directly(model, vs30, rake_class, rx):
    event = _event(rake_class)
    rrup, rjb = _across_strike(event, rx)
    distances = {
        "rupture_distance_km": np.array([rrup]),
        "joyner_boore_distance_km": np.array([rjb]),
        "rx_km": np.array([rx]),
        "ry0_km": np.array([0.0]),
    }
    median, ln_std = model_predictions(event, distances, vs30, (model,), PERIODS)
    expected_median, expected_std = _pygmm_direct(NGA_WEST2[model], event, rx, vs30)
    np.testing.assert_allclose(median[0, 0], expected_median, rtol=1e-9)
    np.testing.assert_allclose(ln_std[0, 0], expected_std, rtol=1e-9)
