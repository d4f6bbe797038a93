"""Formula texts of the server, read the way the server's own parser reads
them, evaluated with NumPy and turned into SymPy expressions.

Nothing here hands a text to eval: a formula is parsed into a small tree
whose operators come from a fixed table, so a text from the network can
only ever compute.
"""

from __future__ import annotations

import functools
import math
import re
from dataclasses import dataclass
from typing import Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

# Function names with their argument counts (min, max; None = unbounded), as
# the server's operator catalogue lists them. History operators, the custom
# slots and the unknown functions have rules of their own.
_CATALOGUE = {
    "constant": (0, 0), "integer": (0, 0), "variable": (0, 0),
    "add": (2, None), "subtract": (2, None), "multiply": (2, None), "divide": (2, None),
    "sin": (1, 1), "cos": (1, 1), "negate": (1, 1), "factorial": (1, 1), "pow": (2, None),
    "exp": (1, 1), "log": (1, 1), "abs": (1, 1), "if": (3, 3), "equation_equal": (2, None),
    "D": (1, 3), "logistic": (1, 1), "step": (1, 1), "sgn": (1, 1), "gauss": (1, 1),
    "min": (2, 2), "max": (2, 2), "mod": (2, 2), "floor": (1, 1), "ceil": (1, 1), "round": (1, 1),
    "tan": (1, 1), "equal": (2, 2), "less": (2, 2), "less_or_equal": (2, 2), "greater": (2, 2),
    "greater_or_equal": (2, 2), "and": (2, 2), "or": (2, 2), "xor": (2, 2), "not": (1, 1),
    "tanh": (1, 1), "sqrt": (1, 1), "asin": (1, 1), "acos": (1, 1), "atan": (1, 1), "atan2": (2, 2),
    "require": (1, 1), "between": (3, 3), "constrain": (3, 3), "variables": (1, 1),
    "constants": (1, 1), "complexity": (1, 1), "contains": (2, 2), "contains_op": (2, 2),
    "mean": (1, 1), "std": (1, 1), "median": (1, 1), "iqr": (1, 1), "iqm": (1, 1), "sum": (1, 1),
    "N": (0, 0), "occurrences": (1, 1), "density": (0, None), "erf": (1, 1), "erfc": (1, 1),
    "sinh": (1, 1), "cosh": (1, 1), "asinh": (1, 1), "acosh": (1, 1), "atanh": (1, 1),
}
_VARIADIC = {"add", "subtract", "multiply", "divide", "pow", "equation_equal", "density"}
HISTORY_NAMES = ("delay", "sma", "wma", "mma", "smm")


def _table(arity: int) -> Tuple[str, ...]:
    return tuple(n for n, (lo, hi) in _CATALOGUE.items() if lo <= arity and (hi is None or arity <= hi))


_CALLS_1, _CALLS_2, _CALLS_3, _CALLS_0 = _table(1), _table(2), _table(3), _table(0)
_CALLS_LIST = tuple(n for n, (lo, hi) in _CATALOGUE.items() if n in _VARIADIC or hi is None or hi > 3)

NAMED_CONSTANTS = {
    "pi": math.pi, "Pi": math.pi, "PI": math.pi, "nan": math.nan, "inf": math.inf,
    "true": 1.0, "True": 1.0, "TRUE": 1.0, "false": 0.0, "False": 0.0, "FALSE": 0.0,
}

#: Every word the server's parser gives a meaning of its own.
RESERVED_WORDS = frozenset(_CATALOGUE) | frozenset(HISTORY_NAMES) | frozenset(NAMED_CONSTANTS) | {"f", "g"}

_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]{0,63}\Z")
_UNKNOWN_FUNCTION = re.compile(r"f[0-9]*\Z")


def is_readable_name(name) -> bool:
    """Whether the server reads `name` back as a plain variable: an ASCII
    letter, then letters, digits or underscores, and no word of its own."""
    return (isinstance(name, str) and bool(_NAME.match(name)) and name not in RESERVED_WORDS
            and not _UNKNOWN_FUNCTION.match(name))


# ---------------------------------------------------------------- the tree

@dataclass(frozen=True)
class Node:
    """kind: "int", "num", "var", "call" or "history"; `name` is the
    operator or variable name; `value` the number, or a history window."""
    kind: str
    name: str = ""
    args: Tuple["Node", ...] = ()
    value: float = 0.0
    text: str = ""
    #: For a number written with digits ("num"): its place among the
    #: formula's number_spans; -1 otherwise.
    index: int = -1


