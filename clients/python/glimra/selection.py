"""Which entry of a Pareto front a fitted model uses."""

from __future__ import annotations

import math
from typing import Optional, Sequence

#: Entries whose error is at most this many times the best error compete on
#: their trade-off; the rest are too inaccurate to be chosen. glimra-search
#: uses the same factor for the entry it marks.
ERROR_FACTOR = 2.0

RULES = ("best", "accuracy")


def choose(complexities: Sequence[float], errors: Sequence[float], rule: str = "best",
           factor: float = ERROR_FACTOR) -> Optional[int]:
    """The index of the chosen entry, or None when no error is finite.

    "accuracy": the lowest error (the simpler entry on a tie).
    "best": among the entries whose error is within `factor` of the lowest,
    the one whose error fell most, in log terms, per unit of complexity
    added since the next simpler entry of the front: the point where
    complexity stops buying accuracy. The simplest entry has no simpler
    one and counts a drop of 0; an exact entry (error 0) after an inexact
    one counts an infinite drop. Ties go to the simpler entry.
    """
    if rule not in RULES:
        raise ValueError(f"model_selection must be one of {RULES}, not {rule!r}")
    order = sorted((i for i, e in enumerate(errors) if math.isfinite(e) and math.isfinite(complexities[i])),
                   key=lambda i: (complexities[i], abs(errors[i])))
    if not order:
        return None
    error = [abs(errors[i]) for i in order]
    best = min(error)
    if rule == "accuracy":
        return order[error.index(best)]

    def log(e):
        return math.log(e) if e > 0 else -math.inf

    chosen, chosen_drop = None, -math.inf
    for k, i in enumerate(order):
        if k == 0:
            drop = 0.0
        else:
            steps = complexities[i] - complexities[order[k - 1]]
            fall = log(error[k - 1]) - log(error[k])
            if math.isnan(fall) or fall <= 0:
                drop = 0.0
            else:
                drop = fall / steps if steps > 0 else math.inf
        if error[k] <= best * factor and drop > chosen_drop:
            chosen, chosen_drop = i, drop
    return chosen
