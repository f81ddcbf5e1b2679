"""tarvex: stochastic ray-based simulation of high-frequency ground motion at many stations.

The simulation itself is the compiled module ``_tarvex``; its nine classes are re-exported here
(``FaultSegment``, ``SlipModel``, ``VelocityModel1D``, ``SourceParameters``, ``PathParameters``,
``SiteParameters``, ``RecordParameters``, ``HfConfig``, ``Simulator``) with its fatal-error class
``PanicException``. On top of them this package adds:

- :func:`run` and :class:`Stations`: a station table on a thread pool, bit for bit equal to one
  ``Simulator.run_stations`` call;
- :func:`load_scenario`: scenario files (TOML) with slip models from SRF files or NumPy grids,
  velocity tables and station tables, checked with messages that name file, line and field;
- :func:`write_outputs`: an HDF5 file of traces and inputs, a CSV table of PGA and PSA, and plots;
- :func:`read_output`: a finished output read back (traces, stations, measures, scenario);
- :func:`to_obspy` and :func:`export`: records as an ObsPy ``Stream`` (``pip install
  'tarvex[obspy]'``), miniSEED, SAC or plain-text files;
- :func:`merge_broadband`: hybrid broadband records from low-frequency synthetics and these;
- :func:`intensity_measures`: PGA, PGV, PSA, RotD50/RotD100, Arias intensity and D5-95 of any
  array of records, from the compiled kernel ``tarvex._measures`` (:func:`response_spectrum`:
  the PSA alone);
- the ``tarvex`` command line (``tarvex demo``, ``tarvex run scenario.toml``, ``tarvex export``,
  ``tarvex merge``).

The scenario readers work without the compiled modules; the classes and :func:`run` need
``_tarvex``, imported on first use when it could not be imported at start, and the intensity
measures need ``tarvex._measures``.
"""

from __future__ import annotations

from .errors import ScenarioError
from .event import event_of
from .plausibility import plausibility_warnings
from .measures import STANDARD_PERIODS_S, IntensityMeasures, intensity_measures, response_spectrum
from .runner import run
from .stations import Stations
from .scenario import Scenario, load_scenario

__version__ = "0.1.0"

_NATIVE_CLASSES = (
    "FaultSegment",
    "SlipModel",
    "VelocityModel1D",
    "SourceParameters",
    "PathParameters",
    "SiteParameters",
    "RecordParameters",
    "HfConfig",
    "Simulator",
)

__all__ = [
    *_NATIVE_CLASSES,
    "PanicException",
    "Stations",
    "run",
    "ScenarioError",
    "Scenario",
    "load_scenario",
    "write_outputs",
    "read_output",
    "to_obspy",
    "export",
    "merge_broadband",
    "response_spectrum",
    "intensity_measures",
    "IntensityMeasures",
    "STANDARD_PERIODS_S",
    "event_of",
    "plausibility_warnings",
]


def _native():
    """The compiled module, with a clear error when it is not built or installed."""
    try:
        import _tarvex
    except ImportError as exc:
        raise ImportError(
            "tarvex needs its compiled extension module _tarvex, which could not be imported "
            f"({exc}); install the package with pip, or put the build folder on PYTHONPATH"
        ) from exc
    return _tarvex


try:
    _module = _native()
except ImportError:
    _module = None
else:
    for _name in _NATIVE_CLASSES:
        globals()[_name] = getattr(_module, _name)
    PanicException = _module.__panic_exception__
    del _name


_EXCHANGE = {"read_output": ".results", "to_obspy": ".exchange", "export": ".exchange", "merge_broadband": ".broadband"}


def __getattr__(name: str):
    if name in _NATIVE_CLASSES or name == "PanicException":
        module = _native()
        value = module.__panic_exception__ if name == "PanicException" else getattr(module, name)
        globals()[name] = value
        return value
    if name == "write_outputs":  # h5py and matplotlib load only when outputs are written
        from .outputs import write_outputs

        return write_outputs
    if name in _EXCHANGE:  # records for other tools: their modules load on first use
        import importlib

        value = getattr(importlib.import_module(_EXCHANGE[name], __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'tarvex' has no attribute '{name}'")


def __dir__():
    return sorted(set(globals()) | set(__all__))
