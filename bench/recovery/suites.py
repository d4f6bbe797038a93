"""The broad development benchmark: the public symbolic-regression suites
beyond Nguyen, with their published formulas, input ranges and sampling.

Each problem is (name, formula over x0.., training sampling, test sampling).
A sampling is one spec per variable:

    ("U", lo, hi, n)     n uniform draws in [lo, hi]
    ("E", lo, hi, step)  the evenly spaced points lo, lo + step, ... <= hi;
                         with several E variables the rows are their grid

A problem whose variables all share one spec may give that spec alone.
Where the published range takes a logarithm or a root of a negative value
(Korns-5, -6, -8, -9), the positive half of the range is used; where a
published sample is larger than a search budget of seconds can use (Korns:
10,000 rows), it is cut to 1,000 rows (the problem stays the same). Problems
that need a building block outside + - * / sin cos exp log (tan, tanh) or that
have no closed form (the harmonic sums Keijzer-6 and Neat-6) are left out.

Variants (see recovery.py): "plain" as published; "extra" with two more
input columns that the formula does not use, drawn like x0; "noisy" with
Gaussian noise of 1% of the training target's root mean square added to the
training target only (test rows stay noise-free).
"""

# Samplings used by several problems.
def U(lo, hi, n):
    return ("U", lo, hi, n)


def E(lo, hi, step):
    return ("E", lo, hi, step)


NGUYEN_C = [
    ("Nguyen-1c", "3.39*x0**3 + 2.12*x0**2 + 1.78*x0", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Nguyen-5c", "sin(x0**2)*cos(x0) - 0.75", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Nguyen-7c", "log(x0 + 1.4) + log(x0**2 + 1.3)", U(0, 2, 20), U(0, 2, 1000)),
    ("Nguyen-8c", "sqrt(1.23*x0)", U(0, 4, 20), U(0, 4, 1000)),
    ("Nguyen-10c", "sin(1.5*x0)*cos(0.5*x1)", U(0, 1, 20), U(0, 1, 1000)),
]

_K1 = "0.3*x0*sin(2*pi*x0)"
_VLAD2 = "exp(-x0)*x0**3*cos(x0)*sin(x0)*(cos(x0)*sin(x0)**2 - 1)"

KEIJZER = [
    ("Keijzer-1", _K1, E(-1, 1, 0.1), E(-1, 1, 0.001)),
    ("Keijzer-2", _K1, E(-2, 2, 0.1), E(-2, 2, 0.001)),
    ("Keijzer-3", _K1, E(-3, 3, 0.1), E(-3, 3, 0.001)),
    ("Keijzer-4", _VLAD2, E(0, 10, 0.05), E(0.05, 10.05, 0.05)),
    ("Keijzer-5", "30*x0*x2/((x0 - 10)*x1**2)",
     [U(-1, 1, 1000), U(1, 2, 1000), U(-1, 1, 1000)], [U(-1, 1, 10000), U(1, 2, 10000), U(-1, 1, 10000)]),
    ("Keijzer-7", "log(x0)", E(1, 100, 1), E(1, 100, 0.1)),
    ("Keijzer-8", "sqrt(x0)", E(0, 100, 1), E(0, 100, 0.1)),
    ("Keijzer-9", "log(x0 + sqrt(x0**2 + 1))", E(0, 100, 1), E(0, 100, 0.1)),
    ("Keijzer-10", "x0**x1", U(0, 1, 100), E(0, 1, 0.01)),
    ("Keijzer-11", "x0*x1 + sin((x0 - 1)*(x1 - 1))", U(-3, 3, 20), E(-3, 3, 0.01)),
    ("Keijzer-12", "x0**4 - x0**3 + x1**2/2 - x1", U(-3, 3, 20), E(-3, 3, 0.01)),
    ("Keijzer-13", "6*sin(x0)*cos(x1)", U(-3, 3, 20), E(-3, 3, 0.01)),
    ("Keijzer-14", "8/(2 + x0**2 + x1**2)", U(-3, 3, 20), E(-3, 3, 0.01)),
    ("Keijzer-15", "x0**3/5 + x1**3/2 - x1 - x0", U(-3, 3, 20), E(-3, 3, 0.01)),
]

_KORNS = U(-50, 50, 1000)
_KORNS_POS = U(0, 50, 1000)

