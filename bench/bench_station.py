"""Station throughput on a fixed, realistic scenario.

One vertical strike-slip segment of 30 x 15 subfaults of 1 km, a six-layer crust over a
half-space, rays [1, 2], 40 s records at dt 0.01 s, fmax 20 Hz. Reports seconds per station
on one thread, subfault-ray pairs per second, and the speed-up of two Python threads over one
on the same batch (the module releases the interpreter lock while it simulates), as medians of
several rounds that alternate the two.

    python bench/bench_station.py [--stations N] [--rounds R]

bench/compare.py runs it with --one-thread --json to set two builds side by side.
"""

import argparse
import json
import statistics
import threading
import time

import numpy as np

import _tarvex as tx

ALONG, DOWN = 30, 15
RAYSET = [1, 2]


def build_simulator():
    rng = np.random.default_rng(2024)
    slip = rng.lognormal(mean=4.0, sigma=0.5, size=(DOWN, ALONG)).astype(np.float32)
    x = (np.arange(ALONG, dtype=np.float32) + 0.5)[None, :]
    z = (np.arange(DOWN, dtype=np.float32) + 0.5)[:, None]
    rupture = (np.hypot(x - 15.0, z - 10.0) / 2.8).astype(np.float32)
    segment = tx.FaultSegment(
        longitude_deg=-118.0,
        latitude_deg=34.0,
        strike_deg=0.0,
        dip_deg=90.0,
        rake_deg=180.0,
        top_depth_km=0.5,
        subfault_length_km=1.0,
        subfault_width_km=1.0,
        hypocentre_along_strike_km=15.0,
        hypocentre_down_dip_km=10.0,
        slip=slip,
        rise_time_s=np.full((DOWN, ALONG), 1.0, np.float32),
        rupture_time_s=rupture,
        stress_drop_bars=np.full((DOWN, ALONG), 50.0, np.float32),
    )
    f32 = lambda *v: np.array(v, np.float32)
    f64 = lambda *v: np.array(v, np.float64)
    velocity = tx.VelocityModel1D(
        thickness_km=f32(1.0, 2.0, 4.0, 8.0, 10.0, 10.0, 0.0),
        vp_km_s=f64(3.2, 4.5, 5.6, 6.2, 6.6, 7.0, 7.9),
        vsh_km_s=f64(1.8, 2.6, 3.2, 3.5, 3.7, 3.9, 4.5),
        density_g_cm3=f64(2.2, 2.4, 2.6, 2.7, 2.8, 2.9, 3.3),
        quality_factor_p=f32(200, 400, 600, 800, 1000, 1200, 1500),
        quality_factor_s=f32(100, 200, 300, 400, 500, 600, 750),
        vs_moho_km_s=4.2,
    )
    config = tx.HfConfig(
        source=tx.SourceParameters(
            corner_frequency_constant=1.0,
            corner_frequency_alpha=0.55,
            rupture_velocity_fraction=0.8,
            rupture_velocity_shallow=0.7,
            rupture_velocity_deep=1.0,
            rupture_velocity_sigma=0.1,
        ),
        path=tx.PathParameters(rayset=RAYSET, path_duration_model=0),
        site=tx.SiteParameters(fmax_hz=20.0),
        record=tx.RecordParameters(duration_s=40.0, dt=0.01),
    )
    return tx.Simulator(config, tx.SlipModel([segment]), velocity)


def stations(n, offset=0):
    k = np.arange(offset, offset + n)
    return dict(
        latitude_deg=(34.0 + 0.05 * np.cos(k)).astype(np.float32),
        longitude_deg=(-118.0 + 0.05 + 0.02 * k).astype(np.float32),
        station_seed=k.astype(np.uint64),
        kappa_s=np.full(n, 0.04, np.float32),
        q_frequency_exponent=np.full(n, 0.6, np.float32),
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stations", type=int, default=24, help="stations per batch (default 24)")
    parser.add_argument("--one-thread", action="store_true", help="time one thread only")
    parser.add_argument("--rounds", type=int, default=5, help="one- and two-thread timings alternated (default 5)")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    parser.add_argument("--traces", help="save the batch's traces to this .npy file")
    args = parser.parse_args()
    n = args.stations
    sim = build_simulator()
    sim.run_stations(**stations(1, offset=1000))  # warm the thread's transform plans

    batch = stations(n)
    start, start_cpu = time.perf_counter(), time.thread_time()
    single = sim.run_stations(**batch)
    one_thread = time.perf_counter() - start
    one_thread_cpu = time.thread_time() - start_cpu
    if args.traces:
        np.save(args.traces, single)
    if args.one_thread:
        if args.json:
            print(json.dumps({"s_per_station": one_thread / n, "cpu_s_per_station": one_thread_cpu / n, "stations": n}))
        else:
            print(f"one thread:  {one_thread / n:.3f} s per station")
        return

    # Two threads sharing the batch as tarvex.run's thread pool does, each taking the next
    # station until none is left (the stations differ in cost, so fixed halves would leave one
    # thread idle at the end), alternated with one thread on the whole batch for several
    # rounds; the speed-up is the median of the rounds' own ratios, since the machine's speed
    # drifts between one timing and the next. Each thread makes its transform plans on a warm-up
    # station first, as the timed thread above did, then both start together.
    each_station = [stations(1, offset=k) for k in range(n)]
    results = [None] * n
    next_station = iter(())
    taking = threading.Lock()
    start_line = threading.Barrier(3)
    finish_line = threading.Barrier(3)

    def work():
        sim.run_stations(**stations(1, offset=1000))
        for _ in range(args.rounds):
            start_line.wait()
            while True:
                with taking:
                    k = next(next_station, None)
                if k is None:
                    break
                results[k] = sim.run_stations(**each_station[k])
            finish_line.wait()

    threads = [threading.Thread(target=work, daemon=True) for _ in range(2)]
    for t in threads:
        t.start()
    ones, twos = [one_thread], []
    for r in range(args.rounds):
        if r > 0:
            start = time.perf_counter()
            sim.run_stations(**batch)
            ones.append(time.perf_counter() - start)
        next_station = iter(range(n))
        start_line.wait()
        start = time.perf_counter()
        finish_line.wait()
        twos.append(time.perf_counter() - start)
        assert np.array_equal(np.concatenate(results, axis=1), single), "threads changed the traces"
    for t in threads:
        t.join()
    one_thread, two_threads = statistics.median(ones), statistics.median(twos)
    speedup = statistics.median(o / t for o, t in zip(ones, twos))

    pairs = ALONG * DOWN * len(RAYSET) * n
    if args.json:
        print(
            json.dumps(
                {
                    "s_per_station": one_thread / n,
                    "cpu_s_per_station": one_thread_cpu / n,
                    "stations": n,
                    "pairs_per_s": pairs / one_thread,
                    "two_thread_speedup": speedup,
                }
            )
        )
        return
    print(f"scenario: {ALONG}x{DOWN} subfaults of 1 km, rays {RAYSET}, 40 s at dt 0.01, fmax 20 Hz, {n} stations")
    print(f"one thread:  {one_thread / n:.3f} s per station, {pairs / one_thread:,.0f} subfault-ray pairs per second")
    print(f"two threads: {two_threads:.2f} s for the batch, speed-up {speedup:.2f}x over one thread")
    each = ", ".join(f"{o / t:.2f}" for o, t in zip(ones, twos))
    print(f"(medians of {args.rounds} rounds; the speed-up of each round: {each})")


if __name__ == "__main__":
    main()
