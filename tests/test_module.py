"""The _tarvex module itself, the conventions its classes share, and the parameter classes."""

import inspect
import pickle
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

from conftest import SOURCE_KWARGS, stations

CLASS_ORDER = [
    "FaultSegment",
    "SlipModel",
    "VelocityModel1D",
    "SourceParameters",
    "PathParameters",
    "SiteParameters",
    "RecordParameters",
    "HfConfig",
    "Simulator",
]

DOCS = {
    "FaultSegment": (
        "(*, longitude_deg, latitude_deg, strike_deg, dip_deg, rake_deg, top_depth_km, "
        "subfault_length_km, subfault_width_km, hypocentre_along_strike_km, hypocentre_down_dip_km, "
        "slip, rise_time_s, rupture_time_s, stress_drop_bars)",
        "One fault segment: geometry plus the four subfault grids.\n\n"
        "Grids are `(down_dip, along_strike)` for `slip`/`rise`/`trup`/`stress_drop_bars` and the\n"
        "row order the `.stoch` format itself uses.",
    ),
    "SlipModel": ("(segments)", "A whole slip model: one or more [`PyFaultSegment`]."),
    "VelocityModel1D": (
        "(*, thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, quality_factor_s, vs_moho_km_s)",
        "The 1-D velocity model, already truncated at the Moho.",
    ),
    "SourceParameters": (
        "(*, corner_frequency_constant, corner_frequency_alpha, rupture_velocity_fraction, "
        "rupture_velocity_shallow, rupture_velocity_deep, rupture_velocity_sigma)",
        "The earthquake source: how strong the high-frequency radiation is, and how fast the\nrupture travels.",
    ),
    "PathParameters": (
        "(*, rayset, path_duration_model)",
        "The path from source to site shared by every station: which rays, and how duration grows\nwith distance.",
    ),
    "SiteParameters": (
        "(*, fmax_hz)",
        "The near-surface parameters shared by every station.\n\n"
        "Quarter-wavelength site amplification is always applied and is not a field here.",
    ),
    "RecordParameters": ("(*, duration_s, dt)", "The shape of the record to produce."),
    "HfConfig": (
        "(*, source, path, site, record)",
        "Everything needed to simulate, with nothing about where the inputs came from.",
    ),
    "Simulator": (
        "(config, slip_model, velocity_model)",
        "A configured simulation, ready to run stations against.\n\n"
        "Built once per source; the station-independent work \u2014 the air layer, the slip-model\n"
        "normalisation, the moment scaling \u2014 happens here rather than per station.\n\n"
        "# Threads, not processes\n\n"
        "`run_stations` releases the GIL and takes `&self`, so one of these can be shared across a\n"
        "**dask thread pool**. It is deliberately not picklable: `dask.distributed` would need to\n"
        "send it between processes, and a silent re-normalisation on the far side is a worse\n"
        "failure than a loud one here.",
    ),
}


@pytest.fixture(scope="module")
def instances(scenario):
    """One instance of every class, keyed by class name."""
    return {
        "FaultSegment": scenario.segment(),
        "SlipModel": scenario.slip_model(),
        "VelocityModel1D": scenario.velocity(),
        "SourceParameters": scenario.source(),
        "PathParameters": scenario.path(),
        "SiteParameters": scenario.site(),
        "RecordParameters": scenario.record(),
        "HfConfig": scenario.config(),
        "Simulator": scenario.simulator(),
    }


# ---- The module -------------------------------------------------------------------------


def test_namespace_is_the_nine_classes_in_creation_order(tx):
    public = [name for name in vars(tx) if not name.startswith("__")]
    assert public == CLASS_ORDER
    assert all(isinstance(getattr(tx, name), type) for name in public)
    assert tx.__doc__ == ""


def test_panic_exception_is_reachable_and_derives_directly_from_base_exception(tx):
    panic = tx.__panic_exception__
    assert panic.__bases__ == (BaseException,)
    assert not issubclass(panic, Exception)
    assert "PanicException" not in dir(tx)


