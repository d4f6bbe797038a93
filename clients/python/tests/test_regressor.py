"""Regressor against a scripted server: the search loop, its endings, the
front and the chosen model, and input refused before anything is sent."""

import warnings

import numpy as np
import pandas as pd
import pytest
import sympy
from sklearn.exceptions import NotFittedError

import glimra
from glimra import regressor as regressor_module
from glimra import wire
from conftest import QUADRATIC_FRONT, frontier, progress


@pytest.fixture(autouse=True)
def quick_polls(monkeypatch):
    monkeypatch.setattr(regressor_module, "_POLL_SECONDS", 0.05)


def scripted(fake_server, extra=None):
    handlers = {wire.GET_PROGRESS: lambda r: progress(), wire.GET_FRONT: lambda r: QUADRATIC_FRONT}
    handlers.update(extra or {})
    return fake_server(handlers)


def regressor(server, **kwargs):
    kwargs.setdefault("seconds", 0.3)
    return glimra.Regressor(host="127.0.0.1", port=server.port, progress=False, timeout=5, **kwargs)


def test_fit_sends_the_table_runs_and_keeps_the_front(fake_server, quadratic):
    X, y = quadratic
    server = scripted(fake_server)
    model = regressor(server, metric="mean_squared_error").fit(X, y)

    commands = server.commands()
    assert commands[:3] == [101, 103, 301] and commands[-2:] == [303, 204]
    assert set(commands[3:-2]) == {201, 204}
    sent = dict(server.received)
    # A quarter of the 200 rows stays here, to choose the answer on.
    held = model.validation_rows_
    assert len(held) == 50
    training = np.setdiff1d(np.arange(200), held)
    expected = wire.data_set_xml(wire.DataSet(np.column_stack([X, y])[training], ["x0", "x1", "y"])).encode()
    assert sent[101] == expected
    assert b"<search_relationship_>y = f(x0, x1)</search_relationship_>" in sent[103]
    assert b"<fitness_metric_>1</fitness_metric_>" in sent[103]

    assert list(model.front_.columns) == ["complexity", "error", "validation_error", "formula", "sympy"]
    # The constants fitted again on the training rows, in double precision.
    a, b = np.polyfit(X[training, 1], y[training], 1)[::-1]
    mean = y[training].mean()
    formulas = model.front_["formula"].tolist()
    assert formulas[2] == "3*x1 + x0*x0"
    np.testing.assert_allclose([float(formulas[0])] + [float(t) for t in formulas[1].split("*x1")[0].split(" + ")],
                               [mean, a, b], rtol=1e-9)
    np.testing.assert_allclose(model.front_["error"], [np.var(y[training]), np.mean((a + b * X[training, 1] - y[training]) ** 2), 0], rtol=1e-9, atol=1e-20)
    assert model.chosen_ == 2
    x0, x1 = sympy.symbols("x0 x1")
    assert model.sympy() == x0 ** 2 + 3 * x1
    assert abs(model.sympy(1) - (a + b * x1)).subs(x1, 2) < 1e-9
    assert model.latex() == sympy.latex(x0 ** 2 + 3 * x1)
    np.testing.assert_allclose(model.predict(X), y)
    assert model.score(X, y) == 1.0
    assert model.n_features_in_ == 2 and not hasattr(model, "feature_names_in_")


def test_accuracy_selection_and_the_trade_off(fake_server, quadratic):
    X, y = quadratic
    # Held-out errors: the exact formula beats the one with a stray term.
    front = frontier((" 7.893", 1, 3.0), (" x0*x0 + 3*x1", 7, 0.01), (" x0*x0 + 3*x1 + 0.001*sin(x0)", 11, 0.0099))
    server = scripted(fake_server, {wire.GET_FRONT: lambda r: front})
    assert regressor(server).fit(X, y).chosen_ == 1
    assert regressor(server, model_selection="accuracy").fit(X, y).chosen_ in (1, 2)
    # A simpler entry much worse on the held-out rows is not chosen.
    front = frontier((" 7.893", 1, 3.0), (" 2.9*x1 + 0.3*abs(x0)", 7, 0.1), (" 2.9*x1 + 0.3*abs(x0)*abs(x0)", 11, 0.09))
    server = scripted(fake_server, {wire.GET_FRONT: lambda r: front})
    assert regressor(server).fit(X, y).chosen_ == 2
    assert regressor(server, model_selection="accuracy").fit(X, y).chosen_ == 2