class FormulaError(ValueError):
    """A formula text that the server's grammar does not read."""


@dataclass
class Formula:
    """A parsed formula text with the positions of its variable names."""
    text: str
    tree: Node
    variable_spans: List[Tuple[int, int, str]]
    #: Where each number written with digits stands, as (start, end).
    number_spans: List[Tuple[int, int]] = None

    def right_side(self) -> Node:
        """The expression a prediction evaluates: the right side of an
        equation, or the whole formula when it is none."""
        t = self.tree
        while t.kind == "call" and t.name == "equation_equal":
            t = t.args[-1]
        return t

    def renamed(self, names: Mapping[str, str], numbers: Optional[Sequence[float]] = None) -> str:
        """The text with its variable names replaced and, given `numbers`
        (one per number span), its numbers written as those values with ten
        significant digits; the rest untouched."""
        pieces = [(start, end, names.get(name, name)) for start, end, name in self.variable_spans]
        if numbers is not None:
            for (start, end), value in zip(self.number_spans or [], numbers):
                text = f"{value:.10g}"
                if value < 0 and not self.text[start:end].lstrip().startswith("-"):
                    text = f"({text})"
                pieces.append((start, end, text))
        out, last = [], 0
        for start, end, text in sorted(pieces):
            out.append(self.text[last:start])
            out.append(text)
            last = end
        out.append(self.text[last:])
        return "".join(out)

    def numbers(self) -> List[float]:
        """The values of the numbers written with digits, in span order."""
        values = [math.nan] * len(self.number_spans or [])

        def visit(n: Node):
            if n.kind == "num" and n.index >= 0:
                values[n.index] = n.value
            for a in n.args:
                visit(a)

        visit(self.tree)
        return values


def with_numbers(node: Node, values: Sequence[float]) -> Node:
    """The tree with each number written with digits set to values[index]."""
    if node.kind == "num" and node.index >= 0:
        return Node("num", value=float(values[node.index]), text=node.text, index=node.index)
    if not node.args:
        return node
    return Node(node.kind, node.name, tuple(with_numbers(a, values) for a in node.args), node.value, node.text,
                node.index)


class _Fail(Exception):
    pass


