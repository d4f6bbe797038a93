"""Formula texts read as the server's parser reads them, then evaluated and converted."""

import math

import numpy as np
import pytest
import sympy

from glimra import formula as fm

NAMES = ["x0", "x1", "x10", "y"]
X0 = np.array([1.0, 2.0, -0.5])
X1 = np.array([3.0, -4.0, 0.25])
COLUMNS = {"x0": X0, "x1": X1, "x10": np.array([10.0, 20, 30]), "y": np.zeros(3)}
x0, x1, x10 = sympy.symbols("x0 x1 x10")

# text, values at COLUMNS, SymPy form
CASES = [
    (" 3*x1 + x0*x0", 3 * X1 + X0 * X0, 3 * x1 + x0 ** 2),
    ("x0 - x1 - 2", X0 - X1 - 2, x0 - x1 - 2),
    ("x0/x1*x10", X0 / X1 * COLUMNS["x10"], x0 * x10 / x1),
    ("-(x0^2)", -X0 ** 2, -x0 ** 2),
    ("x0^-2", X0 ** -2.0, x0 ** -2),
    ("(x0^2)^3", X0 ** 6, x0 ** 6),
    ("x0*(-2) + -1.5e-3", -2 * X0 - 1.5e-3, -2 * x0 - sympy.Float(1.5e-3)),
    ("1.235e6*x10", 1.235e6 * COLUMNS["x10"], sympy.Float(1.235e6) * x10),
    ("_1 + x10", X1 + COLUMNS["x10"], x1 + x10),
    ("sin(x0 + x1)*cos(x0)", np.sin(X0 + X1) * np.cos(X0), sympy.sin(x0 + x1) * sympy.cos(x0)),
    ("sinh(x0) + exp(x1) + log(x10)", np.sinh(X0) + np.exp(X1) + np.log([10.0, 20, 30]),
     sympy.sinh(x0) + sympy.exp(x1) + sympy.log(x10)),
    ("atan2(x0, x1)", np.arctan2(X0, X1), sympy.atan2(x0, x1)),
    ("add(x0, x1, 1)", X0 + X1 + 1, x0 + x1 + 1),
    ("max(x0, x1) - min(x0, x1)", np.abs(X0 - X1), sympy.Max(x0, x1) - sympy.Min(x0, x1)),
    ("if(x0, 1, 2)", np.array([1.0, 1, 2]), sympy.Piecewise((1, x0 > 0), (2, True))),
    ("x0 < x1", np.array([1.0, 0, 1]), sympy.Piecewise((1, x0 < x1), (0, True))),
    ("round(x1) + floor(x0) + ceil(x0)", np.array([3.0 + 2, -4 + 4, 0 - 1 + 0]),
     sympy.Function("round")(x1) + sympy.floor(x0) + sympy.ceiling(x0)),
    ("3!", np.full(3, 6.0), sympy.Integer(6)),
    ("sqrt(x1) + pi", np.array([math.sqrt(3), math.nan, 0.5]) + math.pi, sympy.sqrt(x1) + sympy.pi.evalf()),
    ("y = x0*2", 2 * X0, 2 * x0),
]


@pytest.mark.parametrize("text, values, expression", CASES, ids=[c[0] for c in CASES])
def test_texts_evaluate_and_convert(text, values, expression):
    f = fm.parse(text, NAMES)
    with np.errstate(invalid="ignore"):
        np.testing.assert_allclose(fm.evaluate(f.right_side(), COLUMNS, 3), values, equal_nan=True)
    assert sympy.simplify(fm.to_sympy(f.right_side(), {}) - expression) == 0


def test_longest_names_win_and_spans_rename():
    f = fm.parse("x10*x1 + sin(x0)", NAMES)
    assert f.variable_spans == [(0, 3, "x10"), (4, 6, "x1"), (13, 15, "x0")]
    assert f.renamed({"x10": "mass", "x0": "speed (m/s)"}) == "mass*x1 + sin(speed (m/s))"


@pytest.mark.parametrize("text, value", [
    ("factorial(-1)", math.nan), ("factorial(200)", math.nan), ("atanh(1)", math.nan), ("acosh(0.5)", math.nan),
    ("require(0)", math.nan), ("require(0.1)", 0.0), ("not(nan)", math.nan), ("less(nan, 1)", math.nan),
    ("less(-inf, 1)", 1.0), ("if(nan, 1, 2)", 2.0), ("round(-2.5)", -3.0), ("round(2.5)", 3.0),
    ("constrain(5, 0, 3)", 3.0), ("constrain(2, 4, 3)", 4.0), ("between(3, 3, 3)", 1.0), ("sgn(-0.0)", 0.0),
    ("1/0", math.inf), ("(nan)", math.nan), ("(-inf)", -math.inf), ("erf(nan)", math.nan),
])
def test_invalid_values_are_nan_as_on_the_server(text, value):
    result = fm.evaluate(fm.parse(text, NAMES).right_side(), COLUMNS, 1)[0]
    assert (math.isnan(result) and math.isnan(value)) or result == value


@pytest.mark.parametrize("text", ["x0 +", "(x0", "max(x0, x1, x0)", "--x0", "x0^-x1", "??", "", "x0 x1",
                                  "__import__('os')", "x0; x1"])
def test_texts_the_server_would_not_read_are_refused(text):
    with pytest.raises(fm.FormulaError):
        fm.parse(text, NAMES)


def test_operators_that_need_the_servers_data_are_not_guessed():
    f = fm.parse("delay(x0, 2) + mean(x1)", NAMES)
    with pytest.raises(NotImplementedError, match="delay"):
        fm.evaluate(f.right_side(), COLUMNS, 3)


@pytest.mark.parametrize("name, readable", [
    ("x0", True), ("speed", True), ("mass_2", True), ("sinx", True), ("sin", False), ("pi", False),
    ("f", False), ("f2", False), ("g", False), ("delay", False), ("True", False), ("2x", False),
    ("_3", False), ("a b", False), ("m/s", False), ("température", False), (3, False), ("a" * 65, False),
])
def test_readable_names(name, readable):
    assert fm.is_readable_name(name) == readable
