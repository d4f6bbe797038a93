"""A scikit-learn regressor that searches for formulas on a glimra server."""

from __future__ import annotations

import math
import time
import warnings
from typing import List, Optional, Sequence, Tuple

import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import DataConversionWarning, NotFittedError

from . import formula as fm
from . import selection, wire
from .connection import Connection
from .errors import ConnectionLost, Error
from .server import LocalServer

DEFAULT_PORT = 22112

# The wait between two progress requests; module-level so tests can step in.
_pause = time.sleep
_POLL_SECONDS = 0.5

# The output's name in the relationship; a column of that name is renamed.
_OUTPUT = "y"

_FLOAT32_MAX = float(np.finfo(np.float32).max)


class Regressor(RegressorMixin, BaseEstimator):
    """Symbolic regression on a glimra server, as a scikit-learn estimator.

    fit(X, y) holds out a part of the rows (`validation_fraction`), sends
    the others to the server's Public API, runs a search for `seconds`
    seconds (Ctrl-C stops it early and keeps what was found) and fetches
    the Pareto front of formulas. The server's texts round constants to four
    significant digits: every entry's constants are fitted again here, in
    double precision on the training rows, by SciPy's least squares from
    the server's values. `front_` is a DataFrame with the columns
    complexity, error (the metric on the training rows), validation_error,
    formula and sympy (both with the refitted constants), from the simplest
    entry to the most accurate. The validation error is that of five-fold
    cross-validation over the training and held-out rows together: the
    metric over each fifth with the constants fitted on the other four
    fifths (above 100,000 rows, the held-out rows' error). predict(X)
    evaluates the chosen entry (`chosen_`, a row of `front_`) with NumPy:
    predict, score and front_ describe the same formula.

    The chosen entry: with model_selection="best" (the default), an entry
    whose constants cancel at large magnitude (a sum whose terms are over
    10^4 times larger than its value) is passed over when a simpler entry
    comes within 3 times its validation error, and so is an entry with a
    divisor that takes both signs on the training rows (infinite between
    them) when a simpler entry without one does; among the rest whose
    validation error is within 1.01 times the lowest, the one whose error
    fell most in log terms per unit of complexity since the next simpler
    entry. With "accuracy", the entry of lowest validation error.

    Parameters
    ----------
    seconds: search time budget.
    blocks: building blocks, example expressions in a, b, c whose operators
        the search may use (default: the server's "1.23", "a", "a+b", "a-b",
        "a*b", "a/b", "sin(a)", "cos(a)"); e.g. ["a+b", "a*b", "exp(a)", "a^b"].
        The variable block "a" and the constant block "1.23" are always
        added to a list that lacks them: without them no formula could read
        an input.
    metric: the error the search minimises, a name of glimra.METRICS or its
        id. front_'s error columns use it for mean absolute, mean squared,
        normalised squared, maximum and median absolute error, and the mean
        squared error for the others.
    target: the relationship to search, in the server's syntax, with the
        column names and y for the output, e.g. "y = f(x0, x1)" (default:
        y = f(every column)); its left side must be y alone. Columns whose
        names the server cannot read (or named y) are renamed x<i> for the
        server and shown with their own names in front_.
    validation_fraction: the part of the rows held out of the search
        (0.25 by default; tables under 50 rows, or 0, hold none out and
        validate on the training rows); with held-out rows, the entries are
        cross-validated over the training and held-out rows together. The
        split is drawn with `random_state`.
    host, port: a running server's Public API. With no host, a local
        glimra-server is started on free ports (with `cores` islands) and
        stopped by close(), when the estimator is garbage-collected, or
        (by a guard process) when the interpreter is killed.
    random_state: seeds the held-out split; the Public API carries no seed,
        so searches differ from run to run.
    progress: show a progress bar.
    model_selection: "best" or "accuracy", see above.
    timeout: seconds to wait for any reply of the server.
    """

    def __init__(self, seconds=60, blocks=None, metric="mean_absolute_error", target=None, host=None, port=None,
                 cores=None, random_state=None, progress=True, model_selection="best", timeout=30.0,
                 validation_fraction=0.25):
        self.seconds = seconds
        self.blocks = blocks
        self.metric = metric
        self.target = target
        self.host = host
        self.port = port
        self.cores = cores
        self.random_state = random_state
        self.progress = progress
        self.model_selection = model_selection
        self.timeout = timeout
        self.validation_fraction = validation_fraction

    # ------------------------------------------------------------ fitting

    def fit(self, X, y):
        """Searches for formulas of y in the columns of X; returns self.

        Raises ValueError for unusable input before anything is sent,
        glimra.ServerError when the server refuses the data or options, and
        glimra.ConnectionLost when the server goes away (front_ then keeps
        the front fetched before)."""
        table, names = _check_table(X, "X")
        target = _check_target(y, table.shape[0])
        if not (isinstance(self.seconds, (int, float)) and self.seconds > 0):
            raise ValueError(f"seconds must be a positive number, not {self.seconds!r}")
        metric = _metric_id(self.metric)
        blocks = _building_blocks(self.blocks)
        if self.cores is not None and not (isinstance(self.cores, (int, np.integer)) and self.cores > 0):
            raise ValueError(f"cores must be a positive whole number or None, not {self.cores!r}")
        selection.choose([], [], self.model_selection)  # checks the rule's name
        fraction = self.validation_fraction
        if isinstance(fraction, bool) or not isinstance(fraction, (int, float)) or not 0 <= fraction < 1:
            raise ValueError(f"validation_fraction must be a number from 0 to below 1, not {fraction!r}")

        self.n_features_in_ = table.shape[1]
        self._note_feature_names(X, names, reset=True)
        self._server_names, self._display_names = _server_names(names)
        self._output_name = _OUTPUT
        relationship = self._relationship()

        self.front_ = _front_frame([])
        self._entries: List[Tuple[wire.SolutionInfo, Optional[fm.Formula]]] = []
        self.chosen_ = None
        self.interrupted_ = False
        self.progress_ = wire.SearchProgress()

        training, validation = _split_rows(table.shape[0], fraction, self.random_state)
        self.validation_rows_ = validation
        self._rows = {"training": (self._columns(table[training]), target[training]),
                      "validation": (self._columns(table[validation]), target[validation])}
        self._metric = metric

        columns = self._server_names + [self._output_name]
        data = wire.DataSet(np.column_stack([table[training], target[training]]), columns)
        options = wire.SearchOptions(relationship, building_blocks=blocks,
                                     fitness_metric=metric)
        connection = self._connect()
        try:
            connection.set_data(data)
            connection.set_options(options)
            connection.start_search()
            self._search(connection)
        finally:
            connection.close()
            self._rows = None
        if self.chosen_ is None:
            raise RuntimeError(f"the search found no usable formula in {self.seconds:g} s; "
                               "give it more time or other building blocks")
        return self

    def _relationship(self) -> str:
        if self.target is None:
            return f"{self._output_name} = f({', '.join(self._server_names)})"
        if not isinstance(self.target, str):
            raise ValueError(f"target must be a relationship text, not {self.target!r}")
        try:
            parsed = fm.parse(self.target, self._server_names + [self._output_name])
        except fm.FormulaError as e:
            raise ValueError(f"target: {e}") from None
        tree = parsed.tree
        if not (tree.kind == "call" and tree.name == "equation_equal" and len(tree.args) == 2
                and tree.args[0] == fm.Node("var", self._output_name)):
            raise ValueError(f"target must read '{self._output_name} = ...', not {self.target!r}")
        if not fm.uses_unknown_function(tree):
            raise ValueError(f"target must call the unknown function f, as in "
                             f"'{self._output_name} = f({', '.join(self._server_names)})'")
        return self.target

    def _connect(self) -> Connection:
        if self.host is not None:
            return Connection(self.host, self.port or DEFAULT_PORT, timeout=self.timeout)
        server = getattr(self, "_server", None)
        if server is None or not server.running:
            if server is not None:
                server.stop()
            self._server = None
            self._server = LocalServer(cores=self.cores)
        return Connection(self._server.host, self._server.port, timeout=self.timeout)

    def _search(self, connection: Connection) -> None:
        from tqdm.auto import tqdm

        budget = float(self.seconds)
        bar = tqdm(total=budget, unit="s", disable=not self.progress, leave=True,
                   bar_format="{l_bar}{bar}| {n:.0f}/{total:.0f} s{postfix}")
        start = time.monotonic()
        try:
            while True:
                elapsed = time.monotonic() - start
                if elapsed >= budget:
                    break
                _pause(min(_POLL_SECONDS, budget - elapsed))
                self.progress_ = connection.get_progress()
                self._take_front(connection.get_front())
                self._show(bar, time.monotonic() - start)
            connection.stop_search()
            self._take_front(connection.get_front())
        except KeyboardInterrupt:
            self.interrupted_ = True
            try:
                connection.stop_search()
                self._take_front(connection.get_front())
            except (Error, OSError):
                pass
            warnings.warn(f"search interrupted after {time.monotonic() - start:.1f} s; "
                          f"keeping the {len(self._entries)} formulas found so far", stacklevel=3)
        except ConnectionLost as e:
            self._settle_front()
            raise ConnectionLost(
                f"the server went away {time.monotonic() - start:.1f} s into the search ({e}); front_ keeps the "
                f"{len(self._entries)} formulas fetched before{self._server_log_tail()}") from None
        finally:
            self._show(bar, time.monotonic() - start)
            bar.close()
        self._settle_front()

    def _show(self, bar, elapsed: float) -> None:
        bar.n = min(elapsed, bar.total)
        errors = [s.fitness for s, _ in self._entries if math.isfinite(s.fitness)]
        best = f"{min(errors):.4g}" if errors else "-"
        bar.set_postfix_str(f"{self.progress_.evaluations_per_sec:.3g} evals/s, best error {best}, "
                            f"front {len(self._entries)}", refresh=False)
        bar.refresh()

    def _server_log_tail(self) -> str:
        server = getattr(self, "_server", None)
        if self.host is not None or server is None or server.running:
            return ""
        tail = "\n".join("    " + line for line in server.log_tail())
        server.stop()
        self._server = None
        return f"; the local server exited with status {server.process.returncode}, its log ends with:\n{tail}"

    def _take_front(self, front: Sequence[wire.SolutionInfo]) -> None:
        variables = self._server_names + [self._output_name]
        entries, seen = [], set()
        for s in front:
            text = s.text.strip()
            if text in seen:
                continue
            seen.add(text)
            try:
                parsed = fm.parse(text, variables)
            except fm.FormulaError:
                parsed = None
            entries.append((s, parsed))
        entries.sort(key=lambda e: (e[0].complexity, e[0].fitness))
        self._entries = entries

    def _settle_front(self) -> None:
        """Refits the constants of the entries fetched last, measures them
        on the training and held-out rows, builds front_ and picks chosen_."""
        rename = dict(zip(self._server_names, self._display_names))
        symbols = {s: _symbol(d) for s, d in zip(self._server_names, self._display_names)}
        train_columns, train_y = self._rows["training"]
        valid_columns, valid_y = self._rows["validation"]
        folds = _folds(train_columns, train_y, valid_columns, valid_y)
        if not valid_y.size:
            valid_columns, valid_y = train_columns, train_y
        rows, self._fitted, cancelling, poles = [], [], [], []
        for s, parsed in self._entries:
            if parsed is None:
                rows.append((s.complexity, s.fitness, math.nan, s.text.strip(), None))
                self._fitted.append(None)
                cancelling.append(False)
                poles.append(False)
                continue
            tree, numbers = _refit(parsed, train_columns, train_y)
            error = _error(self._metric, train_y, _values(tree, train_columns, train_y.size))
            if folds:
                validation = _cross_validated_error(parsed, self._metric, folds)
            else:
                validation = _error(self._metric, valid_y, _values(tree, valid_columns, valid_y.size))
            expression = fm.to_sympy(tree, symbols)
            rows.append((s.complexity, error, validation, parsed.renamed(rename, numbers), expression))
            self._fitted.append(tree)
            cancelling.append(_cancels(tree, train_columns, train_y.size))
            poles.append(_divides_across_zero(tree, train_columns, train_y.size))
        self.front_ = _front_frame(rows)
        errors = [v if fitted is not None else math.nan for (_, _, v, _, _), fitted in zip(rows, self._fitted)]
        held_out = len(self.validation_rows_) > 0
        self.chosen_ = selection.choose([s.complexity for s, _ in self._entries], errors, self.model_selection,
                                        factor=selection.ERROR_FACTOR if held_out else selection.FITTED_ERROR_FACTOR,
                                        cancelling=cancelling, poles=poles)

    def _columns(self, table: np.ndarray) -> dict:
        return {n: table[:, i] for i, n in enumerate(self._server_names)}

    def _note_feature_names(self, X, names, reset: bool) -> None:
        """feature_names_in_ as scikit-learn's estimators keep it, with their
        warnings when fit and predict disagree on having names."""
        try:
            self._check_feature_names(X, reset=reset)
        except TypeError:
            # Column names of mixed types: shown as given, not checked.
            if reset and hasattr(self, "feature_names_in_"):
                del self.feature_names_in_

    # ------------------------------------------------------------ using the model

    def predict(self, X) -> np.ndarray:
        """The chosen formula's values at the rows of X."""
        self._entry(None)
        table, names = _check_table(X, "X")
        if table.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {table.shape[1]} columns; the model was fitted on {self.n_features_in_}")
        if hasattr(self, "feature_names_in_") and _is_frame(X) and list(names) != list(self.feature_names_in_):
            raise ValueError(f"X has the columns {list(names)}; the model was fitted on "
                             f"{list(self.feature_names_in_)}")
        self._note_feature_names(X, names, reset=False)
        return fm.evaluate(self._fitted[self.chosen_], self._columns(table), table.shape[0])

    def sympy(self, i: Optional[int] = None):
        """Entry i of front_ (the chosen entry by default) as a SymPy expression."""
        self._entry(i)
        return self.front_["sympy"].iloc[self.chosen_ if i is None else i]

    def latex(self, i: Optional[int] = None) -> str:
        import sympy

        return sympy.latex(self.sympy(i))

    def plot_front(self, ax=None):
        """Validation error against complexity on a log scale, the chosen entry marked; returns the axes."""
        import matplotlib.pyplot as plt

        self._check_fitted()
        if ax is None:
            _, ax = plt.subplots()
        front = self.front_
        errors = front["validation_error"].to_numpy(dtype=float)
        positive = errors[np.isfinite(errors) & (errors > 0)]
        # An exact formula has no place on a log axis: it sits on a floor
        # a decade below the smallest nonzero error.
        floor = positive.min() / 10 if positive.size else 1e-12
        shown = np.where(errors > 0, errors, floor)
        ax.step(front["complexity"], shown, where="post", color="0.6", zorder=1)
        ax.scatter(front["complexity"], shown, color="tab:blue", zorder=2, label="Pareto front")
        if self.chosen_ is not None:
            c, e = front["complexity"].iloc[self.chosen_], shown[self.chosen_]
            ax.scatter([c], [e], s=160, facecolors="none", edgecolors="tab:red", linewidths=2, zorder=3,
                       label="chosen: " + _shorten(front["formula"].iloc[self.chosen_]))
        ax.set_yscale("log")
        ax.set_xlabel("complexity")
        ax.set_ylabel("validation error" + (" (0 shown at the floor)" if (errors == 0).any() else ""))
        ax.legend(loc="upper right", fontsize="small")
        return ax

    def close(self) -> None:
        """Stops the local server this estimator started, if any."""
        server = getattr(self, "_server", None)
        self._server = None
        if server is not None:
            server.stop()

    def __getstate__(self):
        state = self.__dict__.copy()
        state.pop("_server", None)
        return state

    def _check_fitted(self) -> None:
        if not hasattr(self, "front_"):
            raise NotFittedError("this Regressor is not fitted yet; call fit first")

    def _entry(self, i: Optional[int]) -> fm.Formula:
        self._check_fitted()
        if i is None:
            if self.chosen_ is None:
                raise NotFittedError("the search found no usable formula")
            i = self.chosen_
        if not -len(self._entries) <= i < len(self._entries):
            raise IndexError(f"front_ has {len(self._entries)} entries, not {i}")
        parsed = self._entries[i][1]
        if parsed is None:
            raise ValueError(f"entry {i} of front_ cannot be read: {self._entries[i][0].text!r}")
        return parsed


