"""How close the simulation comes to real earthquakes: the validation matrix against the region's
ground-motion models (``tarvex validate``), and recorded earthquakes (``tarvex validate --recorded``).

:func:`run_validation` runs the matrix of :mod:`tarvex.validation.matrix` with a regional preset
(:mod:`tarvex.inputs.region`) and writes the summary of its criteria; see ``docs/validation.md``.
"""

from __future__ import annotations

from .run import ValidationResult, run_validation

__all__ = ["run_validation", "ValidationResult"]
