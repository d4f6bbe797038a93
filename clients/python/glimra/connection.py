"""A Public API connection: one method per command, typed results."""

from __future__ import annotations

import contextlib
import socket
import struct
import threading
from typing import Iterable, List, Optional, Sequence, Tuple

import numpy as np

from . import wire
from .errors import ConnectionLost, ProtocolError, ServerError
from .wire import DataSet, SearchOptions, SearchProgress, ServerInfo, SolutionInfo

# Replies grow with the bytes that arrive, never with an announced length alone.
_RECV_CHUNK = 1 << 20


class Connection:
    """A connection to a server's Public API port.

    Connecting reads the server's greeting. Every command waits for its reply;
    a refusal raises ServerError with the server's text, a closed or silent
    connection (no reply within `timeout` seconds) raises ConnectionLost, and
    a reply that cannot be read raises ProtocolError. After ConnectionLost or
    ProtocolError the connection is closed.

        with glimra.Connection("127.0.0.1", 22112) as c:
            c.set_data(X, ["x0", "x1", "y"])
            c.set_options(glimra.SearchOptions("y = f(x0, x1)"))
            c.start_search()
            front = c.get_front()
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 22112, timeout: float = 30.0):
        self.host = host
        self.port = port
        self.timeout = timeout
        self._lock = threading.Lock()
        try:
            self._socket: Optional[socket.socket] = socket.create_connection((host, port), timeout=timeout)
        except OSError as e:
            raise ConnectionLost(f"cannot connect to the server's Public API at {host}:{port}: {e}") from None
        self._socket.settimeout(timeout)
        try:
            with self._exchange():
                self.greeting = self._expect_status(0)
        except ServerError:
            self.close()
            raise

    # ------------------------------------------------------------ lifecycle

    def close(self) -> None:
        sock, self._socket = getattr(self, "_socket", None), None
        if sock is not None:
            try:
                sock.close()
            except OSError:
                pass

    @property
    def closed(self) -> bool:
        return self._socket is None

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        self.close()

    # ------------------------------------------------------------ commands

    def set_data(self, data, names: Optional[Sequence[str]] = None) -> str:
        """Sends a table: a pandas DataFrame (its column names are sent), a
        DataSet, or a 2-D array with `names`. Returns the status text."""
        if hasattr(data, "columns") and hasattr(data, "to_numpy"):
            data = DataSet(data.to_numpy(dtype=float), [str(c) for c in data.columns] if names is None else names)
        elif not isinstance(data, DataSet):
            if names is None:
                raise ValueError("set_data needs the column names with an array")
            data = DataSet(np.asarray(data), list(names))
        return self._status_command(wire.SET_DATA, wire.data_set_xml(data).encode("utf-8"))

    def load_data_file(self, path: str) -> str:
        """Asks the server to load a delimited-text file it can read itself."""
        return self._status_command(wire.LOAD_DATA_FILE, str(path).encode("utf-8"))

    def set_options(self, options: SearchOptions) -> str:
        return self._status_command(wire.SET_OPTIONS, wire.options_xml(options).encode("utf-8"))

    def immigrate(self, solutions: Iterable[SolutionInfo], command: int = wire.IMMIGRATE) -> str:
        """Seeds the running search with solution texts (command 104, or 105)."""
        if command not in (wire.IMMIGRATE, wire.IMMIGRATE_2):
            raise ValueError("immigrate is command 104 or 105")
        return self._status_command(command, wire.solutions_xml(list(solutions)).encode("utf-8"))

    def get_progress(self) -> SearchProgress:
        return self._parsed(wire.parse_progress, self._data_command(wire.GET_PROGRESS))

    def get_server_info(self) -> ServerInfo:
        return self._parsed(wire.parse_server_info, self._data_command(wire.GET_SERVER_INFO))

    def emigrate(self, count: int) -> List[SolutionInfo]:
        """`count` individuals drawn from the running search."""
        extra = wire.count_frame(count)
        return self._parsed(wire.parse_solutions, self._data_command(wire.EMIGRATE, extra=extra))

    def get_front(self) -> List[SolutionInfo]:
        """The current Pareto front, in the server's order."""
        return self._parsed(wire.parse_frontier, self._data_command(wire.GET_FRONT))

    def get_front_list(self) -> List[SolutionInfo]:
        """The same front sent as a bare list (command 205)."""
        return self._parsed(wire.parse_solutions, self._data_command(wire.GET_FRONT_LIST))

    def start_search(self) -> str:
        return self._status_command(wire.START_SEARCH)

    def pause_search(self) -> str:
        return self._status_command(wire.PAUSE_SEARCH)

    def stop_search(self) -> str:
        return self._status_command(wire.STOP_SEARCH)

    def evaluate_solutions(self, solutions: Iterable[SolutionInfo]) -> List[SolutionInfo]:
        """The server's summaries of the given solution texts."""
        body = wire.solutions_xml(list(solutions)).encode("utf-8")
        return self._parsed(wire.parse_solutions, self._data_or_status_command(wire.EVALUATE_SOLUTIONS, body))

    def evaluate_expression(self, expression: str,
                            series_and_rows: Sequence[Tuple[int, int]] = ()) -> np.ndarray:
        """The expression's values on the server's data: at each (series, row)
        pair, or at every row of every series when none are given."""
        body = wire.expression_request_xml(expression, series_and_rows).encode("utf-8")
        return self._parsed(wire.parse_outputs, self._data_or_status_command(wire.EVALUATE_EXPRESSION, body))

    # ------------------------------------------------------------ framing

    def _parsed(self, parse, payload: bytes):
        try:
            return parse(payload)
        except ProtocolError:
            self.close()
            raise

    def _status_command(self, command: int, request: Optional[bytes] = None) -> str:
        with self._exchange():
            self._send(command, request)
            return self._expect_status(0, command)

    def _data_command(self, command: int, request: Optional[bytes] = None, extra: bytes = b"") -> bytes:
        with self._exchange():
            self._send(command, request, extra)
            (length,) = struct.unpack("<I", self._receive(4))
            return self._receive(wire.check_frame_length(length))

    def _data_or_status_command(self, command: int, request: bytes) -> bytes:
        # Both replies open with a little-endian word: a data frame's length,
        # or a status code (0 or 1). No XML archive is one byte long, so the
        # word tells them apart.
        with self._exchange():
            self._send(command, request)
            (word,) = struct.unpack("<I", self._receive(4))
            if word in (0, 1):
                raise ServerError(self._status_text(), code=word, command=command)
            return self._receive(wire.check_frame_length(word))

    @contextlib.contextmanager
    def _exchange(self):
        """One command and its reply. Anything but a refusal that ends it
        early (Ctrl-C halfway through a reply, say) closes the connection:
        the rest of that reply would otherwise be read as the next one."""
        with self._lock:
            try:
                yield
            except ServerError:
                raise
            except BaseException:
                self.close()
                raise

    def _send(self, command: int, request: Optional[bytes], extra: bytes = b"") -> None:
        frames = wire.command_frame(command) + extra
        if request is not None:
            frames += wire.request_frame(request)
        sock = self._live_socket()
        try:
            sock.sendall(frames)
        except OSError as e:
            self._lose(f"sending command {command} failed: {e}")

    def _expect_status(self, success: int, command: int = 0) -> str:
        (code,) = struct.unpack("<i", self._receive(4))
        text = self._status_text()
        if code != success:
            raise ServerError(text, code=code, command=command)
        return text

    def _status_text(self) -> str:
        (length,) = struct.unpack("<I", self._receive(4))
        return self._receive(wire.check_frame_length(length)).decode("utf-8", errors="replace")

    def _receive(self, n: int) -> bytes:
        sock = self._live_socket()
        buffer = bytearray()
        try:
            while len(buffer) < n:
                chunk = sock.recv(min(n - len(buffer), _RECV_CHUNK))
                if not chunk:
                    self._lose("the server closed the connection")
                buffer += chunk
        except socket.timeout:
            self._lose(f"no reply from the server within {self.timeout:g} s")
        except OSError as e:
            self._lose(f"reading from the server failed: {e}")
        return bytes(buffer)

    def _live_socket(self) -> socket.socket:
        if self._socket is None:
            raise ConnectionLost("the connection is closed")
        return self._socket

    def _lose(self, why: str):
        self.close()
        raise ConnectionLost(f"{why} ({self.host}:{self.port})")

