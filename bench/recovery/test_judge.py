"""The recovery judge on formulas as the search writes them (SymPy; about
two minutes, so not part of the test command)."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broad  # noqa: E402
import recovery  # noqa: E402

PROBLEMS = broad.problems()


def test_exact_formula_is_judged_exact_and_extra_column_is_not():
    p = broad.variant_problem(next(q for q in PROBLEMS if q["name"] == "Keijzer-14"), "extra")
    assert recovery.exact("8/(x1**2 + x0**2 + 2.0000001)", p)
    assert not recovery.exact("8/(x1**2 + x0**2 + 2) + 0.01*x3", p)


@pytest.mark.parametrize("name, text, expected", [
    # Constants of different factors rounded as one.
    ("Korns-2", "0.23 + (4.733333333*x1 + 4.733333333*x3)/x4", True),
    # A phase of 2 pi - 1 is the same sine.
    ("Jin-6", "1.35*x0*x1 - 5.5*np.sin(5.283185307 + x0 + x1 - x0*x1)", True),
    ("Jin-6", "1.35*x0*x1 + 5.5*np.cos(5.71238898 + x0*x1 - x0 - x1)", True),
    ("Jin-6", "1.35*x0*x1 + 5.5*np.cos(0.5709502945 + x0 + x1 - x0*x1)", False),
    ("Keijzer-1", "0.3*x0*np.sin(6.283185307*x0)", True),
    ("Keijzer-1", "0.31*x0*np.sin(6.283185307*x0)", False),
])
def test_judge(name, text, expected):
    p = broad.variant_problem(next(q for q in PROBLEMS if q["name"] == name), "plain")
    assert recovery.exact(text, p) == expected