# ---------------------------------------------------------------- input checks

def _is_frame(X) -> bool:
    return hasattr(X, "columns") and hasattr(X, "dtypes")


def _check_table(X, what: str) -> Tuple[np.ndarray, list]:
    """X as a 2-D float array with its column names; clear errors for what
    the server cannot take (in scikit-learn's words where its checks look
    for them)."""
    if hasattr(X, "tocsr") and hasattr(X, "nnz"):
        raise TypeError(f"{what} is a sparse matrix: sparse input is not supported; pass X.toarray()")
    if _is_frame(X):
        names = list(X.columns)
        if not names:
            raise ValueError(f"{what} has no columns")
        if len(set(map(str, names))) != len(names):
            raise ValueError(f"{what} has repeated column names")
        for name, dtype in zip(names, X.dtypes):
            if not (np.issubdtype(dtype, np.number) or np.issubdtype(dtype, np.bool_)
                    or (dtype == object and _numeric_objects(X[name].to_numpy()))):
                raise ValueError(f"column {name!r} of {what} holds {dtype} values, not numbers")
        table = X.to_numpy(dtype=float)
    else:
        array = np.asarray(X)
        if array.dtype.kind == "O" and not _numeric_objects(array):
            try:
                array.astype(float)
            except (TypeError, ValueError) as e:
                raise type(e)(f"{what} holds values that are not numbers ({e})") from None
        if array.dtype.kind == "O":
            array = array.astype(float)
        if array.dtype.kind == "c":
            raise ValueError("Complex data not supported")
        if array.dtype.kind not in "biuf":
            raise ValueError(f"{what} holds {array.dtype} values, not numbers")
        if array.ndim != 2:
            raise ValueError(f"{what} must be a 2-D table (rows x columns), not {array.ndim}-D. "
                             "Reshape your data with X.reshape(-1, 1) for a single column")
        table = array.astype(float)
        names = [f"x{i}" for i in range(table.shape[1])]
    if table.shape[1] == 0:
        raise ValueError(f"{what} has no columns: 0 feature(s) (shape={table.shape}) while a minimum of 1 is "
                         "required.")
    if table.shape[0] == 0:
        raise ValueError(f"{what} has no rows")
    _check_values(table, what)
    return table, names


