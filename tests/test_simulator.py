"""Simulator: construction, run_stations arguments, the result array and fatal errors."""

import gc
import tracemalloc

import numpy as np
import pytest

from conftest import grid, stations

NDATA = 400  # 8 s at 0.02 s


@pytest.fixture(scope="module")
def simulator(scenario):
    return scenario.simulator()


@pytest.fixture
def panicking(scenario, monkeypatch):
    """A simulator whose rays all meet the ray tracer with a negative code (the module refuses
    such a code; the core's fault injection forces it): fatal as soon as a ray is traced."""
    monkeypatch.setenv("CORVANE_INJECT_FAULT", "negative_ray")
    return scenario.simulator()


def far_and_near(n_far):
    """n_far stations too far for any arrival inside the record, then one near station."""
    batch = stations(n_far + 1)
    batch["longitude_deg"][:n_far] = np.float32(20.0)
    batch["longitude_deg"][n_far] = np.float32(3.0 / 111.19)
    return batch


# ---- Construction -----------------------------------------------------------------------


def test_arguments_by_position_or_keyword(tx, scenario):
    config, slip, velocity = scenario.config(), scenario.slip_model(), scenario.velocity()
    tx.Simulator(config, slip, velocity)
    tx.Simulator(config, slip_model=slip, velocity_model=velocity)
    tx.Simulator(velocity_model=velocity, config=config, slip_model=slip)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'velocity_model'"):
        tx.Simulator(config, slip)
    with pytest.raises(TypeError):
        tx.Simulator(config, slip, velocity, velocity)
    with pytest.raises(TypeError, match="multiple values for argument 'config'"):
        tx.Simulator(config, slip, velocity, config=config)


def test_argument_classes_checked_in_order(tx, scenario):
    config, slip, velocity = scenario.config(), scenario.slip_model(), scenario.velocity()
    with pytest.raises(TypeError, match="'slip_model'"):
        tx.Simulator(config=config, slip_model=velocity, velocity_model=slip)
    with pytest.raises(TypeError, match="'config'"):
        tx.Simulator(slip, config, velocity)
    with pytest.raises(TypeError, match="'velocity_model'"):
        tx.Simulator(config, slip, [velocity])


def test_segments_diced_differently(tx, scenario):
    slip = tx.SlipModel([scenario.segment(), scenario.segment(), scenario.segment(subfault_width_km=2.0)])
    with pytest.raises(ValueError) as caught:
        scenario.simulator(slip_model=slip)
    assert str(caught.value) == (
        "segment 2 has subfault_width_km = 2 km, but segment 0 has 1 km; every segment must be diced the same "
        "way because the subfault size is one quantity for the whole run"
    )


def test_other_core_errors_are_value_errors(tx, scenario):
    with pytest.raises(ValueError, match="^no subfault carries enough moment"):
        scenario.simulator(slip_model=scenario.slip_model(slip=grid(0.0)))
    # a top layer thin enough to count as the air layer gets no air layer above it, so the
    # receiver sits at its base (0.5 m) and a flat fault inside it cannot have its rays traced
    velocity = scenario.velocity(
        thickness_km=np.array([0.0005, 40.0, 0.0], np.float32),
        vp_km_s=np.array([5.0, 6.0, 8.0]),
        vsh_km_s=np.array([2.9, 3.5, 4.6]),
        density_g_cm3=np.array([2.7, 2.7, 3.3]),
        quality_factor_p=np.full(3, 1000.0, np.float32),
        quality_factor_s=np.full(3, 500.0, np.float32),
    )
    with pytest.raises(ValueError, match=r"^segment 0, subfault \(1,1\) has its centre at depth 0.0002 km"):
        scenario.simulator(slip_model=scenario.slip_model(top_depth_km=0.0002, dip_deg=0.0), velocity=velocity)


def test_models_keep_no_reference_to_their_arrays(scenario, simulator):
    """Arrays changed after construction change nothing: the objects hold copies."""
    slip, thickness = grid(50.0), np.array([40.0, 0.0], np.float32)
    segment = scenario.segment(slip=slip)
    velocity = scenario.velocity(thickness_km=thickness)
    slip[...] = 1.0
    thickness[0] = 2.0
    slip_model = scenario.tx.SlipModel([segment])
    del segment
    gc.collect()
    rebuilt = scenario.simulator(slip_model=slip_model, velocity=velocity)
    batch = stations(2)
    assert np.array_equal(rebuilt.run_stations(**batch), simulator.run_stations(**batch))


# ---- The result -------------------------------------------------------------------------