def test_only_the_init_entry_is_exported(tx):
    import subprocess

    symbols = subprocess.run(["nm", "-D", "--defined-only", tx.__file__], capture_output=True, text=True)
    if symbols.returncode != 0:
        pytest.skip("nm is not available")
    names = [line.split()[-1] for line in symbols.stdout.splitlines() if line.strip()]
    assert names == ["PyInit__tarvex"]


# ---- Shared class conventions -----------------------------------------------------------


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_class_names_signatures_and_docstrings(tx, name):
    cls = getattr(tx, name)
    signature, description = DOCS[name]
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("builtins", name, name)
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert str(inspect.signature(cls)) == signature
    assert cls.__doc__ == description


def test_run_stations_signature_and_docstring(tx):
    method = tx.Simulator.run_stations
    assert str(inspect.signature(method)) == (
        "(self, /, *, latitude_deg, longitude_deg, station_seed, kappa_s, q_frequency_exponent)"
    )
    assert method.__doc__ == (
        "Simulate a batch of stations.\n\n"
        "Returns acceleration in cm/s^2, shaped `(3, n_station, n_time)` with components\n"
        "ordered 090/000/vertical."
    )


def test_getter_docstrings(tx):
    assert tx.SlipModel.subfault_count.__doc__ == "Total subfaults across all segments"
    assert tx.VelocityModel1D.layer_count.__doc__ == "Layers remaining after Moho truncation."


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_classes_cannot_be_subclassed_or_changed(tx, name):
    cls = getattr(tx, name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.extra = 1


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_instances_are_immutable_without_dict(instances, name):
    obj = instances[name]
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(AttributeError):
        del obj.anything


@pytest.mark.parametrize("name,attribute", [("SlipModel", "subfault_count"), ("VelocityModel1D", "layer_count")])
def test_getters_are_read_only(instances, name, attribute):
    obj = instances[name]
    before = getattr(obj, attribute)
    with pytest.raises(AttributeError):
        setattr(obj, attribute, before + 1)
    with pytest.raises(AttributeError):
        delattr(obj, attribute)
    assert getattr(obj, attribute) == before


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", CLASS_ORDER)
def test_pickling_fails_with_type_error(instances, name, protocol):
    with pytest.raises(TypeError, match="pickle"):
        pickle.dumps(instances[name], protocol=protocol)


def test_identity_comparison_and_hashing_only(scenario):
    a, b = scenario.site(25.0), scenario.site(25.0)
    assert a != b and a == a
    assert len({a, b, a}) == 2


# ---- Argument matching ------------------------------------------------------------------

KEYWORD_ONLY = {
    "SourceParameters": lambda sc: dict(SOURCE_KWARGS),
    "PathParameters": lambda sc: dict(rayset=[1], path_duration_model=0),
    "SiteParameters": lambda sc: dict(fmax_hz=25.0),
    "RecordParameters": lambda sc: dict(duration_s=8.0, dt=0.02),
    "HfConfig": lambda sc: dict(source=sc.source(), path=sc.path(), site=sc.site(), record=sc.record()),
}


class Spy:
    """A number and an integer that records whether anything tried to convert it."""

    def __init__(self):
        self.touched = False

    def __float__(self):
        self.touched = True
        return 1.0

    def __index__(self):
        self.touched = True
        return 1


@pytest.mark.parametrize("name", list(KEYWORD_ONLY))
def test_parameter_classes_take_required_keywords_only(tx, scenario, name):
    cls = getattr(tx, name)
    kwargs = KEYWORD_ONLY[name](scenario)
    cls(**kwargs)
    first, *rest = kwargs
    with pytest.raises(TypeError, match="positional"):
        cls(kwargs[first], **{k: kwargs[k] for k in rest})
    for missing in kwargs:
        with pytest.raises(TypeError, match=f"missing .*'{missing}'"):
            cls(**{k: v for k, v in kwargs.items() if k != missing})
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        cls(**kwargs, bogus=1)


def test_missing_keywords_are_all_named(tx):
    with pytest.raises(TypeError, match=r"missing 2 required keyword-only arguments: 'duration_s' and 'dt'"):
        tx.RecordParameters()


@pytest.mark.parametrize(
    "call",
    [
        lambda tx, spy: tx.SiteParameters(fmax_hz=spy, bogus=1),
        lambda tx, spy: tx.SiteParameters(spy),
        lambda tx, spy: tx.RecordParameters(duration_s=spy),
        lambda tx, spy: tx.PathParameters(rayset=[spy], path_duration_model=spy, extra=0),
    ],
)
def test_argument_matching_fails_before_any_conversion(tx, call):
    spy = Spy()
    with pytest.raises(TypeError):
        call(tx, spy)
    assert not spy.touched


# ---- Number and integer conversion ------------------------------------------------------


@pytest.mark.parametrize(
    "value",
    [
        25,
        25.0,
        True,
        np.float32(25.5),
        np.float64(1e39),
        np.int8(-3),
        Fraction(1, 3),
        Spy(),
        float("nan"),
        float("-inf"),
        -0.0,
        10.0**300,
    ],
)
def test_numbers_accept_whatever_float_accepts_without_range_checks(tx, value):
    tx.SiteParameters(fmax_hz=value)
    tx.RecordParameters(duration_s=value, dt=value)


@pytest.mark.parametrize("value", ["25", None, 1j, [1.0], object()])
def test_number_type_errors_name_the_keyword(tx, value):
    with pytest.raises(TypeError, match=r"'dt'.*real number"):
        tx.RecordParameters(duration_s=1.0, dt=value)


def test_number_errors_other_than_type_errors_pass_unchanged(tx):
    class Broken:
        def __float__(self):
            raise ZeroDivisionError("no value here")

    with pytest.raises(ZeroDivisionError, match="^no value here$"):
        tx.SiteParameters(fmax_hz=Broken())
    with pytest.raises(OverflowError):
        tx.SiteParameters(fmax_hz=10**400)


def test_first_failing_conversion_in_signature_order_is_reported(tx):
    with pytest.raises(TypeError, match="'duration_s'"):
        tx.RecordParameters(dt="x", duration_s="y")
    kwargs = dict(SOURCE_KWARGS, rupture_velocity_deep="x", corner_frequency_alpha="y")
    with pytest.raises(TypeError, match="'corner_frequency_alpha'"):
        tx.SourceParameters(**kwargs)


# ---- PathParameters ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "rayset",
    [
        [],
        (),
        range(4),
        [0, 1, 2, 3, 4],
        [1, 1],
        [0, 1000],
        np.array([1, 2], np.int64),
        np.array([], np.int32),
        [np.uint8(3), True],
        b"\x01\x02",
        bytearray(b"\x01"),
        memoryview(b"\x02"),
    ],
)
def test_rayset_accepts_sequences_of_integers(tx, rayset):
    tx.PathParameters(rayset=rayset, path_duration_model=0)


