"""One run of the command line: where it runs, how it is streamed to disk, how it stops and resumes.

Ctrl-C (SIGINT) does not stop the run wherever it happens to be: it asks the run to stop, which
it does within about one station's simulation time, whatever the chunk size: no new chunk is
started, the chunks being simulated stop at their next station and are dropped (a resume
simulates them again), a chunk being written is written whole, the file is closed consistent and
marked incomplete, and the command ends with status 130 and the command line that continues the
run. A second Ctrl-C stops at once (the file is still closed). Every interrupt ends with a
non-zero status, even one that arrives while the finished outputs are being put in place.
"""

from __future__ import annotations

import contextlib
import signal
import sys
import threading
from dataclasses import dataclass
from pathlib import Path

from ..core.measures import STANDARD_PERIODS_S
from ..field.site import site_step_of
from ..field.variability import varied_site_step
from ..inputs.errors import ScenarioError
from ..products.folder import folder_lock
from ..products.run_info import describe_run
from .chunks import content_hash, default_chunk_size
from .finish import finish_outputs
from .loop import RunInterrupted, plan_workers, stream_chunks, trace_length
from .writer import RunFile, check_writable

__all__ = ["Interrupts", "Interrupted", "RunOptions", "run_scenario", "dask_client"]


class Interrupted(Exception):
    """The run stopped on Ctrl-C; ``message`` says what is kept and how to continue."""