def test_names_the_server_cannot_read_are_mapped_and_mapped_back(fake_server):
    X = pd.DataFrame({"speed (m/s)": [1.0, 2, 3], "sin": [4.0, 5, 6], "y": [7.0, 8, 9], "mass": [1.0, 1, 2]})
    front = frontier((" x0*x1 + x2/mass", 7, 0.0))
    server = scripted(fake_server, {wire.GET_FRONT: lambda r: front})
    with pytest.warns(UserWarning, match="X does not have valid feature names"):
        model = regressor(server).fit(X, [1.0, 2, 3])
        model.predict(X.to_numpy())
    sent = dict(server.received)
    assert b"<item>x0</item>\n\t\t<item>x1</item>\n\t\t<item>x2</item>\n\t\t<item>mass</item>\n\t\t<item>y</item>" \
        in sent[101]
    assert b"<search_relationship_>y = f(x0, x1, x2, mass)</search_relationship_>" in sent[103]
    assert model.front_["formula"].tolist() == ["speed (m/s)*sin + y/mass"]
    speed, sin, y, mass = sympy.symbols("speed\\ (m/s) sin y mass")
    speed = sympy.Symbol("speed (m/s)")
    assert model.sympy() == speed * sin + y / mass
    assert list(model.feature_names_in_) == ["speed (m/s)", "sin", "y", "mass"]
    np.testing.assert_allclose(model.predict(X), [4 + 7, 10 + 8, 18 + 4.5])
    with pytest.raises(ValueError, match="fitted on"):
        model.predict(X[["sin", "speed (m/s)", "y", "mass"]])


def test_a_server_that_goes_away_mid_fit_keeps_the_front_fetched(fake_server, quadratic):
    X, y = quadratic
    polls = []

    def front_then_gone(request):
        polls.append(1)
        return QUADRATIC_FRONT if len(polls) < 3 else None

    server = scripted(fake_server, {wire.GET_FRONT: front_then_gone})
    model = regressor(server, seconds=30)
    with pytest.raises(glimra.ConnectionLost, match="server went away .* front_ keeps the 3 formulas"):
        model.fit(X, y)
    assert len(model.front_) == 3 and model.chosen_ == 2
    np.testing.assert_allclose(model.predict(X), y)


def test_ctrl_c_stops_the_search_and_keeps_the_front(fake_server, quadratic, monkeypatch):
    X, y = quadratic
    server = scripted(fake_server)
    pauses = []

    def pause(seconds):
        pauses.append(seconds)
        if len(pauses) == 3:
            raise KeyboardInterrupt

    monkeypatch.setattr(regressor_module, "_pause", pause)
    model = regressor(server, seconds=30)
    with pytest.warns(UserWarning, match="search interrupted .* keeping the 3 formulas"):
        model.fit(X, y)
    assert model.interrupted_
    assert server.commands()[-2:] == [303, 204]
    assert model.chosen_ == 2 and model.score(X, y) == 1.0


def test_server_refusal_is_raised_with_its_text(fake_server, quadratic):
    X, y = quadratic
    server = scripted(fake_server, {wire.SET_OPTIONS: lambda r: wire.status_frame(1, "Options are invalid")})
    with pytest.raises(glimra.ServerError, match="^Options are invalid$"):
        regressor(server).fit(X, y)


def test_unreadable_entries_stay_in_the_front_but_are_never_chosen(fake_server, quadratic):
    X, y = quadratic
    front = frontier((" 7.893", 1, 3.0), (" mean(x0) + ??", 3, 0.0))
    server = scripted(fake_server, {wire.GET_FRONT: lambda r: front})
    model = regressor(server).fit(X, y)
    assert model.front_["formula"][1] == "mean(x0) + ??"
    np.testing.assert_allclose(float(model.front_["formula"][0]),
                               y[np.setdiff1d(np.arange(200), model.validation_rows_)].mean(), rtol=1e-9)
    assert model.chosen_ == 0
    with pytest.raises(ValueError, match="cannot be read"):
        model.sympy(1)


def test_an_empty_front_is_a_failed_fit(fake_server, quadratic):
    X, y = quadratic
    server = scripted(fake_server, {wire.GET_FRONT: lambda r: frontier()})
    model = regressor(server)
    with pytest.raises(RuntimeError, match="found no usable formula"):
        model.fit(X, y)
    with pytest.raises(NotFittedError):
        model.predict(X)