@pytest.mark.parametrize(
    "rayset", ["12", "", {1, 2}, frozenset([1]), (code for code in [1, 2]), iter([1]), {1: 1}, 1, None]
)
def test_rayset_rejects_strings_and_non_sequences(tx, rayset):
    with pytest.raises(TypeError, match="'rayset'"):
        tx.PathParameters(rayset=rayset, path_duration_model=0)


@pytest.mark.parametrize("rayset", [[1.0], [1, "2"], np.array([1.0, 2.0]), np.array([[1, 2]]), [None]])
def test_rayset_elements_must_be_integers(tx, rayset):
    with pytest.raises(TypeError, match="'rayset'"):
        tx.PathParameters(rayset=rayset, path_duration_model=0)


@pytest.mark.parametrize(
    "rayset, element, code",
    [([-1], 0, -1), ([1, 2, -(2**31)], 2, -(2**31)), ([1001], 0, 1001), ([2, 2**31 - 1], 1, 2**31 - 1)],
)
def test_rayset_codes_the_ray_tracer_cannot_follow_are_refused(tx, rayset, element, code):
    """A negative code would meet the ray tracer's precondition in every run, and each code adds
    a Moho multiple per two to every ray's chain of layer crossings (2**31 - 1 took over 16 GB)."""
    with pytest.raises(ValueError) as caught:
        tx.PathParameters(rayset=rayset, path_duration_model=0)
    assert str(caught.value).startswith(f"rayset element {element} is {code}: a ray code must lie in 0 .. 1000")