def _numeric_objects(array: np.ndarray) -> bool:
    """Whether an array of Python objects holds only real numbers."""
    return all(isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, bool)
               for v in np.ravel(array))


def _check_values(values: np.ndarray, what: str) -> None:
    bad = ~np.isfinite(values)
    if values.ndim == 2:
        bad = bad.any(axis=1)
    if bad.any():
        rows = np.flatnonzero(bad)
        listed = ", ".join(map(str, rows[:5])) + (", ..." if rows.size > 5 else "")
        raise ValueError(f"{what} has NaN or infinite values in {rows.size} rows ({listed}); drop or fill them")
    big = np.abs(values) > _FLOAT32_MAX
    if big.any():
        raise ValueError(f"{what} has values beyond {_FLOAT32_MAX:.4g}, which the server's 32-bit floats "
                         "cannot hold")


# scikit-learn's own words for a y of one column.
_COLUMN_VECTOR = ("A column-vector y was passed when a 1d array was expected. Please change the shape of y to "
                  "(n_samples, ), for example using ravel().")


def _check_target(y, rows: int) -> np.ndarray:
    if y is None:
        raise ValueError("Regressor requires y to be passed, but the target y is None")
    if _is_frame(y):
        if y.shape[1] != 1:
            raise ValueError(f"y must be one column, not {y.shape[1]}")
        warnings.warn(_COLUMN_VECTOR, DataConversionWarning, stacklevel=3)
        y = y.iloc[:, 0]
    array = np.asarray(y)
    if array.ndim == 2 and array.shape[1] == 1:
        warnings.warn(_COLUMN_VECTOR, DataConversionWarning, stacklevel=3)
        array = array[:, 0]
    if array.ndim != 1:
        raise ValueError(f"y must be one value per row, not an array of shape {array.shape}")
    if array.dtype.kind == "O" and _numeric_objects(array):
        array = array.astype(float)
    if array.dtype.kind not in "biuf":
        raise ValueError(f"y holds {array.dtype} values, not numbers")
    if array.shape[0] != rows:
        raise ValueError(f"X has {rows} rows but y has {array.shape[0]}")
    array = array.astype(float)
    _check_values(array, "y")
    return array