class _Parser:
    """Recursive descent after the server's grammar: the same levels, the
    same order of alternatives, the same longest-match name tables."""

    def __init__(self, text: str, variables: Sequence[str]):
        self.s = text
        self.i = 0
        self.ordered = list(variables)
        self.variables = sorted(set(self.ordered), key=len, reverse=True)
        self.spans: List[Tuple[int, int, str]] = []
        self.number_spans: List[Tuple[int, int]] = []

    # -- low level
    def ws(self):
        while self.i < len(self.s) and self.s[self.i] in " \t\r\n":
            self.i += 1

    def lit(self, token: str) -> bool:
        self.ws()
        if self.s.startswith(token, self.i):
            self.i += len(token)
            return True
        return False

    def expect(self, token: str):
        if not self.lit(token):
            raise _Fail()

    def longest(self, names) -> Optional[str]:
        self.ws()
        best = None
        for n in names:
            if self.s.startswith(n, self.i) and (best is None or len(n) > len(best)):
                best = n
        return best

    def take(self, names) -> str:
        """Consumes the longest of `names` found here."""
        name = self.longest(names)
        if name is None:
            raise _Fail()
        self.i += len(name)
        return name

    def attempt(self, rule):
        start, spans, numbers = self.i, len(self.spans), len(self.number_spans)
        try:
            return rule()
        except _Fail:
            self.i = start
            del self.spans[spans:]
            del self.number_spans[numbers:]
            return None

    # -- levels
    def top(self) -> Node:
        return self.chain(self.level_or, {":=": "equation_equal"})

    def level_or(self):
        return self.chain(self.level_and, {"|": "or"})

    def level_and(self):
        return self.chain(self.level_equation, {"&": "and"})

    def level_equation(self):
        return self.chain(self.level_relation, {"=": "equation_equal"})

    def level_relation(self):
        return self.chain(self.level_sum, {">=": "greater_or_equal", "<=": "less_or_equal",
                                           ">": "greater", "<": "less"})

    def level_sum(self):
        return self.chain(self.level_product, {"-": "subtract", "+": "add"})

    def level_product(self):
        return self.chain(self.level_prefix, {"/": "divide", "*": "multiply"})

    def chain(self, operand, operators: Dict[str, str]) -> Node:
        left = operand()
        while True:
            start = self.i
            op = next((o for o in operators if self.lit(o)), None)
            if op is None:
                return left
            # ":=" must not be read as "=" after ":", nor "=" as the start of ":=".
            right = self.attempt(operand)
            if right is None:
                self.i = start
                return left
            left = Node("call", operators[op], (left, right))

    def level_prefix(self) -> Node:
        for token, name in (("!", "not"), ("~", "not"), ("-", "negate")):
            start = self.i
            if self.lit(token):
                operand = self.attempt(self.level_power)
                if operand is not None:
                    return Node("call", name, (operand,))
                self.i = start
        start = self.i
        if self.lit("+"):
            operand = self.attempt(self.level_power)
            if operand is not None:
                return operand
            self.i = start
        return self.level_power()

    def level_power(self) -> Node:
        value = self.primary()
        while True:
            start = self.i
            if self.lit("^"):
                right = self.attempt(self.primary)
                if right is None:
                    self.i = start
                    return value
                value = Node("call", "pow", (value, right))
            elif self.lit("!"):
                value = Node("call", "factorial", (value,))
            else:
                return value

    def primary(self) -> Node:
        for rule in (self.call, self.variable, self.parenthesised, self.number):
            node = self.attempt(rule)
            if node is not None:
                return node
        raise _Fail()

    def parenthesised(self) -> Node:
        self.expect("(")
        node = self.top()
        self.expect(")")
        return node

    def variable(self) -> Node:
        name = self.longest(self.variables)
        if name is not None:
            self.spans.append((self.i, self.i + len(name), name))
            self.i += len(name)
            return Node("var", name)
        m = re.compile(r"_([0-9]+)").match(self.s, self.i)
        if m is None:
            raise _Fail()
        # "_n" is the n-th variable of the context, whatever its name.
        index = int(m.group(1))
        name = self.ordered[index] if index < len(self.ordered) else m.group(0)
        self.spans.append((self.i, m.end(), name))
        self.i = m.end()
        return Node("var", name)

    _NUMBER = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
    _INTEGER = re.compile(r"[+-]?[0-9]+")

    def number(self) -> Node:
        self.ws()
        m = self._INTEGER.match(self.s, self.i)
        if m is not None:
            after = self.s[m.end():].lstrip(" \t\r\n")[:1]
            value = int(m.group(0))
            if after not in (".", "e", "E") and -2 ** 31 <= value < 2 ** 31:
                self.i = m.end()
                return Node("int", value=float(value), text=m.group(0))
        m = self._NUMBER.match(self.s, self.i)
        if m is not None:
            self.i = m.end()
            self.number_spans.append((m.start(), m.end()))
            return Node("num", value=float(m.group(0)), text=m.group(0), index=len(self.number_spans) - 1)
        name = self.take(NAMED_CONSTANTS)
        return Node("num", value=NAMED_CONSTANTS[name], text=name)

    def arguments(self) -> Tuple[Node, ...]:
        self.expect("(")
        args = [self.top()]
        while self.lit(","):
            args.append(self.top())
        self.expect(")")
        return tuple(args)

    def call(self) -> Node:
        def fixed(table, count):
            def rule():
                name = self.take(table)
                self.expect("(")
                args = []
                for k in range(count):
                    if k:
                        self.expect(",")
                    args.append(self.top())
                self.expect(")")
                return Node("call", name, tuple(args))
            return rule

        def unknown_function():
            self.ws()
            m = re.compile(r"g|f[0-9]*").match(self.s, self.i)
            if m is None:
                raise _Fail()
            self.i = m.end()
            return Node("call", "f" if m.group(0) == "g" else m.group(0), self.arguments())

        def history():
            name = self.take(HISTORY_NAMES)
            self.expect("(")
            argument = self.top()
            self.expect(",")
            self.ws()
            m = self._INTEGER.match(self.s, self.i)
            if m is None:
                raise _Fail()
            self.i = m.end()
            self.expect(")")
            return Node("history", name, (argument,), value=float(m.group(0)))

        def listed():
            name = self.take(_CALLS_LIST)
            return Node("call", name, self.arguments())

        for rule in (fixed(_CALLS_1, 1), fixed(_CALLS_2, 2), unknown_function, history, listed,
                     fixed(_CALLS_0, 0), fixed(_CALLS_3, 3)):
            node = self.attempt(rule)
            if node is not None:
                return node
        raise _Fail()


