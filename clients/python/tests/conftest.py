"""Shared test pieces: a scripted Public API server in a thread, and sample data."""

import os
import socket
import struct
import sys
import threading

import matplotlib
import numpy as np
import pytest

matplotlib.use("Agg")

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from glimra import wire  # noqa: E402

WITH_REQUEST = {101, 102, 103, 104, 105, 401, 402}


def frontier(*entries):
    """A "solution_frontier" data frame of (text, complexity, error) entries."""
    items = "".join(
        f"<item><text_>{wire._escape(t)}</text_><score_>0</score_><fitness_>{wire.format_float(e)}</fitness_>"
        f"<complexity_>{c}</complexity_><age_>1</age_></item>" for t, c, e in entries)
    return wire.data_frame((wire._XML_HEADER + '<solution_frontier class_id="0" tracking_level="0" version="0">'
                            f'<front_ class_id="1" tracking_level="0" version="0"><count>{len(entries)}</count>'
                            f"<item_version>0</item_version>{items}</front_></solution_frontier>"
                            + wire._XML_FOOTER).encode())


def progress(evaluations=1000.0, rate=5e5):
    return wire.data_frame((wire._XML_HEADER + '<search_progress class_id="0" tracking_level="0" version="0">'
                            '<solution_ class_id="1" tracking_level="0" version="0"><text_> x0</text_>'
                            "<score_>0</score_><fitness_>1</fitness_><complexity_>1</complexity_><age_>0</age_>"
                            f"</solution_><generations_>3</generations_><generations_per_sec_>1</generations_per_sec_>"
                            f"<evaluations_>{evaluations}</evaluations_><evaluations_per_sec_>{rate}"
                            "</evaluations_per_sec_><total_population_size_>64</total_population_size_>"
                            "</search_progress>" + wire._XML_FOOTER).encode())


OK = wire.status_frame(0, "ok")

QUADRATIC_FRONT = frontier((" 7.893", 1, 3.085), (" 2.157 + 3.025*x1", 5, 1.691), (" 3*x1 + x0*x0", 7, 0.0))


class FakeServer:
    """Answers each command with handlers[id](request) (the request frame's
    bytes, the count of 203, or None): bytes to send, None to close the
    connection, or (bytes,) to send them and close. Unlisted commands get status 0 "ok". Records what it got."""

    def __init__(self, handlers=None, greeting=wire.status_frame(0, "Connected successully")):
        self.handlers = dict(handlers or {})
        self.greeting = greeting
        self.received = []
        self.connections = 0
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def commands(self):
        return [c for c, _ in self.received]

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                continue
            self.connections += 1
            with conn:
                conn.settimeout(10)
                try:
                    self._talk(conn)
                except OSError:
                    pass

    def _read(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise ConnectionResetError()
            data += chunk
        return data

    def _talk(self, conn):
        conn.sendall(self.greeting)
        while not self._stop.is_set():
            (command,) = struct.unpack("<I", self._read(conn, 4))
            request = None
            if command in WITH_REQUEST:
                (length,) = struct.unpack("<I", self._read(conn, 4))
                request = self._read(conn, length)
            elif command == wire.EMIGRATE:
                (request,) = struct.unpack("<I", self._read(conn, 4))
            self.received.append((command, request))
            handler = self.handlers.get(command, lambda r: OK)
            reply = handler(request)
            if reply is None:
                return
            if isinstance(reply, tuple):  # (bytes,): send them, then close
                conn.sendall(reply[0])
                return
            conn.sendall(reply)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._listener.close()


@pytest.fixture
def fake_server():
    servers = []

    def make(handlers=None, **kwargs):
        servers.append(FakeServer(handlers, **kwargs))
        return servers[-1]

    yield make
    for s in servers:
        s.close()


@pytest.fixture
def quadratic():
    """y = x0^2 + 3*x1 on 200 rows, values multiples of 1/8."""
    rng = np.random.default_rng(7)
    X = np.round(rng.uniform(-4, 4, size=(200, 2)) * 8) / 8
    return X, X[:, 0] ** 2 + 3 * X[:, 1]
