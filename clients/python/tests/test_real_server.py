"""Against a real glimra-server process that the tests start on free ports.

Skipped, with the reason, when no server program is built or when the one
found does not answer the Public API commands.
"""

import gc
import os
import re
import signal
import time

import numpy as np
import pandas as pd
import pytest
import sympy

import glimra
from glimra import regressor as regressor_module
from glimra.server import LocalServer, find_server_binary

CORES = 2


def server_or_skip():
    try:
        binary = find_server_binary()
    except glimra.ServerStartError as e:
        pytest.skip(str(e))
    server = LocalServer(cores=CORES, binary=binary)
    try:
        with glimra.Connection(server.host, server.port, timeout=3) as c:
            c.get_server_info()
    except glimra.ConnectionLost:
        server.stop()
        pytest.skip(f"{binary} does not answer the Public API commands (no reply to get server info)")
    return server


@pytest.fixture(scope="module")
def server():
    s = server_or_skip()
    yield s
    s.stop()


def quadratic(rows, seed):
    rng = np.random.default_rng(seed)
    X = np.round(rng.uniform(-4, 4, size=(rows, 2)) * 8) / 8
    return X, X[:, 0] ** 2 + 3 * X[:, 1]


def rounded(expression, digits=6):
    return expression.xreplace({n: sympy.Float(round(float(n), digits)) for n in expression.atoms(sympy.Float)})


def test_connection_commands(server):
    X, y = quadratic(50, 3)
    with glimra.Connection(server.host, server.port, timeout=10) as c:
        assert c.greeting == "Connected successully"
        info = c.get_server_info()
        assert info.operating_system == "win32" and info.cpu_cores == CORES
        with pytest.raises(glimra.ServerError, match="^You must specify the data before starting the search$"):
            c.start_search()
        assert c.set_data(np.column_stack([X, y]), ["x0", "x1", "y"]) == "Received data set successfully"
        with pytest.raises(glimra.ServerError, match="^Options are invalid$"):
            c.set_options(glimra.SearchOptions("y = f(x0, x1)", fitness_metric=16))
        assert c.set_options(glimra.SearchOptions("y = f(x0, x1)")) == "Received options successfully"
        values = c.evaluate_expression("x0*x0 + 3*x1")
        np.testing.assert_allclose(values, y, rtol=1e-6)
        (exact,) = c.evaluate_solutions([glimra.SolutionInfo("f = x0*x0 + 3*x1")])
        assert exact.fitness == 0 and exact.complexity > 0
        assert c.start_search() == "Search started successfully"
        assert c.immigrate([glimra.SolutionInfo("f = x0*x0 + 3*x1")]) == "Received individuals successfully"
        with pytest.raises(glimra.ServerError, match=re.escape("Error parsing individual 'f = x0 +'")):
            c.immigrate([glimra.SolutionInfo("f = x0 +")])
        assert len(c.emigrate(3)) == 3
        time.sleep(1)
        progress = c.get_progress()
        assert progress.evaluations > 0 and progress.total_population_size == 64 * CORES
        front = c.get_front()
        assert front and all(s.text for s in front)
        assert c.get_front_list()
        assert c.stop_search() == "Search ended successfully"