def parse(text: str, variables: Sequence[str]) -> Formula:
    """Reads a whole formula text with the given variable names; raises
    FormulaError where the server's parser would not read it in full."""
    p = _Parser(text, variables)
    try:
        tree = p.top()
    except _Fail:
        raise FormulaError(f"cannot read the formula {text!r}") from None
    except RecursionError:
        raise FormulaError(f"the formula {text[:60]!r}... is nested too deeply") from None
    p.ws()
    if p.i != len(text):
        raise FormulaError(f"cannot read the formula {text!r} past position {p.i}")
    return Formula(text, tree, p.spans, p.number_spans)


def uses_unknown_function(node: Node) -> bool:
    """Whether the tree calls an unknown function (f, f0, f1, ... or g)."""
    if node.kind == "call" and _UNKNOWN_FUNCTION.match(node.name):
        return True
    return any(uses_unknown_function(a) for a in node.args)


# ---------------------------------------------------------------- NumPy

def _nan_strict(function):
    def wrapped(*args):
        result = np.asarray(function(*args), dtype=float)
        missing = np.zeros(np.broadcast(*args).shape, bool)
        for a in args:
            missing = missing | np.isnan(a)
        return np.where(missing, np.nan, result)
    return wrapped


def _special(function):
    """A math-module function applied value by value; a domain error, pole
    or overflow gives NaN, as the server's special functions do."""
    def one(x):
        try:
            y = function(float(x))
        except (ValueError, OverflowError):
            return math.nan
        return y if math.isfinite(y) or math.isnan(x) else math.nan
    vectorised = np.frompyfunc(one, 1, 1)
    return lambda a: np.asarray(vectorised(a), dtype=float)


def _truth(condition) -> np.ndarray:
    return np.asarray(condition, dtype=float)


_NUMPY: Dict[str, Callable] = {
    "add": np.add, "subtract": np.subtract, "multiply": np.multiply, "divide": np.divide,
    "pow": np.power, "negate": np.negative,
    "sin": np.sin, "cos": np.cos, "tan": np.tan, "exp": np.exp, "log": np.log, "abs": np.abs,
    "sqrt": np.sqrt, "tanh": np.tanh, "sinh": np.sinh, "cosh": np.cosh, "asin": np.arcsin,
    "acos": np.arccos, "atan": np.arctan, "atan2": np.arctan2, "floor": np.floor, "ceil": np.ceil,
    "mod": np.fmod, "asinh": np.arcsinh, "acosh": np.arccosh,
    "atanh": lambda a: np.where(np.abs(a) >= 1, np.nan, np.arctanh(a)),
    "factorial": _special(lambda x: math.gamma(x + 1)),
    "erf": _special(math.erf), "erfc": _special(math.erfc),
    "if": lambda a, b, c: np.where(a > 0, b, c),
    "logistic": lambda a: 1.0 / (np.exp(-a) + 1.0),
    "step": _nan_strict(lambda a: a > 0),
    "sgn": np.sign,
    "gauss": lambda a: np.exp(-(a * a)),
    "min": _nan_strict(lambda a, b: np.where(b > a, a, b)),
    "max": _nan_strict(lambda a, b: np.where(a > b, a, b)),
    "round": lambda a: np.where(a < 0, np.ceil(a - 0.5), np.floor(a + 0.5)),
    "equal": _nan_strict(lambda a, b: a == b), "equation_equal": _nan_strict(lambda a, b: a == b),
    "less": _nan_strict(lambda a, b: a < b), "less_or_equal": _nan_strict(lambda a, b: a <= b),
    "greater": _nan_strict(lambda a, b: a > b), "greater_or_equal": _nan_strict(lambda a, b: a >= b),
    "and": _nan_strict(lambda a, b: (a > 0) & (b > 0)), "or": _nan_strict(lambda a, b: (a > 0) | (b > 0)),
    "xor": _nan_strict(lambda a, b: (a > 0) != (b > 0)), "not": _nan_strict(lambda a: a <= 0),
    "require": lambda a: np.where(a > 0, 0.0, np.nan),
    "between": _nan_strict(lambda a, b, c: (b <= a) & (a <= c)),
    "constrain": _nan_strict(lambda a, b, c: np.where(b < np.where(a < c, a, c), np.where(a < c, a, c), b)),
}


