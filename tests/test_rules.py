"""The input rules at their edges: the values each must take and refuse, however they are typed."""

import math

import numpy as np
import pytest

from tarvex.inputs import rules


@pytest.mark.parametrize(
    "rule, value, holds",
    [
        (rules.SEED, 0, True),
        (rules.SEED, np.uint64(2**64 - 1), True),  # the largest word, not rounded through float
        (rules.SEED, 2**64, False),
        (rules.SEED, 3.0, True),  # a whole float is a whole number
        (rules.SEED, 3.5, False),
        (rules.SEED, True, False),  # a boolean is not a number
        (rules.SEED, math.nan, False),
        (rules.REALISATIONS, 0, False),
        (rules.REALISATIONS, rules.MAX_REALISATIONS, True),
        (rules.REALISATIONS, rules.MAX_REALISATIONS + 1, False),
        (rules.VS30, math.nan, False),  # a Vs30 that must be given
        (rules.STATION_VS30, math.nan, True),  # a station without its own
        (rules.STATION_VS30, math.inf, False),
        (rules.STATION_VS30, 0.0, False),
        (rules.VS30, 50.0, True),  # the softest ground there is
        (rules.VS30, 49.9, False),
        (rules.STATION_VS30, 5000.0, True),
        (rules.STATION_VS30, 5001.0, False),
        (rules.MAGNITUDE_MW, 10.0, False),
        (rules.RUPTURE["dip_deg"], 90.0, True),
        (rules.RUPTURE["dip_deg"], 0.0, False),
        (rules.RUPTURE["stress_drop_bars"], 1e4, True),
        (rules.RUPTURE["stress_drop_bars"], 1e4 * (1 + 1e-9), False),
        (rules.AMPLIFICATION, "BSSA14", True),
        (rules.AMPLIFICATION, "bssa14", False),
    ],
)
def test_a_rule_takes_and_refuses_values_at_its_edges(rule, value, holds):
    assert rule.holds(value) is holds
    assert (rule.problem(value) is None) is holds
    if not holds:
        with pytest.raises(ValueError, match=r"^the_value (must|a|must be) "):
            rule.check(value, "the_value")