def _metric_id(metric) -> int:
    if isinstance(metric, str):
        if metric not in wire.METRICS:
            raise ValueError(f"unknown metric {metric!r}; choose one of {', '.join(wire.METRICS)}")
        metric = wire.METRICS[metric]
    if isinstance(metric, bool) or not isinstance(metric, (int, np.integer)) or not 0 <= metric <= 15:
        raise ValueError(f"metric must be a name or an id from 0 to 15, not {metric!r}")
    if metric == wire.METRICS["implicit_derivative_error"]:
        raise ValueError("the implicit derivative error needs derivative dependencies, which Regressor does not take")
    return int(metric)


def _building_blocks(blocks) -> List[str]:
    if blocks is None:
        return list(wire.DEFAULT_BUILDING_BLOCKS)
    if isinstance(blocks, str) or not all(isinstance(b, str) and b.strip() for b in blocks) or not len(blocks):
        raise ValueError(f"blocks must be a list of expressions such as ['a+b', 'a*b', 'exp(a)'], not {blocks!r}")
    blocks = list(blocks)
    kinds = set()
    for block in blocks:
        try:
            kinds.add(fm.parse(block, _BLOCK_VARIABLES).tree.kind)
        except fm.FormulaError:
            pass
    # Without a variable block no formula could read an input.
    if "var" not in kinds:
        blocks.insert(0, "a")
    if not kinds & {"num", "int"}:
        blocks.insert(0, "1.23")
    return blocks