def test_fit_finds_the_quadratic_and_scores_on_held_out_rows(tmp_path):
    server_or_skip().stop()
    X, y = quadratic(200, 1)
    X_test, y_test = quadratic(100, 2)
    model = glimra.Regressor(seconds=20, random_state=1, cores=CORES, progress=False)
    model.fit(X, y)
    process = model._server.process
    model.close()
    assert process.poll() is not None
    assert model.score(X_test, y_test) > 0.999999, model.front_
    x0, x1 = sympy.symbols("x0 x1")
    assert sympy.simplify(rounded(model.sympy()) - (x0 ** 2 + 3 * x1)) == 0, model.front_

    ax = model.plot_front()
    ax.figure.set_size_inches(6, 4)
    path = tmp_path / "front.png"
    ax.figure.savefig(path, dpi=100)
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    assert (int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")) == (600, 400)
    assert len(data) > 5000


def test_cross_validation_with_local_servers():
    from sklearn.model_selection import cross_val_score

    server_or_skip().stop()
    X, y = quadratic(100, 4)
    scores = cross_val_score(glimra.Regressor(seconds=3, cores=1, progress=False), X, y, cv=2, error_score="raise")
    assert scores.shape == (2,) and np.isfinite(scores).all()


def test_a_server_killed_mid_fit(monkeypatch):
    monkeypatch.setattr(regressor_module, "_POLL_SECONDS", 0.2)
    server_or_skip().stop()
    X, y = quadratic(200, 5)
    model = glimra.Regressor(seconds=30, cores=1, progress=False)
    polls = []

    def pause(seconds):
        polls.append(seconds)
        if len(polls) == 8:
            os.kill(model._server.process.pid, signal.SIGKILL)
        time.sleep(seconds)

    monkeypatch.setattr(regressor_module, "_pause", pause)
    started = time.monotonic()
    with pytest.raises(glimra.ConnectionLost, match="server went away .* front_ keeps the [1-9][0-9]* formulas"):
        model.fit(X, y)
    assert time.monotonic() - started < 15
    assert len(model.front_) > 0 and model.chosen_ is not None
    assert np.isfinite(model.predict(X)).all()
    # The next fit starts a fresh server.
    monkeypatch.setattr(regressor_module, "_pause", time.sleep)
    model.set_params(seconds=1).fit(X, y)
    # Dropping the estimator stops the server it started.
    process = model._server.process
    del model
    gc.collect()
    process.wait(10)


def test_ctrl_c_stops_the_search_and_keeps_the_front(server, monkeypatch):
    monkeypatch.setattr(regressor_module, "_POLL_SECONDS", 0.2)
    X, y = quadratic(200, 6)
    polls = []

    def pause(seconds):
        polls.append(seconds)
        if len(polls) == 6:
            raise KeyboardInterrupt
        time.sleep(seconds)

    monkeypatch.setattr(regressor_module, "_pause", pause)
    model = glimra.Regressor(seconds=30, host=server.host, port=server.port, progress=False)
    started = time.monotonic()
    with pytest.warns(UserWarning, match="search interrupted"):
        model.fit(X, y)
    assert time.monotonic() - started < 10
    assert model.interrupted_ and len(model.front_) > 0
    assert np.isfinite(model.predict(X)).all()


def test_the_docstrings_blocks_find_the_quadratic():
    # No variable block in the list: the client adds "a" and "1.23".
    server_or_skip().stop()
    X, y = quadratic(200, 1)
    model = glimra.Regressor(seconds=15, blocks=["a+b", "a*b", "exp(a)", "a^b"], random_state=1, cores=CORES,
                             progress=False).fit(X, y)
    model.close()
    x0, x1 = sympy.symbols("x0 x1")
    assert sympy.simplify(rounded(model.sympy()) - (x0 ** 2 + 3 * x1)) == 0, model.front_


def test_a_law_with_large_and_small_constants_predicts_in_full_precision():
    # The server's texts hold four digits (101300 + 12.35*speed - 3.21*mass);
    # refitted here, held-out rows are predicted to within rounding.
    server_or_skip().stop()
    rng = np.random.default_rng(8)
    X = pd.DataFrame({"speed": rng.uniform(0, 50, 300), "mass": rng.uniform(1, 100, 300)})
    y = 101325 + 12.345 * X["speed"] - 3.21 * X["mass"]
    model = glimra.Regressor(seconds=10, random_state=0, cores=CORES, progress=False).fit(X, y)
    model.close()
    held = model.validation_rows_
    assert model.score(X.iloc[held], y.iloc[held]) >= 0.999999, model.front_
    training = np.setdiff1d(np.arange(300), held)
    mae = np.mean(np.abs(model.predict(X.iloc[training]) - y.iloc[training]))
    assert model.front_["error"][model.chosen_] == pytest.approx(mae, rel=1e-9, abs=1e-9)