KORNS = [
    ("Korns-1", "1.57 + 24.3*x3", [_KORNS] * 5, [_KORNS] * 5),
    ("Korns-2", "0.23 + 14.2*(x3 + x1)/(3*x4)", [_KORNS] * 5, [_KORNS] * 5),
    ("Korns-3", "-5.41 + 4.9*(x3 - x0 + x1/x4)/(3*x4)", [_KORNS] * 5, [_KORNS] * 5),
    ("Korns-4", "-2.3 + 0.13*sin(x2)", [_KORNS] * 5, [_KORNS] * 5),
    ("Korns-5", "3 + 2.13*log(x4)", [_KORNS] * 4 + [_KORNS_POS], [_KORNS] * 4 + [_KORNS_POS]),
    ("Korns-6", "1.3 + 0.13*sqrt(x0)", [_KORNS_POS] + [_KORNS] * 4, [_KORNS_POS] + [_KORNS] * 4),
    ("Korns-7", "213.80940889*(1 - exp(-0.54723748542*x0))", [_KORNS] * 5, [_KORNS] * 5),
    ("Korns-8", "6.87 + 11*sqrt(7.23*x0*x3*x4)",
     [_KORNS_POS, _KORNS, _KORNS, _KORNS_POS, _KORNS_POS], [_KORNS_POS, _KORNS, _KORNS, _KORNS_POS, _KORNS_POS]),
    ("Korns-9", "sqrt(x0)/log(x1)*exp(x2)/x3**2",
     [_KORNS_POS, _KORNS_POS, _KORNS, _KORNS, _KORNS], [_KORNS_POS, _KORNS_POS, _KORNS, _KORNS, _KORNS]),
    ("Korns-10", "0.81 + 24.3*(2*x1 + 3*x2**2)/(4*x3**3 + 5*x4**4)", [_KORNS] * 5, [_KORNS] * 5),
    ("Korns-11", "6.87 + 11*cos(7.23*x0**3)", [_KORNS] * 5, [_KORNS] * 5),
    ("Korns-12", "2 - 2.1*cos(9.8*x0)*sin(1.3*x4)", [_KORNS] * 5, [_KORNS] * 5),
]

VLADISLAVLEVA = [
    ("Vladislavleva-1", "exp(-(x0 - 1)**2)/(1.2 + (x1 - 2.5)**2)", U(0.3, 4, 100), E(-0.2, 4.2, 0.1)),
    ("Vladislavleva-2", _VLAD2, E(0.05, 10, 0.1), E(-0.5, 10.5, 0.05)),
    ("Vladislavleva-3", "(" + _VLAD2 + ")*(x1 - 5)",
     [E(0.05, 10, 0.1), E(0.05, 10.05, 2)], [E(-0.5, 10.5, 0.05), E(-0.5, 10.5, 0.5)]),
    ("Vladislavleva-4", "10/(5 + (x0 - 3)**2 + (x1 - 3)**2 + (x2 - 3)**2 + (x3 - 3)**2 + (x4 - 3)**2)",
     [U(0.05, 6.05, 1024)] * 5, [U(-0.25, 6.35, 5000)] * 5),
    ("Vladislavleva-5", "30*(x0 - 1)*(x2 - 1)/(x1**2*(x0 - 10))",
     [U(0.05, 2, 300), U(1, 2, 300), U(0.05, 2, 300)], [E(-0.05, 2.1, 0.15), E(0.95, 2.05, 0.1), E(-0.05, 2.1, 0.15)]),
    ("Vladislavleva-6", "6*sin(x0)*cos(x1)", U(0.1, 5.9, 30), E(-0.05, 6.05, 0.02)),
    ("Vladislavleva-7", "(x0 - 3)*(x1 - 3) + 2*sin((x0 - 4)*(x1 - 4))", U(0.05, 6.05, 300), E(-0.25, 6.35, 0.2)),
    ("Vladislavleva-8", "((x0 - 3)**4 + (x1 - 3)**3 - (x1 - 3))/((x1 - 2)**4 + 10)", U(0.05, 6.05, 50),
     E(-0.25, 6.35, 0.2)),
]

