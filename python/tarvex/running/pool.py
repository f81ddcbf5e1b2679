"""Running a station table on a thread pool, or on a dask cluster: :func:`tarvex.run`.

:meth:`Simulator.run_stations` releases the interpreter lock while it simulates, and every station
draws from its own seeded random streams, so a table can be cut into chunks that run on several
threads at once and still give, bit for bit, the array that one call over the whole table gives.
"""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ..core.physics import PhysicsSimulator, with_physics
from ..field.site import SiteStep, site_step_of
from ..inputs.physics import Physics
from ..inputs.scenario import Scenario
from ..inputs.stations import Stations
from .chunks import default_chunk_size, plan_chunks
from .loop import is_scenario, plan_workers, stream_chunks, trace_length

if TYPE_CHECKING:
    from _tarvex import Simulator

__all__ = ["Stations", "run"]


def run(
    simulator: Simulator | PhysicsSimulator | Scenario,
    stations: Stations | None = None,
    threads: int | None = None,
    chunk_size: int | None = None,
    progress: bool = True,
    client: Any = None,
    physics: Physics | None = None,
) -> npt.NDArray[np.float32]:
    """Simulate every station of ``stations`` on a pool of ``threads`` threads, or on a cluster.

    ``simulator`` is a :class:`Simulator` or a :class:`tarvex.Scenario` (whose Simulator is built
    here, or on each worker); ``stations`` defaults to the scenario's table. With ``client`` (a
    ``dask.distributed.Client``) the table is cut into chunks that run on the cluster's workers,
    which build the Simulator from the scenario once each; a scenario is needed then.

    Returns the float32 array (3, n_station, n_time) in cm/s^2, components 090/000/vertical,
    equal bit for bit to ``simulator.run_stations(...)`` called once over the whole table,
    whatever the number of threads or workers and the chunk size.
    ``threads`` defaults to the usable cores; ``chunk_size`` (stations per call) defaults to a
    size that gives each thread several chunks, for load balance and a lively progress bar.
    A progress bar is shown when ``progress`` is true and the run lasts more than a second.

    Stations with a Vs30 (``stations.vs30_m_s``) are moved from the simulated ground to their own
    by the BSSA14 site term (:mod:`tarvex.field.site`), chunk by chunk where each was simulated,
    unless the scenario says ``[site] amplification = "none"``; the others keep the traces
    ``run_stations`` gives, bit for bit. The simulated ground's Vs30 is the scenario's
    (``[site] reference_vs30_m_s``, else its crust's top 30 m); stations with a Vs30 need a Scenario.

    ``physics`` (a :class:`tarvex.Physics`) replaces the scenario's ``[physics]`` options, or runs a
    Simulator with them; None keeps the scenario's (a Simulator then runs the method as it is).

    Parameters
    ----------
    simulator : Simulator or Scenario
        What to run; a Scenario brings its stations and its site step.
    stations : Stations, optional
        The stations; by default the scenario's.
    threads : int, optional
        Threads of the pool; by default the usable cores.
    chunk_size : int, optional
        Stations per call of ``run_stations``, at least 1.
    progress : bool, optional
        Show a progress bar when the run lasts more than a second.
    client : dask.distributed.Client, optional
        Run on the cluster's workers instead (a Scenario is needed then).
    physics : Physics, optional
        Options beyond the method, replacing the scenario's ``[physics]``.

    Returns
    -------
    numpy.ndarray
        float32 acceleration in cm/s², shaped (3, n_station, n_time), components 090 (east),
        000 (north) and vertical (up).

    Raises
    ------
    TypeError
        No stations with a Simulator, or stations that are not a :class:`Stations` table.
    ValueError
        A chunk size below 1, or an input the simulator refuses, naming it.

    Examples
    --------
    >>> import tarvex
    >>> from tarvex.inputs.demo import demo_scenario_path
    >>> scenario = tarvex.load_scenario(demo_scenario_path())
    >>> tarvex.run(scenario, scenario.stations[:2], threads=1, progress=False).shape
    (3, 2, 3000)
    """
    if physics is not None:
        simulator = _with_physics(simulator, physics)
    scenario_given = is_scenario(simulator)
    if stations is None:
        if not scenario_given:
            raise TypeError("stations are needed with a Simulator (a Scenario brings its own)")
        stations = simulator.stations
    if not isinstance(stations, Stations):
        raise TypeError(f"stations must be a tarvex.Stations table, not {type(stations).__name__}")
    workers, _ = plan_workers(client, threads)
    site = _site_step(simulator, stations, scenario_given)
    n = len(stations)
    chunk_size = default_chunk_size(n, 1, workers) if chunk_size is None else int(chunk_size)
    if chunk_size < 1:
        raise ValueError(f"chunk_size must be at least 1; got {chunk_size}")

    # On a cluster, the local build also checks the scenario before anything is sent out.
    local = simulator.simulator() if scenario_given else simulator
    n_time = trace_length(local, stations)
    out = np.empty((3, n, n_time), dtype=np.float32)
    if n == 0:
        return out
    results = stream_chunks(
        simulator if client is not None else local,
        stations,
        plan_chunks(n, 1, chunk_size),
        dt=simulator.dt if scenario_given else 0.0,
        client=client,
        threads=workers,
        progress=progress,
        site=site,
    )
    for result in results:
        chunk = result.chunk
        out[:, chunk.start : chunk.stop, :] = result.traces
    return out


def _with_physics(source, physics):
    """``source`` (Scenario or Simulator) running with the options ``physics``."""
    if not isinstance(physics, Physics):
        raise TypeError(f"physics must be a tarvex.Physics, not {type(physics).__name__}")
    if is_scenario(source):
        values = {key: value for key, value in source.values.items() if key != "physics"}
        if physics.active:
            values["physics"] = physics.table()  # recorded with the scenario's values in the outputs
        return dataclasses.replace(source, physics=physics, values=values)
    return with_physics(source, physics)


def _site_step(source, stations: Stations, scenario_given: bool) -> SiteStep | None:
    """The run's site step, or None: no station has a Vs30, or the scenario turns it off."""
    if not np.isfinite(stations.vs30_m_s).any():
        return None
    if not scenario_given:
        raise ValueError(
            "stations with a Vs30 need a Scenario (a Simulator knows neither its sample interval nor the Vs30 "
            "of its ground): run the scenario, or apply tarvex.site_amplification to the traces"
        )
    return site_step_of(source, stations, rock_measures=False)