_BLOCK_VARIABLES = [f"x{i}" for i in range(10)] + [chr(c) for c in range(ord("a"), ord("z") + 1)] + \
    [chr(c) for c in range(ord("A"), ord("Z") + 1)]


def _split_rows(rows: int, fraction: float, random_state) -> Tuple[np.ndarray, np.ndarray]:
    """Training and held-out row indices, each in table order."""
    from sklearn.utils import check_random_state

    held = int(math.ceil(rows * fraction)) if rows >= _MIN_VALIDATION_ROWS and fraction > 0 else 0
    order = check_random_state(random_state).permutation(rows)
    return np.sort(order[held:]), np.sort(order[:held])


_MIN_VALIDATION_ROWS = 50
_CROSS_VALIDATION_FOLDS = 5
# Above this many rows one held-out part judges alone: it is large enough,
# and five more fits of every entry would cost much.
_MAX_CROSS_VALIDATION_ROWS = 100000


def _folds(train_columns, train_y, valid_columns, valid_y):
    """The training and held-out rows together, cut into five parts: for
    each, (columns and y to fit on, columns and y to measure on). None
    without held-out rows or above _MAX_CROSS_VALIDATION_ROWS rows."""
    from sklearn.model_selection import KFold

    rows = train_y.size + valid_y.size
    if not valid_y.size or rows > _MAX_CROSS_VALIDATION_ROWS:
        return None
    columns = {n: np.concatenate([train_columns[n], valid_columns[n]]) for n in train_columns}
    y = np.concatenate([train_y, valid_y])
    take = lambda rows: ({n: c[rows] for n, c in columns.items()}, y[rows])  # noqa: E731
    return [(take(fit), take(judge))
            for fit, judge in KFold(_CROSS_VALIDATION_FOLDS, shuffle=True, random_state=0).split(y)]


