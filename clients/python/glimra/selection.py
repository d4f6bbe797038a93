"""Which entry of a Pareto front a fitted model uses."""

from __future__ import annotations

import math
from typing import Optional, Sequence

#: Entries whose (held-out) error is at most this many times the best error
#: compete on their trade-off; the rest are too inaccurate to be chosen:
#: on new rows an entry a hundredth worse is as good as the best, one much
#: worse is not, however much simpler. glimra-search uses the same factor.
ERROR_FACTOR = 1.01

#: The same without held-out rows: errors on the rows fitted on fall with
#: every term, noise or not, so the band is wider (as in glimra-search).
FITTED_ERROR_FACTOR = 2.0

#: An entry whose constants cancel at large magnitude is passed over when a
#: simpler entry without such constants is within this factor of its error.
CANCELLING_FACTOR = 3.0

#: Errors below this part of the front's largest are rounding.
ROUNDING = 1e-10

RULES = ("best", "accuracy")


def choose(complexities: Sequence[float], errors: Sequence[float], rule: str = "best",
           factor: float = ERROR_FACTOR, cancelling: Optional[Sequence[bool]] = None,
           poles: Optional[Sequence[bool]] = None) -> Optional[int]:
    """The index of the chosen entry, or None when no error is finite.

    "accuracy": the lowest error (the simpler entry on a tie).
    "best": first, an entry marked in `cancelling` (its constants cancel at
    large magnitude) is passed over when a simpler unmarked entry has an
    error within CANCELLING_FACTOR of its own; so is an entry marked in
    `poles` (it passes through infinity between the rows) when a simpler
    entry without a pole is within that factor. Among the rest whose error is
    within `factor` of the lowest, the one whose error fell most, in log
    terms, per unit of complexity added since the next simpler entry of the
    front: the point where complexity stops buying accuracy (errors below
    ROUNDING times the largest count as equal). The simplest
    entry has no simpler one and counts a drop of 0; an exact entry (error
    0) after an inexact one counts an infinite drop. Ties go to the simpler
    entry.
    """
    if rule not in RULES:
        raise ValueError(f"model_selection must be one of {RULES}, not {rule!r}")
    order = sorted((i for i, e in enumerate(errors) if math.isfinite(e) and math.isfinite(complexities[i])),
                   key=lambda i: (complexities[i], abs(errors[i])))
    if not order:
        return None
    error = [abs(errors[i]) for i in order]
    if rule == "accuracy":
        return order[error.index(min(error))]
    # Below a ten-billionth of the largest error, errors are rounding and
    # count as equal: an exact formula is chosen over longer ones that only
    # shave rounding off.
    floor = max(error) * ROUNDING
    error = [max(e, floor) for e in error]

    marked = [bool(cancelling[i]) if cancelling is not None else False for i in order]
    eligible = [not marked[k] or not any(
        not marked[j] and complexities[order[j]] < complexities[order[k]] and error[j] <= CANCELLING_FACTOR * error[k]
        for j in range(len(order))) for k in range(len(order))]
    # A formula infinite between the rows is no answer there when a simpler
    # one without a pole is nearly as good; one far better than anything
    # without a pole stays (the data may come from a pole).
    pole = [bool(poles[i]) if poles is not None else False for i in order]
    eligible = [eligible[k] and not (pole[k] and any(
        eligible[j] and not pole[j] and complexities[order[j]] < complexities[order[k]] and
        error[j] <= CANCELLING_FACTOR * error[k] for j in range(len(order)))) for k in range(len(order))]
    best = min(e for e, ok in zip(error, eligible) if ok)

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
        if eligible[k] and error[k] <= best * factor and drop > chosen_drop:
            chosen, chosen_drop = i, drop
    return chosen