@pytest.mark.parametrize("rayset", [[2**31], [1, -(2**31) - 1], [10**30], np.array([2**40])])
def test_rayset_codes_beyond_32_bits_overflow(tx, rayset):
    with pytest.raises(OverflowError):
        tx.PathParameters(rayset=rayset, path_duration_model=0)


@pytest.fixture(scope="module")
def traces_by_path_duration_model(scenario):
    """One station's traces under each of the five path-duration models, by caller code."""
    return {
        code: scenario.simulator(config=scenario.config(path=scenario.path(path_duration_model=code))).run_stations(
            **stations(1)
        )
        for code in (0, 1, 2, 11, 12)
    }


@pytest.mark.parametrize(
    "code,model", [(-(2**31), 0), (-3, 0), (0, 0), (1, 1), (2, 2), (11, 11), (12, 12), (np.int64(12), 12), (True, 1)]
)
def test_known_path_duration_codes(tx, scenario, traces_by_path_duration_model, code, model):
    tx.PathParameters(rayset=[1], path_duration_model=code)
    # The code selects its model: the window durations, and so the traces, are that model's
    # and no other's (the five models give five different durations at this distance).
    traces = scenario.simulator(config=scenario.config(path=scenario.path(path_duration_model=code))).run_stations(
        **stations(1)
    )
    for other, expected in traces_by_path_duration_model.items():
        assert np.array_equal(traces, expected) == (other == model), other


@pytest.mark.parametrize("code", [3, 5, 10, 13, 2**31 - 1])
def test_unknown_path_duration_codes(tx, code):
    with pytest.raises(ValueError) as caught:
        tx.PathParameters(rayset=[1, 2], path_duration_model=code)
    assert str(caught.value) == f"path_duration_model {code} is not one of 0, 1, 2, 11, 12"


def test_path_duration_code_conversion(tx):
    with pytest.raises(TypeError, match="'path_duration_model'"):
        tx.PathParameters(rayset=[1], path_duration_model=1.0)
    with pytest.raises(OverflowError):
        tx.PathParameters(rayset=[1], path_duration_model=2**31)
    # rayset is converted first, and conversions come before the code check
    with pytest.raises(TypeError, match="'rayset'"):
        tx.PathParameters(rayset=[1.0], path_duration_model=5)
    with pytest.raises(TypeError, match="'rayset'"):
        tx.PathParameters(rayset=[-1, 1.0], path_duration_model=0)
    with pytest.raises(TypeError, match="'path_duration_model'"):
        tx.PathParameters(rayset=[-1], path_duration_model=1.0)
    # then the ray codes, then the path-duration code
    with pytest.raises(ValueError, match="^rayset element 0 is -1"):
        tx.PathParameters(rayset=[-1], path_duration_model=5)


# ---- HfConfig ---------------------------------------------------------------------------


def test_hf_config_checks_classes_in_order(tx, scenario):
    parts = dict(source=scenario.source(), path=scenario.path(), site=scenario.site(), record=scenario.record())
    tx.HfConfig(**parts)
    with pytest.raises(TypeError, match="'site'"):
        tx.HfConfig(**dict(parts, site=parts["record"], record=parts["site"]))
    for name in parts:
        with pytest.raises(TypeError, match=f"'{name}'"):
            tx.HfConfig(**dict(parts, **{name: 1.0}))
    with pytest.raises(TypeError, match="'source'"):
        tx.HfConfig(source=None, path=None, site=None, record=None)