def evaluate(node: Node, columns: Mapping[str, np.ndarray], rows: int) -> np.ndarray:
    """The node's values at every row, in double precision. Raises
    NotImplementedError for operators that need the server's data (history,
    whole-data statistics); invalid values give NaN as on the server."""
    with np.errstate(all="ignore"):
        return np.broadcast_to(np.asarray(_evaluate(node, columns), dtype=float), (rows,)).copy()


def _evaluate(node: Node, columns):
    if node.kind in ("int", "num"):
        return np.float64(node.value)
    if node.kind == "var":
        if node.name not in columns:
            raise KeyError(f"the formula uses the variable {node.name!r}, which the data lacks")
        return np.asarray(columns[node.name], dtype=float)
    function = _NUMPY.get(node.name) if node.kind == "call" else None
    if function is None:
        raise NotImplementedError(f"{node.name}() cannot be evaluated outside the server")
    args = [_evaluate(a, columns) for a in node.args]
    lo, _ = _CATALOGUE[node.name]
    if len(args) < max(lo, 1):
        return np.float64(np.nan)
    if node.name in _VARIADIC or len(args) > lo:
        value = args[0]
        for a in args[1:]:
            value = function(value, a)
        return value
    return function(*args)


# ---------------------------------------------------------------- SymPy

def to_sympy(node: Node, symbols: Mapping[str, object]):
    """The node as a SymPy expression, variables taken from `symbols`."""
    import sympy as sp

    def go(n: Node):
        if n.kind == "int":
            return sp.Integer(int(n.value))
        if n.kind == "num":
            return sp.Float(n.value) if math.isfinite(n.value) else (
                sp.nan if math.isnan(n.value) else (sp.oo if n.value > 0 else -sp.oo))
        if n.kind == "var":
            return symbols[n.name] if n.name in symbols else sp.Symbol(n.name)
        args = [go(a) for a in n.args]
        if n.kind == "history":
            return sp.Function(n.name)(args[0], sp.Integer(int(n.value)))
        rule = _sympy_rules().get(n.name)
        if rule is None:
            return sp.Function(n.name)(*args)
        if n.name in _VARIADIC or len(args) > _CATALOGUE[n.name][0]:
            value = args[0]
            for a in args[1:]:
                value = rule(value, a)
            return value
        return rule(*args)

    return go(node)


@functools.lru_cache(maxsize=None)
def _sympy_rules():
    import sympy as sp

    def indicator(condition):
        return sp.Piecewise((1, condition), (0, True))

    return {
        "add": lambda a, b: a + b, "subtract": lambda a, b: a - b, "multiply": lambda a, b: a * b,
        "divide": lambda a, b: a / b, "pow": lambda a, b: a ** b, "negate": lambda a: -a,
        "sin": sp.sin, "cos": sp.cos, "tan": sp.tan, "exp": sp.exp, "log": sp.log, "abs": sp.Abs,
        "sqrt": sp.sqrt, "tanh": sp.tanh, "sinh": sp.sinh, "cosh": sp.cosh, "asin": sp.asin,
        "acos": sp.acos, "atan": sp.atan, "atan2": sp.atan2, "asinh": sp.asinh, "acosh": sp.acosh,
        "atanh": sp.atanh, "floor": sp.floor, "ceil": sp.ceiling, "factorial": sp.factorial,
        "erf": sp.erf, "erfc": sp.erfc, "sgn": sp.sign, "min": sp.Min, "max": sp.Max,
        "gauss": lambda a: sp.exp(-a ** 2), "logistic": lambda a: 1 / (1 + sp.exp(-a)),
        "if": lambda a, b, c: sp.Piecewise((b, a > 0), (c, True)),
        "step": lambda a: indicator(a > 0),
        "less": lambda a, b: indicator(a < b), "less_or_equal": lambda a, b: indicator(a <= b),
        "greater": lambda a, b: indicator(a > b), "greater_or_equal": lambda a, b: indicator(a >= b),
        "equal": lambda a, b: indicator(sp.Eq(a, b)), "equation_equal": sp.Eq,
        "and": lambda a, b: indicator(sp.And(a > 0, b > 0)), "or": lambda a, b: indicator(sp.Or(a > 0, b > 0)),
        "xor": lambda a, b: indicator(sp.Xor(a > 0, b > 0)), "not": lambda a: indicator(a <= 0),
    }
