"""The one error type of the input readers.

Every problem with a user's input (a scenario file, an SRF file, a velocity table, a station
table) is reported as a :class:`ScenarioError` whose message names the file, the line and the
field, so the command line can print it as it is, without a traceback.
"""

from __future__ import annotations

from pathlib import Path

from .bounds import FLOAT32_MAX


class ScenarioError(ValueError):
    """A bad input file or value; the message says where and what.

    Examples
    --------
    >>> import tarvex
    >>> tarvex.inputs.scenario.parse_scenario("", "bad.toml")
    Traceback (most recent call last):
    ...
    tarvex.inputs.errors.ScenarioError: bad.toml: the table [source] is missing
    """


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


def read_text(path, display: str | None, what: str, encoding: str = "utf-8") -> str:
    """The text of an input file, or a ScenarioError naming ``display`` and saying ``what`` it is."""
    name = display if display is not None else str(path)
    try:
        return Path(path).read_text(encoding=encoding, errors="replace")
    except OSError as exc:
        raise ScenarioError(f"{name}: cannot read the {what}: {exc.strerror or exc}") from None


def read_number(text: str, file: str, line: int | None, field: str) -> float:
    """A decimal number finite in single precision (the simulator's), or a located error."""
    try:
        value = float(text)
    except ValueError:
        raise fail(file, f"could not read '{text}' as a number", line, field) from None
    if value != value or value in (float("inf"), float("-inf")):
        raise fail(file, f"'{text}' is not a finite number", line, field)
    if abs(value) > FLOAT32_MAX:
        raise fail(
            file,
            f"'{text}' is beyond single precision (at most {FLOAT32_MAX:.8g} in size), in which the simulator computes",
            line,
            field,
        )
    return value


def read_integer(text: str, file: str, line: int | None, field: str) -> int:
    """A decimal integer, or a located error."""
    try:
        return int(text)
    except ValueError:
        raise fail(file, f"could not read '{text}' as an integer", line, field) from None