LIVERMORE = [
    ("Livermore-1", "1/3 + x0 + sin(x0**2)", U(-10, 10, 1000), U(-10, 10, 1000)),
    ("Livermore-2", "sin(x0**2)*cos(x0) - 2", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Livermore-3", "sin(x0**3)*cos(x0**2) - 1", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Livermore-4", "log(x0 + 1) + log(x0**2 + 1) + log(x0)", U(0, 2, 20), U(0, 2, 1000)),
    ("Livermore-5", "x0**4 - x0**3 + x0**2 - x1", U(0, 1, 20), U(0, 1, 1000)),
    ("Livermore-6", "4*x0**4 + 3*x0**3 + 2*x0**2 + x0", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Livermore-7", "(exp(x0) - exp(-x0))/2", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Livermore-8", "(exp(x0) + exp(-x0))/2", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Livermore-9", "x0**9 + x0**8 + x0**7 + x0**6 + x0**5 + x0**4 + x0**3 + x0**2 + x0", U(-1, 1, 20),
     U(-1, 1, 1000)),
    ("Livermore-10", "6*sin(x0)*cos(x1)", U(0, 1, 20), U(0, 1, 1000)),
    ("Livermore-11", "x0**2*x1**2/(x0 + x1)", U(-1, 1, 50), U(-1, 1, 1000)),
    ("Livermore-12", "x0**5/x1**3", U(-1, 1, 50), U(-1, 1, 1000)),
    ("Livermore-13", "x0**(1/3)", U(0, 4, 20), U(0, 4, 1000)),
    ("Livermore-14", "x0**3 + x0**2 + x0 + sin(x0) + sin(x0**2)", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Livermore-15", "x0**(1/5)", U(0, 4, 20), U(0, 4, 1000)),
    ("Livermore-16", "x0**(2/5)", U(0, 4, 20), U(0, 4, 1000)),
    ("Livermore-17", "4*sin(x0)*cos(x1)", U(0, 1, 20), U(0, 1, 1000)),
    ("Livermore-18", "sin(x0**2)*cos(x0) - 5", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Livermore-19", "x0**5 + x0**4 + x0**2 + x0", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Livermore-20", "exp(-x0**2)", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Livermore-21", "x0**8 + x0**7 + x0**6 + x0**5 + x0**4 + x0**3 + x0**2 + x0", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Livermore-22", "exp(-0.5*x0**2)", U(-1, 1, 20), U(-1, 1, 1000)),
]

JIN = [
    ("Jin-1", "2.5*x0**4 - 1.3*x0**3 + 0.5*x1**2 - 1.7*x1", U(-3, 3, 100), U(-3, 3, 30)),
    ("Jin-2", "8*x0**2 + 8*x1**3 - 15", U(-3, 3, 100), U(-3, 3, 30)),
    ("Jin-3", "0.2*x0**3 + 0.5*x1**3 - 1.2*x1 - 0.5*x0", U(-3, 3, 100), U(-3, 3, 30)),
    ("Jin-4", "1.5*exp(x0) + 5*cos(x1)", U(-3, 3, 100), U(-3, 3, 30)),
    ("Jin-5", "6*sin(x0)*cos(x1)", U(-3, 3, 100), U(-3, 3, 30)),
    ("Jin-6", "1.35*x0*x1 + 5.5*sin((x0 - 1)*(x1 - 1))", U(-3, 3, 100), U(-3, 3, 30)),
]

NEAT = [
    ("Neat-1", "x0**4 + x0**3 + x0**2 + x0", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Neat-2", "x0**5 + x0**4 + x0**3 + x0**2 + x0", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Neat-3", "sin(x0**2)*cos(x0) - 1", U(-1, 1, 20), U(-1, 1, 1000)),
    ("Neat-4", "log(x0 + 1) + log(x0**2 + 1)", U(0, 2, 20), U(0, 2, 1000)),
    ("Neat-5", "2*sin(x0)*cos(x1)", U(-1, 1, 100), U(-1, 1, 1000)),
    ("Neat-7", "2 - 2.1*cos(9.8*x0)*sin(1.3*x1)", U(-50, 50, 1000), U(-50, 50, 1000)),
    ("Neat-8", "exp(-(x0 - 1)**2)/(1.2 + (x1 - 2.5)**2)", U(0.3, 4, 100), U(0.3, 4, 1000)),
    ("Neat-9", "1/(1 + x0**(-4)) + 1/(1 + x1**(-4))", E(-5, 5, 0.4), E(-5, 5, 0.05)),
]

R_RATIONALS = [
    ("R-1", "(x0 + 1)**3/(x0**2 - x0 + 1)", U(-1, 1, 20), U(-1, 1, 1000)),
    ("R-2", "(x0**5 - 3*x0**3 + 1)/(x0**2 + 1)", U(-1, 1, 20), U(-1, 1, 1000)),
    ("R-3", "(x0**6 + x0**5)/(x0**4 + x0**3 + x0**2 + x0 + 1)", U(-1, 1, 20), U(-1, 1, 1000)),
]

SUITES = [
    ("nguyen-c", NGUYEN_C),
    ("keijzer", KEIJZER),
    ("korns", KORNS),
    ("vladislavleva", VLADISLAVLEVA),
    ("livermore", LIVERMORE),
    ("jin", JIN),
    ("neat", NEAT),
    ("r", R_RATIONALS),
]

# The daily subset: one to three problems of every suite, chosen for spread
# (polynomials, rationals, roots, products of a trigonometric factor, several
# inputs), not for being solved.
QUICK = ["Nguyen-5c", "Nguyen-8c", "Keijzer-5", "Keijzer-14", "Korns-2", "Vladislavleva-1", "Vladislavleva-5",
         "Livermore-4", "Livermore-11", "Jin-6", "Neat-9", "R-1"]

VARIANTS = ("plain", "extra", "noisy")