class Interrupts:
    """While active, SIGINT (Ctrl-C) and SIGTERM (what batch schedulers and ``kill`` send) only
    raise a flag (the first time) and the run checks it."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self):
        self.count = 0
        self.signum = signal.SIGINT  #: the first signal received
        self._previous: dict = {}
        self._simulating = False

    def __enter__(self) -> Interrupts:
        if threading.current_thread() is threading.main_thread():
            for signum in self.SIGNALS:
                self._previous[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(self, *exc) -> None:
        for signum, previous in self._previous.items():
            signal.signal(signum, previous)
        self._previous = {}

    @property
    def status(self) -> int:
        """The exit status of a run stopped by the signal: 128 + its number, as a shell reports it."""
        return 128 + int(self.signum)

    def _handle(self, signum, frame) -> None:
        self.count += 1
        if self.count == 1:
            self.signum = signum
            name = "Ctrl-C" if signum == signal.SIGINT else signal.Signals(signum).name
            print(
                f"\ntarvex: stopping on {name}; the chunks in flight are dropped (Ctrl-C again to stop at once)",
                file=sys.stderr,
                flush=True,
            )
        if self.count > 1 or self._simulating:
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def simulating(self):
        """While inside, this thread is in a station run that may stop at once: nothing is being
        written, so the first Ctrl-C raises there instead of waiting for the chunk to end."""
        self._simulating = True
        try:
            yield
        finally:
            self._simulating = False

    def __call__(self) -> bool:
        return self.count > 0


@dataclass
class RunOptions:
    out: Path
    threads: int | None = None
    chunk_size: int | None = None
    progress: bool = True
    plots: bool = True
    keep_traces: bool = True
    resume: bool = False
    scheduler: str | None = None
    workers: int | None = None
    dashboard: bool = False
    resume_command: str = ""
    rupture_comments: tuple = ()  #: comment lines of the rupture.srf of a [rupture] run
    #: Draw psa_vs_distance.png; off when a comparison with the models follows and draws it with them.
    psa_plot: bool = True


#: Seconds a dask scheduler has to answer before a run gives up on it.
SCHEDULER_DEADLINE_S = 30.0


def connect_scheduler(client_class, scheduler: str, deadline_s: float = SCHEDULER_DEADLINE_S):
    """A client of the dask scheduler at ``scheduler``, or a one-line ScenarioError: nothing
    there, nothing answering within ``deadline_s`` (dask's own timeout does not cover a peer that
    accepts the connection and never speaks), or something that is not a dask scheduler (an HTTP
    server's answer read as dask's framing asks for exabytes)."""
    outcome: dict = {}

    def connect() -> None:
        try:
            outcome["client"] = client_class(scheduler, timeout=f"{deadline_s}s")
        except BaseException as exc:  # noqa: BLE001 -- handed to the waiting thread
            outcome["error"] = exc

    attempt = threading.Thread(target=connect, name="tarvex-scheduler", daemon=True)
    attempt.start()
    attempt.join(deadline_s + 1.0)
    if attempt.is_alive():
        raise ScenarioError(
            f"--scheduler {scheduler}: no dask scheduler answered within {deadline_s:g} s (something accepts "
            "connections there but does not speak); check the address"
        )
    error = outcome.get("error")
    if error is None:
        return outcome["client"]
    if isinstance(error, (KeyboardInterrupt, SystemExit)):
        raise error
    if isinstance(error, (OSError, TimeoutError)) and not isinstance(error, MemoryError):
        raise ScenarioError(f"--scheduler {scheduler}: cannot reach a dask scheduler there ({error})") from None
    raise ScenarioError(
        f"--scheduler {scheduler}: not a dask scheduler (it answered, but not in dask's protocol: "
        f"{type(error).__name__}); check the address and port"
    ) from None


@contextlib.contextmanager
def dask_client(
    scheduler: str | None,
    workers: int | None,
    threads_per_worker: int | None,
    dashboard: bool = False,
    connect_timeout_s: float = SCHEDULER_DEADLINE_S,
):
    """A client of the cluster at ``scheduler``, or of a LocalCluster of ``workers`` processes
    that is closed at the end; None when neither is given.

    The local cluster listens on the loopback only and, like every dask cluster without TLS, lets
    any local user who finds its port run code as this user. It serves a diagnostic dashboard
    (HTTP, port 8787 or a free one) only with ``dashboard``."""
    if scheduler is None and workers is None:
        yield None
        return
    try:
        import dask
        from distributed import Client, LocalCluster
    except ImportError as exc:
        raise ImportError(
            f"runs on a cluster need dask.distributed ({exc}); install it with: pip install distributed"
        ) from None
    if scheduler is not None:
        client = connect_scheduler(Client, scheduler, connect_timeout_s)
        try:
            yield client
        finally:
            client.close()
        return
    # The worker processes ignore SIGINT: a Ctrl-C in the terminal reaches the whole process group,
    # and the run stops through this process, which closes the cluster itself.
    previous = (
        signal.signal(signal.SIGINT, signal.SIG_IGN) if threading.current_thread() is threading.main_thread() else None
    )
    # dask's scheduler serves HTTP even without its dashboard (status pages on port 8787); without
    # --dashboard it gets a free loopback port and no pages at all, and the workers none either.
    if dashboard:
        serve = {"dashboard_address": "127.0.0.1:8787"}
        routes = {}
    else:
        serve = {"dashboard_address": None, "scheduler_kwargs": {"dashboard_address": "127.0.0.1:0"}}
        routes = {"distributed.scheduler.http.routes": [], "distributed.worker.http.routes": []}
    try:
        with dask.config.set(routes):
            cluster = LocalCluster(
                n_workers=workers,
                threads_per_worker=threads_per_worker or 1,
                processes=True,
                host="127.0.0.1",
                silence_logs=50,
                **serve,
            )
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    try:
        client = Client(cluster)
        if dashboard:
            print(f"tarvex: dask dashboard at {client.dashboard_link}", file=sys.stderr)
        try:
            yield client
        finally:
            client.close()
    finally:
        cluster.close()


def run_identity(scenario) -> tuple:
    """The site step of a run of ``scenario`` (None without one) and the hash its file records:
    what a resume, or a realisation taken as finished, must match."""
    site = site_step_of(scenario, warn=False)  # its range note is among the scenario's warnings
    variability = getattr(scenario, "variability", None)
    if variability is not None:  # the within-event filters follow the site step, in the same place
        site = varied_site_step(site, scenario, variability)
    return site, content_hash(scenario, site=site)


def run_scenario(scenario, options: RunOptions, interrupts: Interrupts, simulator=None, info=None, client=None) -> dict:
    """Simulate the scenario into ``options.out`` (streamed, resumable); returns the written paths.

    ``client``: a dask client to run on, kept open (one cluster serves every realisation of a
    set); without it, ``options`` say where the run goes. Raises :class:`Interrupted` when
    stopped by Ctrl-C, after the file was closed.
    """
    out = Path(options.out)
    simulator = simulator or scenario.simulator()  # checks the scenario before anything is written
    n_time = trace_length(simulator, scenario.stations)
    check_writable(out)
    site, run_hash = run_identity(scenario)
    if info is None:
        info = describe_run(scenario)
    # One run per output folder, from before its first file is made until its outputs are in place.
    with folder_lock(out) as stale:
        if stale:
            print(f"tarvex: note: {out}: taking over the folder from {stale}, which was killed", file=sys.stderr)
        return _run_locked(scenario, options, interrupts, simulator, info, n_time, run_hash, site, client)


def _run_locked(
    scenario, options: RunOptions, interrupts: Interrupts, simulator, info, n_time: int, run_hash: str, site, client
) -> dict:
    out = Path(options.out)
    given = contextlib.nullcontext(client) if client is not None else None
    with given or dask_client(
        options.scheduler, options.workers, options.threads if options.workers else None, dashboard=options.dashboard
    ) as client:
        workers, where = plan_workers(client, options.threads)
        n, realisations = len(scenario.stations), scenario.realisations
        if options.resume:
            runfile = RunFile.resume(out, scenario, info, run_hash=run_hash, keep_traces=options.keep_traces)
        else:
            chunk_size = options.chunk_size or default_chunk_size(n, realisations, workers)
            runfile = RunFile.create(
                out,
                scenario,
                info,
                run_hash=run_hash,
                chunk_size=chunk_size,
                n_time=n_time,
                keep_traces=options.keep_traces,
            )
        try:
            todo = runfile.todo()
            stations_done = runfile.chunks.station_runs - todo.station_runs
            runs = f"{n} stations" + (f" x {realisations} realisations" if realisations > 1 else "")
            resumed = f", resuming with {len(todo)} of {len(runfile.chunks)} chunks to do" if options.resume else ""
            if runfile.redone:
                resumed += f" ({runfile.redone} recorded as done could not be read back and are simulated again)"
            print(
                f"tarvex: {scenario.name}: {runs}, {scenario.record_parameters['duration_s']:g} s at dt "
                f"{scenario.record_parameters['dt']:g} s, on {where}{resumed}",
                file=sys.stderr,
            )
            for result in stream_chunks(
                scenario if client is not None else simulator,
                scenario.stations,
                todo,
                dt=scenario.dt,
                client=client,
                threads=workers,
                keep_traces=options.keep_traces,
                measure=not options.keep_traces,
                realisations=realisations,
                stop=interrupts,
                progress=options.progress,
                stations_done=stations_done,
                site=site,
            ):
                runfile.record(result)
            if interrupts():
                raise RunInterrupted()
            if not runfile.finished:
                runfile.finish(STANDARD_PERIODS_S, scenario.dt, stop=interrupts)
        except (KeyboardInterrupt, RunInterrupted):
            done = int(runfile.done.sum())
            raise Interrupted(
                f"interrupted: {done} of {len(runfile.chunks)} chunks are written in {runfile.path} (marked incomplete); "
                f"continue the run with: {options.resume_command}"
            ) from None
        finally:
            runfile.close()

    try:
        written = finish_outputs(
            out,
            scenario,
            info,
            plots=options.plots,
            stop=interrupts,
            rupture_comments=options.rupture_comments,
            psa_plot=options.psa_plot,
        )
    except (KeyboardInterrupt, RunInterrupted):
        raise Interrupted(
            f"interrupted while the tables and plots were made: every chunk is written in {runfile.path}; "
            f"make them with: {options.resume_command}"
        ) from None
    if interrupts():
        raise Interrupted(f"interrupted, but only after the outputs were complete and in place in {out}")
    return written
