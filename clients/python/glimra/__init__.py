"""Python client of the Glimra Dedicated Server's Public API.

glimra.Connection speaks the API command by command; glimra.Regressor is a
scikit-learn estimator that runs a search and predicts with the formula it
found; glimra.LocalServer starts a private server process.
"""

from .connection import Connection
from .errors import ConnectionLost, Error, ProtocolError, ServerError, ServerStartError
from .formula import FormulaError
from .regressor import Regressor
from .selection import ERROR_FACTOR
from .server import LocalServer, find_server_binary
from .wire import (DEFAULT_BUILDING_BLOCKS, MAX_FRAME_BYTES, METRICS, DataSet, SearchOptions, SearchProgress,
                   ServerInfo, SolutionInfo)

__version__ = "0.1.0"

__all__ = [
    "Connection", "ConnectionLost", "DataSet", "DEFAULT_BUILDING_BLOCKS", "ERROR_FACTOR", "Error", "FormulaError",
    "LocalServer", "MAX_FRAME_BYTES", "METRICS", "ProtocolError", "Regressor", "SearchOptions", "SearchProgress",
    "ServerError", "ServerInfo", "ServerStartError", "SolutionInfo", "find_server_binary",
]
