"""The files a run leaves in its output folder: one list, so that a run replaces or removes every
file of the run before it and never leaves one of another run's beside its own."""

from __future__ import annotations

from ..products.outputs import OUTPUT_FILES, RESIDUALS_FILE

__all__ = ["RUN_FILES", "RUPTURE_FILE"]

#: The generated rupture of a ``[rupture]`` run (SRF 2.0), for other codes and to run again from ``[slip]``.
RUPTURE_FILE = "rupture.srf"
#: Every file a run leaves in its folder, by kind; a run replaces or removes all of them.
RUN_FILES = {**OUTPUT_FILES, "residuals": RESIDUALS_FILE, "rupture": RUPTURE_FILE}