def test_unfitted_model():
    model = glimra.Regressor()
    for call in (lambda: model.predict(np.ones((2, 2))), model.sympy, model.plot_front):
        with pytest.raises(NotFittedError):
            call()


def test_plot_front_marks_the_chosen_entry(fake_server, quadratic, tmp_path):
    X, y = quadratic
    model = regressor(scripted(fake_server)).fit(X, y)
    ax = model.plot_front()
    assert ax.get_yscale() == "log"
    assert "chosen: 3*x1 + x0*x0" in [t.get_text() for t in ax.get_legend().get_texts()]
    ax.figure.savefig(tmp_path / "front.png", dpi=100)
    assert png_size(tmp_path / "front.png") == (640, 480)


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


BAD_INPUT = [
    ("NaN rows", np.array([[1.0, 2], [np.nan, 1], [3, 4]]), [1.0, 2, 3], "NaN or infinite values in 1 rows \\(1\\)"),
    ("infinite y", np.ones((3, 2)), [1.0, np.inf, 3], "y has NaN or infinite"),
    ("mismatched lengths", np.ones((3, 2)), [1.0, 2], "X has 3 rows but y has 2"),
    ("no columns", np.ones((3, 0)), [1.0, 2, 3], "X has no columns"),
    ("no columns in a frame", pd.DataFrame(index=range(3)), [1.0, 2, 3], "X has no columns"),
    ("no rows", np.ones((0, 2)), [], "X has no rows"),
    ("a string column", pd.DataFrame({"a": [1.0, 2, 3], "b": ["u", "v", "w"]}), [1.0, 2, 3],
     "column 'b' of X holds object values, not numbers"),
    ("strings", np.array([["1", "2"]]), [1.0], "X holds <U1 values"),
    ("one dimension", np.ones(3), [1.0, 2, 3], "2-D table"),
    ("beyond 32-bit floats", np.array([[1e39, 1]]), [1.0], "32-bit floats"),
    ("two outputs", np.ones((3, 2)), np.ones((3, 2)), "one value per row"),
]


