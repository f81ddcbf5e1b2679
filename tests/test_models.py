"""FaultSegment, SlipModel and VelocityModel1D: array arguments, checks and their order."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from conftest import grid, segment_geometry, segment_kwargs, stations, velocity_kwargs

GRIDS = ["slip", "rise_time_s", "rupture_time_s", "stress_drop_bars"]
SCALARS = list(segment_geometry())
LAYER_ARRAYS = ["thickness_km", "vp_km_s", "vsh_km_s", "density_g_cm3", "quality_factor_p", "quality_factor_s"]


def grids_of(shape, stress=50.0):
    return dict(
        slip=grid(1.0, shape),
        rise_time_s=grid(0.5, shape),
        rupture_time_s=grid(0.0, shape),
        stress_drop_bars=grid(stress, shape),
    )


def stress_message(tx, stress):
    with pytest.raises(ValueError) as caught:
        tx.FaultSegment(**segment_kwargs(**dict(grids_of(stress.shape), stress_drop_bars=stress)))
    return str(caught.value)


# ---- FaultSegment -----------------------------------------------------------------------


def test_segment_grid_axes_are_down_dip_then_along_strike(tx, scenario):
    segment = tx.FaultSegment(**segment_kwargs(**grids_of((2, 3))))
    assert tx.SlipModel(segments=[segment]).subfault_count == 6
    assert tx.SlipModel((segment, segment, tx.FaultSegment(**segment_kwargs()))).subfault_count == 16

    # Slip only at [0, 2], the third subfault along strike in the top row: the same subfault,
    # at the same place and with the same grid index, whether the grid has one row or two,
    # so it radiates the same traces. Read with its axes the other way round the element
    # would lie in the third row of a one-column grid but in the second row of a two-column
    # one, and the traces would differ.
    def traces(rows):
        slip = grid(0.0, (rows, 3))
        slip[0, 2] = 50.0
        one_subfault = tx.FaultSegment(**segment_kwargs(**dict(grids_of((rows, 3)), slip=slip)))
        return scenario.simulator(slip_model=tx.SlipModel([one_subfault])).run_stations(**stations(2))

    two_rows = traces(2)
    assert np.any(two_rows != 0)
    assert np.array_equal(two_rows, traces(1))


@pytest.mark.parametrize("name", GRIDS)
@pytest.mark.parametrize(
    "bad",
    [
        np.ones((2, 2), np.float64),
        np.ones((2, 2), np.int32),
        np.ones((2, 2), np.float16),
        np.ones((2, 2), ">f4"),
        np.ones(4, np.float32),
        np.ones((1, 2, 2), np.float32),
        [[1.0, 1.0], [1.0, 1.0]],
        np.float32(1.0),
        None,
    ],
)
def test_grids_must_be_2d_float32_arrays(tx, name, bad):
    with pytest.raises(TypeError, match=f"'{name}'"):
        tx.FaultSegment(**segment_kwargs(**{name: bad}))


@pytest.mark.parametrize("name", SCALARS)
def test_segment_scalars_are_numbers_naming_the_keyword(tx, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        tx.FaultSegment(**segment_kwargs(**{name: "1"}))


def test_segment_conversions_run_in_signature_order(tx):
    with pytest.raises(TypeError, match="'top_depth_km'"):
        tx.FaultSegment(**segment_kwargs(slip=[[1.0]], top_depth_km="x", subfault_width_km="y"))
    with pytest.raises(TypeError, match="'rise_time_s'"):
        tx.FaultSegment(**segment_kwargs(stress_drop_bars=None, rise_time_s=None))


def test_segment_geometry_is_not_range_checked(tx):
    tx.FaultSegment(
        **segment_kwargs(
            dip_deg=float("nan"),
            subfault_length_km=-1.0,
            top_depth_km=float("inf"),
            slip=grid(-3.0),
            rise_time_s=grid(0.0),
            rupture_time_s=grid(float("nan")),
        )
    )


def test_shape_mismatch_message(tx):
    kwargs = segment_kwargs(**grids_of((2, 3)))
    kwargs["rise_time_s"] = grid(0.5, (2, 4))
    kwargs["stress_drop_bars"] = grid(float("nan"), (2, 3))  # the shape is reported first
    with pytest.raises(ValueError) as caught:
        tx.FaultSegment(**kwargs)
    assert str(caught.value) == (
        "slip (2, 3), rise_time_s (2, 4), rupture_time_s (2, 3) and stress_drop_bars (2, 3) must have "
        "the same shape -- they describe the same subfaults"
    )


def test_shape_mismatch_reports_every_grid_and_both_axes(tx):
    kwargs = segment_kwargs(**grids_of((0, 3)))
    kwargs["slip"] = grid(1.0, (3, 3))
    with pytest.raises(
        ValueError,
        match=r"^slip \(3, 3\), rise_time_s \(0, 3\), rupture_time_s \(0, 3\) and "
        r"stress_drop_bars \(0, 3\) must",
    ):
        tx.FaultSegment(**kwargs)


@pytest.mark.parametrize(
    "value,text",
    [
        (float("nan"), "NaN"),
        (0.0, "0"),
        (-0.0, "-0"),
        (float("inf"), "inf"),
        (float("-inf"), "-inf"),
        (-2.5, "-2.5"),
        (-4.0, "-4"),
        (-0.1, "-0.1"),
        (-1e-7, "-0.0000001"),
    ],
)
def test_bad_stress_drop_message(tx, value, text):
    stress = grid(50.0, (2, 3))
    stress[1, 1] = value
    assert stress_message(tx, stress) == "stress_drop_bars must be positive and finite everywhere; got " + text


def test_smallest_positive_stress_drop_is_accepted(tx):
    tx.FaultSegment(**segment_kwargs(stress_drop_bars=grid(np.float32(1e-45))))


def test_first_bad_stress_drop_in_row_order_is_reported(tx):
    stress = grid(50.0, (2, 3))
    stress[1, 2] = 0.0
    stress[0, 1] = np.nan
    assert stress_message(tx, stress).endswith("got NaN")


def logical_layouts(logical):
    """The same logical grid in memory layouts that differ from plain row-major order."""
    rows, cols = logical.shape
    fortran = np.asfortranarray(logical)
    transposed = np.ascontiguousarray(logical.T).T
    reversed_ = np.ascontiguousarray(logical[::-1, ::-1])[::-1, ::-1]
    big = np.zeros((rows * 2, cols * 3), np.float32)
    big[::2, ::3] = logical
    raw = np.zeros(logical.size * 4 + 1, np.uint8)
    unaligned = raw[1:].view(np.float32).reshape(rows, cols)
    unaligned[...] = logical
    return {
        "fortran": fortran,
        "transposed": transposed,
        "negative": reversed_,
        "strided": big[::2, ::3],
        "unaligned": unaligned,
    }


@pytest.mark.parametrize("layout", ["fortran", "transposed", "negative", "strided", "unaligned"])
def test_grids_are_read_by_logical_index_whatever_the_layout(tx, layout):
    logical = grid(50.0, (2, 3))
    logical[0, 2] = -1.5  # first in row order
    logical[1, 0] = -2.5  # first in memory of a column-major grid
    view = logical_layouts(logical)[layout]
    assert np.array_equal(view, logical)
    assert stress_message(tx, view).endswith("got -1.5")


@settings(max_examples=200, deadline=None)
@given(
    stress=hnp.arrays(
        np.float32,
        hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=4),
        elements=st.sampled_from([50.0, 1.0, 0.0, -0.0, -2.5, np.nan, np.inf]),
    ),
    layout=st.sampled_from(["fortran", "transposed", "negative", "strided", "unaligned"]),
)
def test_stress_check_matches_row_major_scan_for_any_layout(tx, stress, layout):
    """The first bad stress drop in logical row-major order is reported, then an empty grid."""
    view = logical_layouts(stress)[layout]
    bad = [v for v in stress.ravel(order="C") if not (np.isfinite(v) and v > 0)]
    kwargs = segment_kwargs(**dict(grids_of(stress.shape), stress_drop_bars=view))
    if bad:
        assert stress_message(tx, view) == stress_message(tx, np.array([[bad[0]]], np.float32))
    elif stress.size == 0:
        with pytest.raises(ValueError, match="^a segment needs at least one subfault; got an empty grid$"):
            tx.FaultSegment(**kwargs)
    else:
        segment = tx.FaultSegment(**kwargs)
        assert tx.SlipModel([segment]).subfault_count == stress.size


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_grid_message(tx, shape):
    with pytest.raises(ValueError) as caught:
        tx.FaultSegment(**segment_kwargs(**grids_of(shape)))
    assert str(caught.value) == "a segment needs at least one subfault; got an empty grid"


# ---- SlipModel --------------------------------------------------------------------------


def test_slip_model_needs_a_segment(tx):
    with pytest.raises(ValueError) as caught:
        tx.SlipModel([])
    assert str(caught.value) == "a slip model needs at least one segment"
    with pytest.raises(ValueError):
        tx.SlipModel(segments=())
    with pytest.raises(ValueError):
        tx.SlipModel(b"")  # bytes are a sequence, of integers, not a string


@pytest.mark.parametrize(
    "make",
    [
        lambda seg, sc: "ab",
        lambda seg, sc: "",
        lambda seg, sc: b"\x01",
        lambda seg, sc: [1],
        lambda seg, sc: [None],
        lambda seg, sc: 1,
        lambda seg, sc: None,
        lambda seg, sc: {seg},
        lambda seg, sc: (s for s in [seg]),
        lambda seg, sc: [seg, 1],
        lambda seg, sc: [sc.velocity()],
    ],
)
def test_slip_model_rejects_anything_but_a_sequence_of_segments(tx, scenario, make):
    seg = scenario.segment()
    with pytest.raises(TypeError, match="'segments'"):
        tx.SlipModel(make(seg, scenario))


def test_slip_model_argument_matching(tx, scenario):
    seg = scenario.segment()
    with pytest.raises(TypeError):
        tx.SlipModel()
    with pytest.raises(TypeError):
        tx.SlipModel([seg], [seg])
    with pytest.raises(TypeError):
        tx.SlipModel([seg], segments=[seg])
    with pytest.raises(TypeError):
        tx.SlipModel(segment=[seg])


# ---- VelocityModel1D --------------------------------------------------------------------


def layers(n, vsh=None):
    """Keyword arrays of n layers 1, 2, ... km thick."""
    vsh = np.linspace(1.0, 3.0, n) if vsh is None else np.asarray(vsh, np.float64)
    return dict(
        thickness_km=np.arange(1, n + 1, dtype=np.float32),
        vp_km_s=vsh * 1.7,
        vsh_km_s=vsh,
        density_g_cm3=np.full(n, 2.7),
        quality_factor_p=np.full(n, 200.0, np.float32),
        quality_factor_s=np.full(n, 100.0, np.float32),
    )


@pytest.mark.parametrize(
    "vsh,vs_moho,count",
    [
        ([1.0, 2.0, 3.5, 4.0, 4.5], 4.0, 4),
        ([1.0, 2.0, 3.5, 4.0, 4.5], 10.0, 5),
        ([1.0, 2.0, 3.0, 3.5, 4.0, 4.5, 5.0], 4.0, 5),  # the fifth layer reaches the Moho
        ([2.0], 4.0, 1),
        ([4.0, 4.0000000001], 4.0000000001, 2),  # vs_moho is kept in double precision
    ],
)
def test_layer_count_after_moho_truncation(tx, vsh, vs_moho, count):
    model = tx.VelocityModel1D(**layers(len(vsh), vsh), vs_moho_km_s=vs_moho)
    assert model.layer_count == count


def test_first_layer_at_the_moho(tx):
    with pytest.raises(ValueError) as caught:
        tx.VelocityModel1D(**layers(2, [4.0, 4.5]), vs_moho_km_s=4)
    assert str(caught.value) == (
        "the first layer already reaches vs_moho = 4 km/s, so there is no model above the Moho to simulate"
    )


def test_no_layers(tx):
    with pytest.raises(ValueError) as caught:
        tx.VelocityModel1D(**layers(0), vs_moho_km_s=4.0)
    assert str(caught.value) == "velocity model has no layers"


def test_layer_lengths_message(tx):
    kwargs = layers(3)
    kwargs["quality_factor_s"] = kwargs["quality_factor_s"][:2]
    with pytest.raises(ValueError) as caught:
        tx.VelocityModel1D(**kwargs, vs_moho_km_s=4.0)
    assert str(caught.value) == (
        "every layer property must have one entry per layer. Got lengths [3, 3, 3, 3, 3, 2] for "
        "(thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, quality_factor_s)"
    )


# ---- Array arguments of VelocityModel1D and run_stations ------------------------------------

STATION_ARRAYS = ["latitude_deg", "longitude_deg", "station_seed", "kappa_s", "q_frequency_exponent"]
ARRAY_ARGUMENTS = [("VelocityModel1D", name) for name in LAYER_ARRAYS] + [
    ("run_stations", name) for name in STATION_ARRAYS
]


@pytest.fixture(scope="module")
def array_calls(tx, scenario):
    """For each callee taking arrays: its valid arrays, and the call given arrays."""
    simulator = scenario.simulator()
    return {
        "VelocityModel1D": (lambda: layers(3), lambda arrays: tx.VelocityModel1D(**arrays, vs_moho_km_s=4.0)),
        "run_stations": (lambda: stations(2), lambda arrays: simulator.run_stations(**arrays)),
    }


@pytest.mark.parametrize("callee, name", ARRAY_ARGUMENTS)
def test_array_arguments_need_their_exact_dtype_and_one_dimension(array_calls, callee, name):
    make, call = array_calls[callee]
    good = make()[name]
    other = {np.dtype(np.float32): np.float64, np.dtype(np.float64): np.float32, np.dtype(np.uint64): np.int64}
    wrong = [
        good.astype(other[good.dtype]),
        good.reshape(1, -1),
        good.tolist(),
        good.astype(good.dtype.newbyteorder()),
        good[0],
    ]
    if good.dtype == np.uint64:
        wrong += [good.astype(np.float64), good.astype(np.uint32)]
    for bad in wrong:
        with pytest.raises(TypeError, match=f"'{name}'"):
            call(dict(make(), **{name: bad}))


@pytest.mark.parametrize("callee, name", ARRAY_ARGUMENTS)
def test_array_arguments_must_be_contiguous_and_aligned(array_calls, callee, name):
    make, call = array_calls[callee]
    good = make()[name]
    raw = np.zeros(good.nbytes + 1, np.uint8)
    unaligned = raw[1:].view(good.dtype)
    unaligned[...] = good
    for bad in [np.repeat(good, 2)[::2], unaligned]:
        assert np.array_equal(bad, good)
        with pytest.raises(TypeError, match=f"'{name}'"):
            call(dict(make(), **{name: bad}))


def test_layer_checks_run_in_order(tx):
    base = layers(3)
    # every dtype check comes before any contiguity check
    with pytest.raises(TypeError, match="'quality_factor_s'"):
        tx.VelocityModel1D(
            **dict(
                base,
                vp_km_s=np.repeat(base["vp_km_s"], 2)[::2],
                quality_factor_s=base["quality_factor_p"].astype(np.float64),
            ),
            vs_moho_km_s=4.0,
        )
    # vs_moho is converted before the contiguity checks, which come before the lengths
    with pytest.raises(TypeError, match="'vs_moho_km_s'"):
        tx.VelocityModel1D(**dict(base, vp_km_s=base["vp_km_s"][::2]), vs_moho_km_s="4")
    with pytest.raises(TypeError, match="'vp_km_s'"):
        tx.VelocityModel1D(**dict(base, vp_km_s=np.repeat(base["vp_km_s"], 2)[::4]), vs_moho_km_s=4.0)


def test_empty_strided_arrays_pass_the_contiguity_check(tx):
    empty = {k: np.repeat(v[:0], 2)[::2] for k, v in layers(0).items()}
    with pytest.raises(ValueError, match="^velocity model has no layers$"):
        tx.VelocityModel1D(**empty, vs_moho_km_s=4.0)


def test_velocity_model_is_keyword_only(tx):
    kwargs = velocity_kwargs()
    with pytest.raises(TypeError):
        tx.VelocityModel1D(kwargs.pop("thickness_km"), **kwargs)
    with pytest.raises(TypeError, match="'vs_moho_km_s'"):
        tx.VelocityModel1D(**{k: v for k, v in velocity_kwargs().items() if k != "vs_moho_km_s"})
