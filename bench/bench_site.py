"""The site step's cost against the simulation's, per station, on the demo scenario.

Half of the demo's stations (every other one) get Vs30 400 m/s and half 760 m/s; each round
simulates a batch of stations on one thread, then moves the same records to their own ground
(tarvex.site_amplification: the shaping passes and the filter, as the run's chunks do it), and
separately measures the reference ground's RotD50 PGA and PSA that the command line keeps beside
the site's own. Reports medians over rounds, and the RotD50 ratios amplified / reference at
0.2-1 s with BSSA14's factors and the PGA of both groups.

    python bench/bench_site.py [--stations N] [--rounds R]
"""

import argparse
import statistics
import tempfile
import time

import numpy as np

import tarvex
from tarvex.field import site
from tarvex.inputs.demo import write_demo_inputs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stations", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="tarvex-site-")
    write_demo_inputs(folder)
    scenario = tarvex.load_scenario(f"{folder}/demo.toml")
    simulator = scenario.simulator()
    reference_vs30 = site.vs30_of(scenario.velocity)
    n_all = len(scenario.stations)
    pick = np.linspace(0, n_all - 1, args.stations).round().astype(int)
    stations = scenario.stations[pick]
    vs30 = np.where(np.arange(len(stations)) % 2 == 0, 400.0, 760.0)
    simulate, amplify, measure = [], [], []
    for _ in range(args.rounds):
        start = time.perf_counter()
        traces = simulator.run_stations(**stations.run_arguments())
        simulate.append(time.perf_counter() - start)
        start = time.perf_counter()
        amplified, factors = tarvex.site_amplification(traces, scenario.dt, vs30, reference_vs30_m_s=reference_vs30)
        amplify.append(time.perf_counter() - start)
        start = time.perf_counter()
        tarvex.intensity_measures(traces, scenario.dt)
        measure.append(time.perf_counter() - start)
    per = lambda times: statistics.median(times) / len(stations) * 1000.0  # noqa: E731
    print(f"{len(stations)} demo stations, {args.rounds} rounds, one thread, medians per station:")
    print(f"  simulation                 {per(simulate):8.2f} ms")
    print(
        f"  site step                  {per(amplify):8.2f} ms  ({per(amplify) / per(simulate):.1%} of the simulation)"
    )
    print(
        f"  reference-ground measures  {per(measure):8.2f} ms  ({per(measure) / per(simulate):.1%}; kept by tarvex run)"
    )
    periods = np.array([0.2, 0.3, 0.5, 0.75, 1.0])
    before = tarvex.intensity_measures(traces, scenario.dt, periods)
    after = tarvex.intensity_measures(amplified, scenario.dt, periods)
    ratio = np.log(after.rotd50 / before.rotd50)
    pga_rock = site.rock_pga_g(before.pga_rotd50, reference_vs30)
    target = site.ln_amplification(vs30, reference_vs30, pga_rock, np.concatenate([[0.0], periods]))
    print(f"RotD50 ln(amplified / reference), mean over stations, against BSSA14 (reference {reference_vs30:g} m/s):")
    print("  Vs30   " + "".join(f"{p:>14g}s" for p in periods))
    for value in (400.0, 760.0):
        rows = vs30 == value
        cells = "".join(
            f"  {ratio[rows, k].mean():+.3f}/{target[rows, k + 1].mean():+.3f}" for k in range(periods.size)
        )
        print(f"  {value:4g} {cells}   (simulated/model)")
        g = after.pga_rotd50[rows] / site.G_CM_S2
        print(
            f"        PGA {g.min():.3f}-{g.max():.3f} g (reference ground {before.pga_rotd50[rows].max() / site.G_CM_S2:.3f} g at most); "
            f"ln PGA ratio - model {np.mean(np.log(after.pga_rotd50[rows] / before.pga_rotd50[rows]) - target[rows, 0]):+.3f}"
        )
    del factors


if __name__ == "__main__":
    main()
