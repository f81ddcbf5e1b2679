"""The compiled modules, loaded on first use with an error that says what to do when they are missing.

``_tarvex`` is the simulator (its nine classes and ``PanicException``); ``tarvex._measures`` is the
intensity-measure kernel. The readers of scenario files work without either, so nothing here is
imported before it is needed.
"""

from __future__ import annotations

import importlib
import os

FIXTURE_RNG_VARIABLE = "CORVANE_FIXTURE_RNG"


def simulator_module():
    """The compiled module ``_tarvex``, with a clear error when it is not built or installed."""
    try:
        return importlib.import_module("_tarvex")
    except ImportError as exc:
        raise ImportError(
            "tarvex needs its compiled extension module _tarvex, which could not be imported "
            f"({exc}); install the package with pip, or put the build folder on PYTHONPATH"
        ) from exc


def measures_module():
    """The compiled module ``tarvex._measures``, with a clear error when it is not built or installed."""
    try:
        return importlib.import_module("tarvex._measures")
    except ImportError as exc:
        raise ImportError(
            f"tarvex's intensity measures need the compiled module tarvex._measures, which could not be imported "
            f"({exc}); install the package with pip"
        ) from exc


def fixture_rng_note() -> str | None:
    """What to say when CORVANE_FIXTURE_RNG is set (to anything): the traces are not the real draws."""
    if FIXTURE_RNG_VARIABLE not in os.environ:
        return None
    return (
        "CORVANE_FIXTURE_RNG is set, so every station draws from the simple fixture generator meant for tests, "
        "not from its seeded random stream; unset it for real simulations"
    )