def test_result_array(simulator):
    result = simulator.run_stations(**stations(3))
    assert result.shape == (3, 3, NDATA)
    assert result.dtype == np.float32
    assert result.strides == (3 * NDATA * 4, NDATA * 4, 4)
    assert result.flags.c_contiguous and result.flags.writeable and result.flags.aligned
    assert not result.flags.owndata and result.base is not None
    assert np.all(np.isfinite(result)) and np.all(np.abs(result).max(axis=2) > 0)
    result[...] = 0.0  # the caller may write into it


def test_empty_batch(simulator):
    result = simulator.run_stations(**stations(0))
    assert result.shape == (3, 0, NDATA) and result.dtype == np.float32 and result.flags.c_contiguous


def test_traces_beyond_memory_are_a_memory_error_that_says_how_much(scenario):
    """The longest record there is (2**31 - 1 samples) for 10,000 stations: 240 TiB."""
    sim = scenario.simulator(config=scenario.config(record=scenario.record(duration_s=2147483520.0, dt=1.0)))
    assert sim.run_stations(**stations(0)).shape == (3, 0, 2147483520)
    with pytest.raises(
        MemoryError,
        match=r"^not enough memory for the traces of 10000 stations x 3 components x "
        r"2147483520 samples: 2\.4e\+05 GiB",
    ):
        sim.run_stations(**stations(10_000))


def test_repeated_calls_are_bit_identical(simulator):
    batch = stations(3)
    first = simulator.run_stations(**batch)
    assert np.all(np.abs(first).max(axis=-1) > 0)  # shaking at every station, not two silent records
    assert np.array_equal(simulator.run_stations(**batch), first)


def test_batch_equals_one_station_batches(simulator):
    batch = stations(2, seed0=11)
    together = simulator.run_stations(**batch)
    for i in range(2):
        alone = simulator.run_stations(**{k: v[i : i + 1] for k, v in batch.items()})
        assert np.array_equal(alone[:, 0], together[:, i])
    assert not np.array_equal(together[:, 0], together[:, 1])


def test_result_owns_its_buffer_through_its_base(simulator):
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        result = simulator.run_stations(**stations(40))
        size = result.nbytes
        assert tracemalloc.get_traced_memory()[0] - before >= size
        view = result[2, 5:]
        expected = view.copy()
        del result
        gc.collect()
        assert np.array_equal(view, expected)  # a view keeps the buffer alive
        assert tracemalloc.get_traced_memory()[0] - before >= size
        del view, expected
        gc.collect()
        assert tracemalloc.get_traced_memory()[0] - before < size // 2
    finally:
        tracemalloc.stop()


# ---- Scalar conversions seen through the traces -------------------------------------------


@pytest.mark.parametrize("value", [2, True * 2, np.float32(2.0), np.int64(2), 2.00000000001])
def test_numbers_are_rounded_to_single_precision(scenario, value):
    batch = stations(1)
    reference = scenario.simulator(config=scenario.config(source=scenario.source(corner_frequency_constant=2.0)))
    other = scenario.simulator(config=scenario.config(source=scenario.source(corner_frequency_constant=value)))
    assert np.array_equal(other.run_stations(**batch), reference.run_stations(**batch))
    changed = scenario.simulator(config=scenario.config(source=scenario.source(corner_frequency_constant=2.5)))
    assert not np.array_equal(changed.run_stations(**batch), reference.run_stations(**batch))


@pytest.mark.parametrize("layout", ["fortran", "negative", "strided"])
def test_grid_layout_does_not_change_the_traces(scenario, layout):
    rows, cols = 2, 3
    logical = {
        "slip": np.arange(1, 7, dtype=np.float32).reshape(rows, cols) * 10,
        "rupture_time_s": np.arange(6, dtype=np.float32).reshape(rows, cols) * 0.3,
        "rise_time_s": grid(0.5, (rows, cols)),
        "stress_drop_bars": np.linspace(20, 70, 6, dtype=np.float32).reshape(rows, cols),
    }

    def laid_out(a):
        if layout == "fortran":
            return np.asfortranarray(a)
        if layout == "negative":
            return np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
        big = np.zeros((rows * 3, cols * 2), np.float32)
        big[::3, ::2] = a
        return big[::3, ::2]

    batch = stations(2)
    plain = scenario.simulator(slip_model=scenario.slip_model(**logical)).run_stations(**batch)
    other = scenario.simulator(slip_model=scenario.slip_model(**{k: laid_out(v) for k, v in logical.items()}))
    assert np.array_equal(other.run_stations(**batch), plain)


# ---- run_stations arguments -------------------------------------------------------------