def test_hf_config_copies_its_parts(tx, scenario):
    """The config keeps records, not the argument objects: dropping them changes nothing."""
    import gc
    import sys

    site = scenario.site()
    before = sys.getrefcount(site)
    config = scenario.config(site=site)
    assert sys.getrefcount(site) == before
    del site
    gc.collect()
    result = scenario.simulator(config=config).run_stations(**stations(1))
    assert result.shape[:2] == (3, 1)


# ---- Reference counting -----------------------------------------------------------------

LEAK_CALLS = {
    "segment": lambda sc: sc.segment(),
    "slip model": lambda sc: sc.tx.SlipModel([sc.segment(), sc.segment()]),
    "velocity": lambda sc: sc.velocity(),
    "path": lambda sc: sc.path(rayset=np.arange(5), path_duration_model=np.int64(12)),
    "config": lambda sc: sc.config(),
    "simulator run": lambda sc: sc.simulator().run_stations(**stations(1)),
    "bad rayset": lambda sc: sc.path(rayset=[1, 2, 2**31]),
    "bad element": lambda sc: sc.path(rayset=[1, 2.0]),
    "bad code": lambda sc: sc.path(path_duration_model=7),
    "bad segments": lambda sc: sc.tx.SlipModel([sc.segment(), 1]),
    "bad keyword": lambda sc: sc.tx.SiteParameters(fmax_hz=1.0, other=2.0),
    "bad number": lambda sc: sc.tx.SiteParameters(fmax_hz="1"),
}


@pytest.mark.parametrize("name", list(LEAK_CALLS))
def test_repeated_calls_do_not_leak_python_objects(scenario, name):
    import gc
    import tracemalloc

    def call():
        try:
            LEAK_CALLS[name](scenario)
        except (TypeError, ValueError, OverflowError):
            pass

    # Only memory whose allocation passed through these tests counts: a thread left by another
    # test (tqdm's monitor wakes every 10 s) allocates too. Within the calls themselves the
    # interpreter and NumPy keep bounded caches that fill at a rate set by what ran before (the
    # error path of "bad segments" holds up to about 22 KB, reached after some 5,000 calls), so
    # one batch may grow by more than the bound; a leak grows in every batch alike. A case
    # passes when one of three consecutive batches of 500 calls stays under 10 KB.
    here = [tracemalloc.Filter(True, str(Path(__file__).parent / "*"), all_frames=True)]
    for _ in range(20):
        call()
    gc.collect()
    tracemalloc.start(64)
    growths = []
    try:
        while len(growths) < 3 and (not growths or growths[-1] >= 10_000):
            before = tracemalloc.take_snapshot().filter_traces(here)
            for _ in range(500):
                call()
            gc.collect()
            after = tracemalloc.take_snapshot().filter_traces(here)
            growths.append(sum(stat.size_diff for stat in after.compare_to(before, "filename")))
        assert growths[-1] < 10_000, f"bytes kept by each batch of 500 calls: {growths}"
    finally:
        tracemalloc.stop()


OUT_OF_MEMORY_SCRIPT = """
import resource, sys
import _tarvex as tx
codes = [1] * 8_000_000          # 64 MB of references; the ray array needs 32 MB more
before = sys.getrefcount(codes)
with open("/proc/self/status") as status:
    vm_bytes = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_bytes + (16 << 20), hard))
try:
    tx.PathParameters(rayset=codes, path_duration_model=0)
    outcome = "built"
except MemoryError:
    outcome = "MemoryError"
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(outcome, sys.getrefcount(codes) - before)
"""


def test_running_out_of_memory_while_reading_a_rayset_keeps_no_reference(tx):
    import os
    import subprocess
    import sys

    if not os.path.exists("/proc/self/status"):
        pytest.skip("needs /proc to size the address-space limit")
    if os.environ.get("TARVEX_SANITIZED"):
        pytest.skip("AddressSanitizer reserves terabytes of address space, beyond any address-space limit")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_SCRIPT], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["MemoryError", "0"]
