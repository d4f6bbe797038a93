"""The broad benchmark's problems: every formula reads in SymPy over the
variables its samplings give, and every variant's data generate, finite,
with the columns and rows they should have."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broad  # noqa: E402
import recovery  # noqa: E402
import suites  # noqa: E402

PROBLEMS = broad.problems()


def test_names_are_unique_and_quick_subset_exists():
    names = [p["name"] for p in PROBLEMS]
    assert len(names) == len(set(names))
    assert set(suites.QUICK) <= set(names)
    assert {p["suite"] for p in broad.problems(quick=True)} == {s for s, _ in suites.SUITES}


@pytest.mark.parametrize("p", PROBLEMS, ids=[p["name"] for p in PROBLEMS])
def test_formula_reads_over_its_variables(p):
    e = recovery.target_expression(p)
    # Korns' problems have five inputs whatever their formula reads.
    used = {str(s) for s in e.free_symbols}
    assert used and used <= {"x%d" % i for i in range(len(p["train"]))}
    assert len(p["test"]) == len(p["train"])


@pytest.mark.parametrize("p", PROBLEMS, ids=[p["name"] for p in PROBLEMS])
def test_variants_generate(p):
    k = len(p["train"])
    for variant in suites.VARIANTS:
        rng = np.random.default_rng(0)
        cols, y, test_cols, test_y = broad.make_data(p, variant, rng, recovery.formula_values)
        assert len(cols) == k + (broad.EXTRA_COLUMNS if variant == "extra" else 0)
        assert len(test_cols) == len(cols)
        assert 5 <= len(y) <= 5000 and 5 <= len(test_y) <= broad.MAX_TEST_ROWS
        assert np.all(np.isfinite(y)) and np.all(np.isfinite(test_y))
        assert all(len(c) == len(y) for c in cols) and all(len(c) == len(test_y) for c in test_cols)


def test_noise_touches_only_the_training_target():
    p = next(q for q in PROBLEMS if q["name"] == "Keijzer-14")
    plain = broad.make_data(p, "plain", np.random.default_rng(1), recovery.formula_values)
    noisy = broad.make_data(p, "noisy", np.random.default_rng(1), recovery.formula_values)
    np.testing.assert_array_equal(plain[0][0], noisy[0][0])
    np.testing.assert_array_equal(plain[3], noisy[3])
    rel = np.sqrt(np.mean((noisy[1] - plain[1]) ** 2)) / np.sqrt(np.mean(plain[1] ** 2))
    assert 0.003 < rel < 0.03


def test_grid_sampling():
    cols = broad.sample([("E", -1, 1, 0.5), ("E", 0, 1, 1)], None)
    assert len(cols[0]) == 10
    assert sorted(set(np.round(cols[0], 12))) == [-1, -0.5, 0, 0.5, 1]
