"""tarvex: stochastic ray-based simulation of high-frequency ground motion at many stations.

The simulation itself is the compiled module ``_tarvex``; its nine classes are re-exported here
(``FaultSegment``, ``SlipModel``, ``VelocityModel1D``, ``SourceParameters``, ``PathParameters``,
``SiteParameters``, ``RecordParameters``, ``HfConfig``, ``Simulator``) with its fatal-error class
``PanicException``. On top of them this package adds:

- :func:`run` and :class:`Stations`: a station table on a thread pool, bit for bit equal to one
  ``Simulator.run_stations`` call;
- :func:`load_scenario`: scenario files (TOML) with slip models from SRF files or NumPy grids,
  velocity tables and station tables, checked with messages that name file, line and field;
- :func:`generate_rupture`: kinematic ruptures from published relations (a ``[rupture]`` table in
  a scenario), :func:`write_srf` to save one as SRF 2.0, and :func:`run_realisations`: a
  scenario run over many ruptures, with the scatter across them;
- :func:`write_outputs`: an HDF5 file of traces and inputs, a CSV table of PGA and PSA, and plots;
- :func:`read_output`: a finished output read back (traces, stations, measures, scenario), or a
  run over rupture realisations as one set of events;
- :func:`to_obspy` and :func:`export`: records as an ObsPy ``Stream`` (``pip install
  'tarvex[obspy]'``), miniSEED or SAC files with StationXML and QuakeML, plain-text files, one
  ASDF file (``tarvex[asdf]``); the measures as OpenQuake ground-motion fields or GeoJSON;
- :func:`merge_broadband`: hybrid broadband records from low-frequency synthetics and these;
- :func:`compare_output`: a finished run against ground-motion models (``pip install
  'tarvex[gmm]'``), writing ``residuals.csv``;
- :func:`site_amplification`: records moved from the simulated ground to each station's own Vs30
  by the BSSA14 site term, linear and nonlinear (done by :func:`run` for stations with a Vs30);
- :func:`intensity_measures`: PGA, PGV, PSA, RotD50/RotD100, Arias intensity and D5-95 of any
  array of records, from the compiled kernel ``tarvex._measures`` (:func:`response_spectrum`:
  the PSA alone);
- the ``tarvex`` command line (``tarvex demo``, ``tarvex run scenario.toml``, ``tarvex export``,
  ``tarvex merge``, ``tarvex compare``).

The scenario readers need only ``tarvex._measures``, whose table of input bounds they hold files
to; the classes and :func:`run` need ``_tarvex``, imported on first use when it could not be
imported at start.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING

from ._version import __version__ as __version__
from .core.measures import STANDARD_PERIODS_S, IntensityMeasures, intensity_measures, response_spectrum
from .core.native import simulator_module
from .field.event import event_of
from .field.site import site_amplification
from .inputs.errors import ScenarioError
from .inputs.physics import Physics
from .inputs.plausibility import plausibility_warnings
from .inputs.rupture import Rupture, generate_rupture
from .inputs.scenario import Scenario, load_scenario
from .inputs.srf import write_srf
from .inputs.stations import Stations
from .running.pool import run

if TYPE_CHECKING:  # what a type checker sees of the names bound at run time below
    from _tarvex import FaultSegment as FaultSegment
    from _tarvex import HfConfig as HfConfig
    from _tarvex import PathParameters as PathParameters
    from _tarvex import RecordParameters as RecordParameters
    from _tarvex import Simulator as Simulator
    from _tarvex import SiteParameters as SiteParameters
    from _tarvex import SlipModel as SlipModel
    from _tarvex import SourceParameters as SourceParameters
    from _tarvex import VelocityModel1D as VelocityModel1D
    from _tarvex import __panic_exception__ as PanicException

    from .exchange.export import export as export
    from .exchange.hybrid import merge_broadband as merge_broadband
    from .exchange.records import to_obspy as to_obspy
    from .products.comparison import compare_output as compare_output
    from .products.realisation_set import read_output as read_output
    from .running.finish import write_outputs as write_outputs
    from .running.realisations import run_realisations as run_realisations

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
    "Physics",
    "run",
    "ScenarioError",
    "Scenario",
    "load_scenario",
    "write_outputs",
    "read_output",
    "to_obspy",
    "export",
    "merge_broadband",
    "compare_output",
    "response_spectrum",
    "intensity_measures",
    "IntensityMeasures",
    "STANDARD_PERIODS_S",
    "event_of",
    "plausibility_warnings",
    "site_amplification",
    "Rupture",
    "generate_rupture",
    "write_srf",
    "run_realisations",
]


try:
    _module = simulator_module()
except ImportError:
    _module = None
else:
    for _name in _NATIVE_CLASSES:
        globals()[_name] = getattr(_module, _name)
    PanicException = _module.__panic_exception__
    del _name

# Names whose modules load on first use: writing outputs and comparing them load h5py and
# matplotlib, the records for other tools load ObsPy when they need it.
_ON_FIRST_USE = {
    "write_outputs": ".running.finish",
    "read_output": ".products.realisation_set",
    "to_obspy": ".exchange.records",
    "export": ".exchange.export",
    "merge_broadband": ".exchange.hybrid",
    "compare_output": ".products.comparison",
    "run_realisations": ".running.realisations",
}


def __getattr__(name: str):
    if name in _NATIVE_CLASSES or name == "PanicException":
        module = simulator_module()
        value = module.__panic_exception__ if name == "PanicException" else getattr(module, name)
        globals()[name] = value
        return value
    if name in _ON_FIRST_USE:
        value = getattr(importlib.import_module(_ON_FIRST_USE[name], __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'tarvex' has no attribute '{name}'")


def __dir__():
    return sorted(set(globals()) | set(__all__))
