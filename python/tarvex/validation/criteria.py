"""The criteria of the validation, as rows of a summary table: criterion, measured, threshold, pass.

A row passes when its measured value lies within the threshold (|measured| <= threshold); a
value that could not be measured (no station in a bin, no model at a period) fails and says so.
"""

from __future__ import annotations

import csv
import json
import math
from dataclasses import asdict, dataclass
from pathlib import Path

import numpy as np

from .statistics import bin_labels, worst

__all__ = ["Criterion", "criterion_from", "write_summary", "verdict_line"]

#: Threshold of every criterion (ln units), as the region's models are trusted to about that.
THRESHOLD = 0.3


@dataclass(frozen=True)
class Criterion:
    criterion: str
    case: str
    measured: float
    threshold: float
    passed: bool
    where: str  #: where the measured value was taken (the worst bin and period)

    def as_row(self) -> dict:
        row = asdict(self)
        row["measured"] = None if not math.isfinite(self.measured) else round(self.measured, 4)
        row["result"] = "pass" if self.passed else "fail"
        del row["passed"]
        return row


def criterion_from(
    criterion: str, case: str, values: np.ndarray, rows: list[str], columns: list[str], threshold=THRESHOLD
) -> Criterion:
    """The row whose measured value is the entry of ``values`` (rows x columns) largest in size."""
    value, index = worst(values)
    if not index:
        return Criterion(criterion, case, math.nan, threshold, False, "not measured")
    where = f"{rows[index[0]]}, {columns[index[1]]}" if len(index) == 2 else rows[index[0]]
    return Criterion(criterion, case, value, threshold, bool(abs(value) <= threshold), where)


def bias_rows(case: str, mean: np.ndarray, labels: list[str], edges, what: str) -> list[Criterion]:
    """The bias row (every bin within the threshold) and the spread row (a period's bin means) of a case."""
    bins = [f"{b} km" for b in bin_labels(edges)]
    bias = criterion_from(f"{what} bias per bin", case, mean, bins, labels)
    finite = np.isfinite(mean)
    with np.errstate(invalid="ignore"):
        spread = np.where(
            finite.sum(axis=0) > 1,
            np.nanmax(np.where(finite, mean, np.nan), axis=0) - np.nanmin(np.where(finite, mean, np.nan), axis=0),
            np.nan,
        )
    spread_row = criterion_from(f"{what} spread of bin means", case, spread, labels, [])
    return [bias, spread_row]


def verdict_line(row: Criterion) -> str:
    measured = "not measured" if not math.isfinite(row.measured) else f"{row.measured:+.2f}"
    mark = "PASS" if row.passed else "FAIL"
    return f"{mark}  {row.criterion:<38} {row.case:<32} {measured:>6} (|x| <= {row.threshold:g})  at {row.where}"


def write_summary(out: Path, rows: list[Criterion], meta: dict) -> list[Path]:
    """``summary.csv`` and ``summary.json`` (with ``meta``: region, matrix, times) in ``out``."""
    out = Path(out)
    fields = ["criterion", "case", "measured", "threshold", "result", "where"]
    csv_path = out / "summary.csv"
    with open(csv_path, "w", newline="", encoding="utf-8") as handle:
        writer = csv.DictWriter(handle, fieldnames=fields)
        writer.writeheader()
        for row in rows:
            writer.writerow(row.as_row())
    json_path = out / "summary.json"
    json_path.write_text(
        json.dumps({**meta, "criteria": [row.as_row() for row in rows]}, indent=1, allow_nan=False) + "\n",
        encoding="utf-8",
    )
    return [csv_path, json_path]
