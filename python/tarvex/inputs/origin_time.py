"""Origin times: read from what users and files give, written as ISO 8601 UTC text.

A record's samples are timed from the origin time of its earthquake. A scenario may name one
(``[scenario] origin_time``); without it every record refers to the Unix epoch.
"""

from __future__ import annotations

import datetime as _dt

import numpy as np

__all__ = ["DEFAULT_ORIGIN_TIME", "parse_origin_time", "iso_text", "origin_time_text", "text_of"]

#: Origin time given to records whose scenario names none: the Unix epoch, 1970-01-01T00:00:00Z.
DEFAULT_ORIGIN_TIME = _dt.datetime(1970, 1, 1, tzinfo=_dt.UTC)


def text_of(value) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8")
    if isinstance(value, np.ndarray) and value.shape == ():
        return text_of(value[()])
    return str(value)


def parse_origin_time(value) -> _dt.datetime:
    """An origin time as an aware UTC datetime, from a datetime (naive ones are taken as UTC),
    an ISO 8601 text, or a number of seconds since the epoch."""
    if isinstance(value, _dt.datetime):
        return value.replace(tzinfo=_dt.UTC) if value.tzinfo is None else value.astimezone(_dt.UTC)
    if isinstance(value, _dt.date):
        return _dt.datetime(value.year, value.month, value.day, tzinfo=_dt.UTC)
    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool):
        return DEFAULT_ORIGIN_TIME + _dt.timedelta(seconds=float(value))
    if hasattr(value, "datetime") and not isinstance(value, (str, bytes)):  # ObsPy's UTCDateTime
        return parse_origin_time(value.datetime)
    text = text_of(value).strip()
    try:
        return parse_origin_time(_dt.datetime.fromisoformat(text.replace("Z", "+00:00").replace("z", "+00:00")))
    except ValueError:
        raise ValueError(
            f"could not read the origin time '{text}': give an ISO 8601 date and time such as 2019-07-06T03:19:53Z"
        ) from None


def iso_text(moment: _dt.datetime) -> str:
    """An aware datetime as ISO 8601 UTC text, ``Z`` for the zone, microseconds only when there are some."""
    text = moment.isoformat(timespec="microseconds" if moment.microsecond else "seconds")
    return text.replace("+00:00", "Z")


def origin_time_text(value) -> str:
    """An origin time (ISO 8601 text, date or date-time) as an ISO 8601 UTC text; ValueError if it is none.

    A time without a zone is taken as UTC; a date alone as its midnight.
    """
    return iso_text(parse_origin_time(value))
