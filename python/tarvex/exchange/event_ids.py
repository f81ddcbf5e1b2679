"""Event identifiers: one name per simulated event, the same in every file that names it.

A run of a scenario is a set of events: rupture realisation ``k`` (``[rupture] realisations``)
recorded with noise realisation ``m`` (``[stations] realisations``) is one event, as a recorded
earthquake is one event whatever the stations. Its identifier is

    ``<scenario>_r<k>_n<m>``          e.g. ``northridge_mw6_7_r0_n0``

where ``<scenario>`` is the scenario's name made safe (:func:`scenario_slug`): lower case, every run
of characters other than ``a-z`` and ``0-9`` one underscore, at most :data:`SLUG_LENGTH`
characters, ``tarvex`` when nothing is left. A plain run (one rupture, one noise realisation) is
``<scenario>_r0_n0``: the form does not depend on the size of the set, so an event keeps its name
when more realisations are added.

Why this alphabet: the identifier is used verbatim in

- QuakeML, as the resource id ``smi:local/<event id>`` (:func:`resource_id`); gmprocess takes the
  event id back from it by removing ``smi:local/``, and QuakeML allows no space in a resource id;
- ASDF waveform tags ``<event id>_<label>`` (:func:`waveform_tag`), which pyasdf restricts to
  ``[a-z_0-9]+``;
- file and folder names (gmprocess makes one folder per event), hence no slash.

Two scenario names that differ only in case or punctuation (``Mw 6.3`` and ``mw6_3``) give the same
slug: the identifier is unique within a scenario's set of events, not across scenarios named alike.
"""

from __future__ import annotations

import re

__all__ = ["event_id", "parse_event_id", "resource_id", "waveform_tag", "scenario_slug", "SLUG_LENGTH"]

#: Longest scenario part of an identifier (characters).
SLUG_LENGTH = 48
_UNSAFE = re.compile(r"[^a-z0-9]+")
_EVENT_ID = re.compile(r"^([a-z0-9_]+)_r([0-9]+)_n([0-9]+)$")
_LABEL = re.compile(r"^[a-z0-9_]+$")
#: The QuakeML authority gmprocess reads event ids under.
RESOURCE_PREFIX = "smi:local/"


def scenario_slug(name) -> str:
    """The scenario part of an event identifier: ``name`` lower-cased, each run of other characters
    than ``a-z0-9`` (accented letters included) one ``_``, trimmed, cut to :data:`SLUG_LENGTH`;
    ``tarvex`` when empty."""
    slug = _UNSAFE.sub("_", str(name).lower()).strip("_")[:SLUG_LENGTH].rstrip("_")
    return slug or "tarvex"


def _index(value, what: str) -> int:
    if isinstance(value, bool) or int(value) != value or int(value) < 0:
        raise ValueError(f"{what} must be a whole number from 0; got {value!r}")
    return int(value)


def event_id(scenario, rupture: int = 0, noise: int = 0) -> str:
    """The identifier of rupture realisation ``rupture`` with noise realisation ``noise`` of the
    scenario named ``scenario`` (a name, or anything with a ``name`` attribute)."""
    name = getattr(scenario, "name", scenario)
    return f"{scenario_slug(name)}_r{_index(rupture, 'rupture')}_n{_index(noise, 'noise')}"


def parse_event_id(text: str) -> tuple[str, int, int]:
    """``(scenario slug, rupture, noise)`` of an identifier made by :func:`event_id`; also takes
    the QuakeML resource id. Raises ValueError for anything else."""
    text = str(text)
    if text.startswith(RESOURCE_PREFIX):
        text = text[len(RESOURCE_PREFIX) :]
    match = _EVENT_ID.match(text)
    if match is None:
        raise ValueError(f"'{text}' is not a tarvex event id (<scenario>_r<rupture>_n<noise>)")
    return match[1], int(match[2]), int(match[3])


def resource_id(event: str) -> str:
    """The QuakeML resource id of the event ``event``: ``smi:local/<event id>``."""
    parse_event_id(event)
    return RESOURCE_PREFIX + event


def waveform_tag(event: str, label: str) -> str:
    """The ASDF waveform tag of the event's records processed as ``label``: ``<event id>_<label>``,
    the tag gmprocess queries (``f"{event_id}_{label}"``)."""
    parse_event_id(event)
    if not _LABEL.match(str(label)):
        raise ValueError(f"a waveform label is made of a-z, 0-9 and _; got '{label}'")
    return f"{event}_{label}"
