"""The chosen entry of a front."""

import math

import pytest

from glimra.selection import choose

# complexities, errors, chosen by "best", chosen by "accuracy"
CASES = [
    ("exact formula after inexact ones", [1, 5, 7], [3.1, 1.7, 0.0], 2, 2),
    ("the knee, not the last tiny gain", [1, 7, 11], [3.0, 0.01, 0.00995], 1, 2),
    ("held-out errors of noisy data: a tenth worse is worse", [1, 3, 15, 21], [60, 50, 45.2, 45], 2, 3),
    ("a gain beyond the factor is taken", [1, 7, 11], [3.0, 0.01, 0.001], 2, 2),
    ("steepest drop among the accurate", [1, 3, 9, 10], [1.0, 0.01008, 0.01005, 0.01], 1, 3),
    ("a single entry", [4], [0.5], 0, 0),
    ("unsorted input", [7, 1, 5], [0.0, 3.1, 1.7], 0, 0),
    ("non-finite errors are skipped", [1, 3, 5], [2.0, math.nan, math.inf], 0, 0),
    ("nothing finite", [1, 2], [math.nan, math.inf], None, None),
    ("empty", [], [], None, None),
    ("two exact: the simpler", [1, 3, 5], [1.0, 0.0, 0.0], 1, 1),
]


@pytest.mark.parametrize("what, complexities, errors, best, accuracy", CASES, ids=[c[0] for c in CASES])
def test_choose(what, complexities, errors, best, accuracy):
    assert choose(complexities, errors) == best
    assert choose(complexities, errors, "accuracy") == accuracy


def test_constants_that_cancel_lose_to_a_simpler_entry_close_in_error():
    complexities, cancelling = [1, 20, 168], [False, False, True]
    assert choose(complexities, [1.0, 1e-4, 5e-5], cancelling=cancelling) == 1
    assert choose(complexities, [1.0, 1e-4, 5e-5], "accuracy", cancelling=cancelling) == 2
    # Far better than anything simpler: it stays the answer.
    assert choose(complexities, [1.0, 1e-3, 1e-5], cancelling=cancelling) == 2


# poles, errors, chosen by "best"
POLE_CASES = [
    ("a pole loses to a simpler entry within 3 times its error", [False, False, True], [1.0, 0.01, 0.004], 1),
    ("a pole far better than the rest stays", [False, False, True], [1.0, 0.01, 0.001], 2),
    ("an exact pole is the data's own", [False, False, True], [1.0, 0.01, 0.0], 2),
    ("poles everywhere: as without the marks", [True, True, True], [1.0, 0.01, 0.001], 2),
]


@pytest.mark.parametrize("what, poles, errors, best", POLE_CASES, ids=[c[0] for c in POLE_CASES])
def test_entries_infinite_between_rows_are_passed_over(what, poles, errors, best):
    assert choose([1, 7, 11], errors, poles=poles) == best
    assert choose([1, 7, 11], errors, "accuracy", poles=poles) == errors.index(min(errors))


def test_divisors_that_change_sign_between_rows_mark_a_pole():
    import numpy as np
    from glimra import formula as fm
    from glimra.regressor import _divides_across_zero
    columns = {"a": np.linspace(-2, 2, 41) + 0.01, "b": np.arange(41) % 7 + 1.0}
    for text, pole in [("1.5/a + 2*b", True), ("1.5/(a*a + 1) + b", False), ("a/b", False),
                       ("b/(a*a - 0.25)", True), ("exp(b/(a + 0.5))", True), ("a/b/a", True)]:
        tree = fm.parse(text, ["a", "b"]).tree
        assert _divides_across_zero(tree, columns, 41) == pole, text


def test_unknown_rule():
    with pytest.raises(ValueError, match="model_selection"):
        choose([1], [1.0], "simplest")


def test_without_held_out_rows_a_simpler_entry_within_twice_the_error_is_chosen():
    from glimra.selection import FITTED_ERROR_FACTOR
    complexities, errors = [1, 3, 15, 21], [60, 50, 45.2, 45]
    assert choose(complexities, errors, "best") == 2
    assert choose(complexities, errors, "best", factor=FITTED_ERROR_FACTOR) == 1