def _cross_validated_error(parsed: fm.Formula, metric: int, folds) -> float:
    """The metric over each part with the constants refitted on the other
    parts, averaged over the parts by their rows: one held-out part of a few
    hundred noisy rows ranks formulas by the luck of the split."""
    total, rows = 0.0, 0
    for (fit_columns, fit_y), (judge_columns, judge_y) in folds:
        tree, _ = _refit(parsed, fit_columns, fit_y)
        total += _error(metric, judge_y, _values(tree, judge_columns, judge_y.size)) * judge_y.size
        rows += judge_y.size
    return total / rows


def _values(tree: fm.Node, columns, rows: int) -> np.ndarray:
    try:
        return fm.evaluate(tree, columns, rows)
    except NotImplementedError:
        return np.full(rows, np.nan)


def _refit(parsed: fm.Formula, columns, y: np.ndarray) -> Tuple[fm.Node, List[float]]:
    """The right side with its written numbers fitted again by least squares
    in double precision on the rows, starting from the server's values; the
    server's values where the fit does not lower the squared error."""
    tree = parsed.right_side()
    start = np.array(parsed.numbers(), dtype=float)
    used = sorted({n.index for n in _number_nodes(tree)})
    if not used or y.size <= len(used) or not np.all(np.isfinite(start[used])):
        return tree, list(start)

    def residuals(theta):
        values = start.copy()
        values[used] = theta
        r = _values(fm.with_numbers(tree, values), columns, y.size) - y
        return np.where(np.isfinite(r), r, 1e100)

    before = residuals(start[used])
    try:
        from scipy.optimize import least_squares

        fit = least_squares(residuals, start[used], method="lm", xtol=1e-15, ftol=1e-15,
                            gtol=1e-15, max_nfev=200 * (len(used) + 1))
    except (ValueError, np.linalg.LinAlgError):
        return tree, list(start)
    theta, cost = fit.x, np.sum(fit.fun ** 2)
    if not (np.all(np.isfinite(theta)) and cost < np.sum(before ** 2)):
        return tree, list(start)
    # The solver stops once the squared error stops falling, which near the
    # optimum leaves the constants only half their digits: Gauss-Newton
    # steps with a central-difference Jacobian take them the rest of the way.
    for _ in range(3):
        r = residuals(theta)
        h = 1e-6 * np.maximum(np.abs(theta), 1e-6)
        jacobian = np.empty((r.size, theta.size))
        for j in range(theta.size):
            up, down = theta.copy(), theta.copy()
            up[j] += h[j]
            down[j] -= h[j]
            jacobian[:, j] = (residuals(up) - residuals(down)) / (up[j] - down[j])
        step = np.linalg.lstsq(jacobian, -r, rcond=None)[0]
        trial = theta + step
        trial_cost = np.sum(residuals(trial) ** 2)
        if not (np.all(np.isfinite(trial)) and trial_cost <= cost * (1 + 1e-12)):
            break
        theta, cost = trial, trial_cost
    values = start.copy()
    values[used] = theta
    return fm.with_numbers(tree, values), list(values)