@pytest.mark.parametrize("what, X, y, message", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_input_is_refused_before_anything_is_sent(fake_server, what, X, y, message):
    server = scripted(fake_server)
    with pytest.raises(ValueError, match=message):
        regressor(server).fit(X, y)
    assert server.connections == 0


@pytest.mark.parametrize("params, message", [
    ({"seconds": 0}, "seconds must be a positive number"),
    ({"metric": "r2"}, "unknown metric 'r2'"),
    ({"metric": 16}, "id from 0 to 15"),
    ({"metric": "implicit_derivative_error"}, "derivative dependencies"),
    ({"model_selection": "simplest"}, "model_selection must be one of"),
    ({"target": "y = x0"}, "must call the unknown function f"),
    ({"target": "x0 = f(x1)"}, "must read 'y = ...'"),
    ({"target": "y = f(x0"}, "cannot read the formula"),
    ({"blocks": "a*b"}, "blocks must be a list"),
    ({"blocks": []}, "blocks must be a list"),
    ({"cores": 0}, "cores must be a positive whole number"),
])
def test_bad_parameters_are_refused_before_anything_is_sent(fake_server, quadratic, params, message):
    X, y = quadratic
    server = scripted(fake_server)
    with pytest.raises(ValueError, match=message):
        regressor(server, **params).fit(X, y)
    assert server.connections == 0


def test_a_target_of_ones_own(fake_server, quadratic):
    X, y = quadratic
    front = frontier((" x1*3 + x0*x0", 5, 0.0))
    server = scripted(fake_server, {wire.GET_FRONT: lambda r: front})
    regressor(server, target="y = f(x0) + 3*x1").fit(X, y)
    assert b"<search_relationship_>y = f(x0) + 3*x1</search_relationship_>" in dict(server.received)[103]


def test_scikit_learn_conventions(fake_server, quadratic):
    from sklearn.base import clone
    from sklearn.model_selection import cross_val_score
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import FunctionTransformer

    X, y = quadratic
    server = scripted(fake_server)
    model = regressor(server, seconds=0.2, blocks=["a*b", "a+b"])
    assert model.get_params()["blocks"] == ["a*b", "a+b"]
    assert clone(model).set_params(seconds=5).seconds == 5
    pipeline = make_pipeline(FunctionTransformer(), model)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scores = cross_val_score(pipeline, X, y, cv=2, error_score="raise")
    np.testing.assert_allclose(scores, [1.0, 1.0])
    assert b"<item>a*b</item>" in dict(server.received)[103]


def law_tables(rows=400, seed=3):
    rng = np.random.default_rng(seed)
    speed, mass = rng.uniform(0, 50, rows), rng.uniform(1, 100, rows)
    pressure = pd.DataFrame({"speed": speed, "mass": mass})
    x = pd.DataFrame({"x0": rng.uniform(-2, 3, rows), "x1": rng.uniform(-5, 5, rows)})
    return [
        (pressure, pd.Series(101325 + 12.345 * speed - 3.21 * mass), (" 1.013e+05", 1, 500.0),
         (" 1.013e+05 + 12.35*speed - 3.21*mass", 9, 0.002)),
        (x, 1.23456 * np.exp(0.345678 * x["x0"]) + 0.987654 * x["x1"], (" 2.1", 1, 3.0),
         (" 1.235*exp(0.3457*x0) + 0.9877*x1", 10, 0.001)),
    ]


@pytest.mark.parametrize("case", [0, 1], ids=["linear law", "exponential law"])
def test_constants_are_fitted_again_in_full_precision(fake_server, case):
    X, y, simple, law = law_tables()[case]
    server = scripted(fake_server, {wire.GET_FRONT: lambda r: frontier(simple, law)})
    model = regressor(server, random_state=0).fit(X, y)
    assert model.chosen_ == 1
    held = model.validation_rows_
    training = np.setdiff1d(np.arange(len(y)), held)
    # The server's four digits would leave R^2 near 0.98; refitted, the
    # formula is the law to within rounding, on held-out and fresh rows.
    assert model.score(X.iloc[held], y.iloc[held]) >= 0.999999
    fresh, fresh_y, _, _ = law_tables(seed=11)[case]
    assert model.score(fresh, fresh_y) >= 0.999999
    # front_'s error is the error of what predict delivers.
    mae = np.mean(np.abs(model.predict(X.iloc[training]) - y.iloc[training]))
    assert model.front_["error"][1] == pytest.approx(mae, rel=1e-9, abs=1e-12)
    # Fitted on each four fifths of the rows in turn, the law misses the
    # fifth left out by rounding alone; the server's four digits miss by far
    # more, as the simpler entry does.
    assert model.front_["validation_error"][1] <= 1e-9 * np.mean(np.abs(y))
    assert model.front_["validation_error"][0] > 1e-3 * np.mean(np.abs(y))


def test_blocks_always_include_a_variable_and_a_constant(fake_server, quadratic):
    X, y = quadratic
    server = scripted(fake_server)
    regressor(server, blocks=["a*b", "exp(a)", "a^b"]).fit(X, y)
    sent = dict(server.received)[103]
    assert b"<item>1.23</item>\n\t\t<item>a</item>\n\t\t<item>a*b</item>" in sent


def test_numeric_object_arrays_and_column_vectors(fake_server, quadratic):
    from sklearn.exceptions import DataConversionWarning

    X, y = quadratic
    server = scripted(fake_server)
    model = regressor(server).fit(X.astype(object), y.astype(object))
    np.testing.assert_allclose(model.predict(X.astype(object)), y)
    with pytest.warns(DataConversionWarning, match="column-vector y"):
        regressor(server).fit(X, y.reshape(-1, 1))
    with pytest.raises(ValueError, match="not numbers"):
        regressor(server).fit(np.array([[1.0, "a"]], dtype=object), [1.0])
    with pytest.raises(TypeError, match="not numbers"):
        regressor(server).fit(np.array([[1.0, {}]], dtype=object), [1.0])


def test_feature_names_warn_as_scikit_learn_does(fake_server, quadratic):
    X, y = quadratic
    frame = pd.DataFrame(X, columns=["x0", "x1"])
    server = scripted(fake_server)
    model = regressor(server).fit(X, y)
    with pytest.warns(UserWarning, match="X has feature names, but Regressor was fitted without feature names"):
        model.predict(frame)
    model = regressor(server).fit(frame, y)
    with pytest.warns(UserWarning, match="X does not have valid feature names, but Regressor was fitted with"):
        model.predict(X)
