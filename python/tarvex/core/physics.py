"""A Simulator run with physics beyond the method: :func:`with_physics` wraps a
``_tarvex.Simulator`` so that its ``run_stations`` goes through ``tarvex._physics`` with the options
of a :class:`tarvex.Physics`. With no option on, the Simulator itself is returned."""

from __future__ import annotations

import importlib

__all__ = ["PhysicsSimulator", "physics_module", "with_physics"]


def physics_module():
    """The compiled module ``tarvex._physics``, with a clear error when it is not built or installed."""
    try:
        return importlib.import_module("tarvex._physics")
    except ImportError as exc:
        raise ImportError(
            f"tarvex's physics options need the compiled module tarvex._physics, which could not be imported "
            f"({exc}); install the package with pip"
        ) from exc


class PhysicsSimulator:
    """A ``_tarvex.Simulator`` whose stations run with ``physics``; it answers ``run_stations`` as the
    Simulator does (same arguments, same array), and passes every other attribute through."""

    def __init__(self, simulator, physics) -> None:
        if isinstance(simulator, PhysicsSimulator):
            simulator = simulator.simulator
        self.simulator = simulator
        self.physics = physics
        self._arguments = physics.run_arguments()
        self._module = physics_module()

    def run_stations(self, *, latitude_deg, longitude_deg, station_seed, kappa_s, q_frequency_exponent):
        return self._module.run_stations(
            self.simulator,
            **self._arguments,
            latitude_deg=latitude_deg,
            longitude_deg=longitude_deg,
            station_seed=station_seed,
            kappa_s=kappa_s,
            q_frequency_exponent=q_frequency_exponent,
        )

    def __getattr__(self, name):
        if name in ("simulator", "physics"):  # not yet set (while unpickling)
            raise AttributeError(name)
        return getattr(self.simulator, name)

    def __reduce__(self):
        return (PhysicsSimulator, (self.simulator, self.physics))


def with_physics(simulator, physics):
    """``simulator`` running with ``physics`` (a :class:`tarvex.Physics`, or None for none)."""
    if physics is None or not physics.active:
        return simulator.simulator if isinstance(simulator, PhysicsSimulator) else simulator
    return PhysicsSimulator(simulator, physics)
