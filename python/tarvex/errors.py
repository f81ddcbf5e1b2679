"""The one error type of the input readers.

Every problem with a user's input (a scenario file, an SRF file, a velocity table, a station
table) is reported as a :class:`ScenarioError` whose message names the file, the line and the
field, so the command line can print it as it is, without a traceback.
"""

from __future__ import annotations


class ScenarioError(ValueError):
    """A bad input file or value; the message says where and what."""


def where(file: str, line: int | None = None, field: str | None = None) -> str:
    """The location prefix of a message: ``file, line 7, field 'lat'``."""
    parts = [str(file)]
    if line is not None:
        parts.append(f"line {line}")
    if field is not None:
        parts.append(f"field '{field}'")
    return ", ".join(parts)


def fail(file: str, message: str, line: int | None = None, field: str | None = None) -> ScenarioError:
    """A ScenarioError located at ``file``/``line``/``field`` (returned, for ``raise fail(...)``)."""
    return ScenarioError(f"{where(file, line, field)}: {message}")


def read_number(text: str, file: str, line: int | None, field: str) -> float:
    """A finite decimal number, or a located error."""
    try:
        value = float(text)
    except ValueError:
        raise fail(file, f"could not read '{text}' as a number", line, field) from None
    if value != value or value in (float("inf"), float("-inf")):
        raise fail(file, f"'{text}' is not a finite number", line, field)
    return value


def read_integer(text: str, file: str, line: int | None, field: str) -> int:
    """A decimal integer, or a located error."""
    try:
        return int(text)
    except ValueError:
        raise fail(file, f"could not read '{text}' as an integer", line, field) from None