def _number_nodes(node: fm.Node):
    if node.kind == "num" and node.index >= 0:
        yield node
    for a in node.args:
        yield from _number_nodes(a)


def _error(metric: int, y: np.ndarray, predicted: np.ndarray) -> float:
    """The metric of the predictions, computed here for the common metrics
    (mean squared error for the others); NaN when a value is not finite."""
    r = predicted - y
    if not r.size or not np.all(np.isfinite(r)):
        return math.nan
    a = np.abs(r)
    if metric == wire.METRICS["mean_absolute_error"]:
        return float(a.mean())
    if metric == wire.METRICS["maximum_error"]:
        return float(a.max())
    if metric == wire.METRICS["median_absolute_error"]:
        return float(np.median(a))
    if metric == wire.METRICS["normalized_squared_error"]:
        return float((r ** 2).mean() / max(y.var(), np.finfo(float).tiny))
    return float((r ** 2).mean())


#: A sum whose largest term is this many times larger than its value
#: cancels at large magnitude.
_CANCELLING_RATIO = 1e4


def _cancels(tree: fm.Node, columns, rows: int) -> bool:
    """Whether a sum or difference in the tree has terms far larger than its
    value on the rows (root mean squares compared)."""
    def rms(v):
        return float(np.sqrt(np.mean(np.square(v)))) if np.all(np.isfinite(v)) else math.nan

    def visit(node: fm.Node) -> bool:
        if node.kind == "call" and node.name in ("add", "subtract") and len(node.args) >= 2:
            terms = [rms(_values(a, columns, rows)) for a in node.args]
            whole = rms(_values(node, columns, rows))
            if all(math.isfinite(t) for t in terms) and math.isfinite(whole) and \
                    max(terms) > _CANCELLING_RATIO * max(whole, np.finfo(float).tiny):
                return True
        return any(visit(a) for a in node.args)

    return visit(tree)