def test_run_stations_takes_required_keywords_only(simulator):
    batch = stations(1)
    with pytest.raises(TypeError, match="positional"):
        simulator.run_stations(*batch.values())
    with pytest.raises(TypeError, match="'q_frequency_exponent'"):
        simulator.run_stations(**{k: v for k, v in batch.items() if k != "q_frequency_exponent"})
    with pytest.raises(TypeError, match="'seed'"):
        simulator.run_stations(**batch, seed=batch["station_seed"])


def test_station_seed_accepts_either_64_bit_unsigned_spelling(simulator):
    batch = stations(2)
    spelled = dict(batch, station_seed=batch["station_seed"].astype(np.ulonglong))
    assert np.array_equal(simulator.run_stations(**spelled), simulator.run_stations(**batch))


# The dtype, dimension, contiguity and alignment of each station array: tests/test_models.py.


def test_station_checks_run_in_order(simulator):
    batch = stations(4)
    # every dtype check before any contiguity check, every contiguity check before the lengths
    with pytest.raises(TypeError, match="'kappa_s'"):
        simulator.run_stations(
            **dict(
                batch,
                latitude_deg=np.repeat(batch["latitude_deg"], 2)[::2],
                kappa_s=batch["kappa_s"].astype(np.float64),
            )
        )
    with pytest.raises(TypeError, match="'longitude_deg'"):
        simulator.run_stations(**dict(batch, longitude_deg=batch["longitude_deg"][::2]))


def test_station_arrays_of_different_lengths(simulator):
    batch = stations(4)
    batch["longitude_deg"] = batch["longitude_deg"][:2].copy()
    with pytest.raises(ValueError) as caught:
        simulator.run_stations(**batch)
    assert str(caught.value) == (
        "station arrays must all have the same length; got lengths [4, 2, 4, 4, 4] for "
        "(latitude_deg, longitude_deg, station_seed, kappa_s, q_frequency_exponent)"
    )


def test_empty_strided_station_arrays_pass(simulator):
    empty = {k: np.repeat(v, 2)[::2] for k, v in stations(0).items()}
    assert simulator.run_stations(**empty).shape == (3, 0, NDATA)


# ---- Fatal errors -----------------------------------------------------------------------


def test_fatal_error_raises_panic_exception(tx, panicking, capsys):
    with pytest.raises(tx.__panic_exception__) as caught:
        panicking.run_stations(**stations(1))
    message = str(caught.value)
    assert "-1" in message
    assert capsys.readouterr().err == f"tarvex: fatal error: {message}\n"


def test_panic_exception_escapes_except_exception(tx, panicking):
    with pytest.raises(BaseException) as caught:
        try:
            panicking.run_stations(**stations(1))
        except Exception:  # noqa: BLE001 -- must not catch a panic
            pytest.fail("PanicException was caught as an Exception")
    assert type(caught.value) is tx.__panic_exception__


def test_simulator_stays_usable_after_a_panic(tx, panicking, capsys):
    far = {k: v[:2] for k, v in far_and_near(2).items()}
    for _ in range(2):
        with pytest.raises(tx.__panic_exception__):
            panicking.run_stations(**far_and_near(2))
        quiet = panicking.run_stations(**far)
        assert quiet.shape == (3, 2, NDATA) and not quiet.any()
    capsys.readouterr()


def test_panic_releases_the_partial_buffer(tx, panicking, capsys):
    batch = far_and_near(200)
    size = 3 * 201 * NDATA * 4
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        with pytest.raises(tx.__panic_exception__):
            panicking.run_stations(**batch)
        gc.collect()
        assert tracemalloc.get_traced_memory()[0] - before < size // 2
        assert tracemalloc.get_traced_memory()[1] - before >= size  # it was allocated, then freed
    finally:
        tracemalloc.stop()
    capsys.readouterr()


def test_run_stations_lets_other_threads_run(simulator):
    """With a long switch interval a thread keeps the interpreter lock unless it releases it,
    so the main thread can only run while the worker is still busy if run_stations releases
    the lock. One call lasts milliseconds, which a loaded machine may not give the main thread
    in time: the worker calls again until the main thread has run, for at most a time far
    shorter than the switch interval (after which the lock would change hands anyway)."""
    import sys
    import threading
    import time

    inside, seen, done = threading.Event(), threading.Event(), threading.Event()
    batch = stations(40)

    def worker():
        inside.set()
        deadline = time.monotonic() + 10.0
        while not seen.is_set() and time.monotonic() < deadline:
            simulator.run_stations(**batch)
        done.set()

    previous = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        inside.wait()
        ran_alongside = not done.is_set()
        seen.set()
        thread.join()
    finally:
        sys.setswitchinterval(previous)
    assert ran_alongside
