"""A regressor against a server started with --peers: nothing in the client
changes, and the search it starts spreads over the peers.

Starts three real server processes on free loopback ports (one core each);
skipped, with the reason, when no server program is built.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time

import numpy as np
import pytest

import glimra
from glimra.server import LocalServer, find_server_binary

SSL_PORT_LINE = re.compile(r"Accepting Glimra SSL connections on: \S*:(\d+) \(")
API_PORT_LINE = re.compile(r"Accepting Glimra Public API connections on: \S*:(\d+) \(")


def wait_for(pattern, path, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            match = pattern.search(f.read().decode("utf-8", "replace"))
        if match:
            return match
        time.sleep(0.05)
    raise AssertionError(f"{pattern.pattern!r} not in {path} within {timeout} s")


@pytest.fixture
def tree():
    try:
        binary = find_server_binary()
    except glimra.ServerStartError as e:
        pytest.skip(str(e))
    peers = [LocalServer(cores=1, binary=binary) for _ in range(2)]
    hosts = ", ".join(f"127.0.0.1:{wait_for(SSL_PORT_LINE, p.log_path).group(1)}" for p in peers)
    folder = tempfile.mkdtemp(prefix="glimra-root-")
    log_path = os.path.join(folder, "server.log")
    with open(log_path, "wb") as log:
        root = subprocess.Popen([binary, "--port", "0", "--ssl_port", "0", "--glimra_port", "0", "--cores", "1",
                                 "--peers", hosts], cwd=folder, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT)
    try:
        port = int(wait_for(API_PORT_LINE, log_path).group(1))
        yield port, log_path, peers
    finally:
        root.terminate()
        root.wait(15)
        for p in peers:
            p.stop()
        shutil.rmtree(folder, ignore_errors=True)


def test_regressor_on_a_server_with_peers_searches_on_all_of_them(tree):
    port, log_path, peers = tree
    rng = np.random.default_rng(5)
    X = np.round(rng.uniform(-4, 4, size=(100, 2)) * 8) / 8
    y = X[:, 0] ** 2 + 3 * X[:, 1]

    model = glimra.Regressor(host="127.0.0.1", port=port, seconds=6, progress=False).fit(X, y)
    assert model.score(X, y) > 0.99

    with open(log_path, encoding="utf-8", errors="replace") as f:
        root_log = f.read()
    assert root_log.count("Server response: Started search successfully") == 2, root_log
    assert "Local search: linear fitting slice 2 of 3" in root_log
    for peer in peers:
        assert "Started search" in "\n".join(peer.log_tail(200))

    # The progress a script polls counts the cores of all three servers.
    with glimra.Connection("127.0.0.1", port, timeout=30) as c:
        c.set_data(np.column_stack([X, y]), names=["x0", "x1", "y"])
        c.set_options(glimra.SearchOptions("y = f(x0, x1)"))
        c.start_search()
        deadline = time.monotonic() + 30
        population = 0
        while population != 3 * 64 and time.monotonic() < deadline:
            time.sleep(0.2)
            population = c.get_progress().total_population_size
        c.stop_search()
    assert population == 3 * 64