def _divides_across_zero(tree: fm.Node, columns, rows: int) -> bool:
    """Whether a divisor in the tree takes both signs on the rows: the
    formula passes through infinity between two of them."""
    def visit(node: fm.Node) -> bool:
        if node.kind == "call" and node.name == "divide":
            for divisor in node.args[1:]:
                with np.errstate(all="ignore"):
                    d = _values(divisor, columns, rows)
                if np.any(d < 0) and np.any(d > 0):
                    return True
        return any(visit(a) for a in node.args)

    return visit(tree)


def _server_names(names: Sequence) -> Tuple[List[str], List[str]]:
    """The names the server gets (each column's own when the server's parser
    reads it back and that is not the output's name, x<i> otherwise) and
    the names shown to the user."""
    def readable(name):
        return fm.is_readable_name(name) and name != _OUTPUT

    taken = {n for n in names if readable(n)} | {_OUTPUT}
    server, shown = [], []
    for i, name in enumerate(names):
        if readable(name):
            server.append(name)
        else:
            candidate, k = f"x{i}", 0
            while candidate in taken:
                k += 1
                candidate = f"x{i}_{k}"
            taken.add(candidate)
            server.append(candidate)
        shown.append(name if isinstance(name, str) else server[-1])
    return server, shown


def _symbol(name: str):
    import sympy

    return sympy.Symbol(name)


def _front_frame(rows):
    import pandas as pd

    frame = pd.DataFrame(rows, columns=["complexity", "error", "validation_error", "formula", "sympy"])
    complexity = frame["complexity"].to_numpy(dtype=float)
    if np.all(np.isfinite(complexity) & (complexity == np.round(complexity))):
        frame["complexity"] = complexity.astype(np.int64)
    return frame


def _shorten(text: str, width: int = 40) -> str:
    return text if len(text) <= width else text[:width - 3] + "..."
