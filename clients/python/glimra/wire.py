"""The Public API on the wire: little-endian frames and the XML records.

Requests are written byte for byte as the server writes the same records
(Boost's XML archive layout: the header, class information at the first
occurrence of each class, tab indentation, floats with nine significant
digits, binary values as base64 in 72-character lines). Replies are read
with a tolerant parser that looks elements up by name, so white space,
number notation and line lengths may differ.
"""

from __future__ import annotations

import base64
import math
import struct
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple
from xml.etree import ElementTree

import numpy as np

from .errors import ProtocolError

#: The largest frame the server accepts or sends; a reply announcing more is
#: refused before anything is allocated for it.
MAX_FRAME_BYTES = 512 * 1024 * 1024

# Command ids.
SET_DATA = 101
LOAD_DATA_FILE = 102
SET_OPTIONS = 103
IMMIGRATE = 104
IMMIGRATE_2 = 105
GET_PROGRESS = 201
GET_SERVER_INFO = 202
EMIGRATE = 203
GET_FRONT = 204
GET_FRONT_LIST = 205
START_SEARCH = 301
PAUSE_SEARCH = 302
STOP_SEARCH = 303
EVALUATE_SOLUTIONS = 401
EVALUATE_EXPRESSION = 402

#: The server's default building blocks: the operators they use are enabled.
DEFAULT_BUILDING_BLOCKS = ("1.23", "a", "a+b", "a-b", "a*b", "a/b", "sin(a)", "cos(a)")

#: Fitness metric ids by name; the Public API accepts 0 to 15.
METRICS = {
    "mean_absolute_error": 0,
    "mean_squared_error": 1,
    "normalized_squared_error": 2,
    "correlation_error": 3,
    "maximum_error": 4,
    "mean_log_squared_error": 5,
    "median_absolute_error": 6,
    "interquartile_absolute_error": 7,
    "mean_signed_error": 8,
    "correlation_and_error": 9,
    "implicit_derivative_error": 10,
    "event_timing_error": 11,
    "excursion_error": 12,
    "upward_excursion_error": 13,
    "aicc_squared_error": 14,
    "aicc_absolute_error": 15,
}

_XML_HEADER = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes" ?>\n'
    "<!DOCTYPE boost_serialization>\n"
    '<boost_serialization signature="serialization::archive" version="9">\n'
)
_XML_FOOTER = "</boost_serialization>\n\n"
_BASE64_LINE = 72


# ---------------------------------------------------------------- frames

def command_frame(command: int) -> bytes:
    return struct.pack("<I", command)


def request_frame(text: bytes) -> bytes:
    if len(text) > MAX_FRAME_BYTES:
        raise ValueError(
            f"a request of {len(text)} bytes is larger than the server's limit of {MAX_FRAME_BYTES} bytes")
    return struct.pack("<I", len(text)) + text


def count_frame(count: int) -> bytes:
    if not 0 <= count <= 0xFFFFFFFF:
        raise ValueError(f"count {count} does not fit an unsigned 32-bit value")
    return struct.pack("<I", count)


def status_frame(code: int, text: str) -> bytes:
    """What the server sends for a status (used by test servers)."""
    body = text.encode("utf-8")
    return struct.pack("<iI", code, len(body)) + body


def data_frame(body: bytes) -> bytes:
    """What the server sends for a data reply (used by test servers)."""
    return struct.pack("<I", len(body)) + body


def check_frame_length(length: int) -> int:
    if length > MAX_FRAME_BYTES:
        raise ProtocolError(
            f"the server announced a frame of {length} bytes, more than the limit of {MAX_FRAME_BYTES}")
    return length


# ---------------------------------------------------------------- records

@dataclass
class SolutionInfo:
    """One solution summary: the formula text, its score, error, complexity and age."""
    text: str = ""
    score: float = 0.0
    fitness: float = 0.0
    complexity: float = 0.0
    age: int = 0


@dataclass
class SearchProgress:
    solution: SolutionInfo = field(default_factory=SolutionInfo)
    generations: float = 0.0
    generations_per_sec: float = 0.0
    evaluations: float = 0.0
    evaluations_per_sec: float = 0.0
    total_population_size: int = 0


@dataclass
class ServerInfo:
    hostname: str = ""
    operating_system: str = ""
    version: float = 0.0
    cpu_cores: int = 0


@dataclass
class SearchOptions:
    """The search options record; defaults are the server's own."""
    relationship: str = "0=f(x0)"
    building_blocks: Sequence[str] = DEFAULT_BUILDING_BLOCKS
    normalize_fitness_by: float = 1.0
    fitness_metric: int = 0
    solution_population_size: int = 64
    predictor_population_size: int = 8
    trainer_population_size: int = 8
    solution_crossover_probability: float = 0.7
    solution_mutation_probability: float = 0.03
    predictor_crossover_probability: float = 0.5
    predictor_mutation_probability: float = 0.06
    implicit_derivative_dependencies: str = ""
    max_delays_per_variable: int = 0
    max_history_fraction: float = 0.5
    min_implicit_variables_used: int = 2


@dataclass
class DataSet:
    """A numeric table: X (rows x columns, sent as 32-bit floats) with one
    name per column; optional per-row ids r, times t and weights w, and an
    optional output table Y with its names."""
    X: np.ndarray
    names: Sequence[str]
    r: Optional[Sequence[int]] = None
    t: Optional[Sequence[float]] = None
    w: Optional[Sequence[float]] = None
    Y: Optional[np.ndarray] = None
    Y_names: Sequence[str] = ()


# ---------------------------------------------------------------- writing

def _escape(text: str) -> str:
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def format_float(value: float) -> str:
    """A 32-bit float as the server writes it: nine significant digits."""
    value = float(np.float32(value))
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return "%.9g" % value


def format_double(value: float) -> str:
    value = float(value)
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return "%.17g" % value


def _base64_lines(data: bytes) -> str:
    text = base64.b64encode(data).decode("ascii")
    return "\n".join(text[i:i + _BASE64_LINE] for i in range(0, len(text), _BASE64_LINE))


class _Writer:
    """Boost's XML output archive for the handful of shapes the records use."""

    def __init__(self):
        self._parts = [_XML_HEADER]
        self._depth = 0
        self._class_ids = {}

    def open(self, name: str, cls: Optional[str] = None, version: int = 0) -> None:
        attributes = ""
        if cls is not None and cls not in self._class_ids:
            self._class_ids[cls] = len(self._class_ids)
            attributes = f' class_id="{self._class_ids[cls]}" tracking_level="0" version="{version}"'
        self._parts.append("\t" * self._depth + f"<{name}{attributes}>\n")
        self._depth += 1

    def close(self, name: str) -> None:
        self._depth -= 1
        self._parts.append("\t" * self._depth + f"</{name}>\n")

    def value(self, name: str, text: str) -> None:
        self._parts.append("\t" * self._depth + f"<{name}>{_escape(text)}</{name}>\n")

    def binary(self, name: str, data: bytes) -> None:
        tabs = "\t" * self._depth
        self._parts.append(f"{tabs}<{name}>\n{_base64_lines(data)}\n{tabs}</{name}>\n")

    def list(self, name: str, cls: str, items, item_cls: Optional[str] = None, write_item=None) -> None:
        """Boost's vector layout: count, item_version, then each item."""
        self.open(name, cls)
        self.value("count", str(len(items)))
        self.value("item_version", "0")
        for item in items:
            if write_item is None:
                self.value("item", item)
            else:
                self.open("item", item_cls)
                write_item(item)
                self.close("item")
        self.close(name)

    def text(self) -> str:
        return "".join(self._parts) + _XML_FOOTER


def _write_solution(w: _Writer, s: SolutionInfo) -> None:
    w.value("text_", s.text)
    w.value("score_", format_float(s.score))
    w.value("fitness_", format_float(s.fitness))
    w.value("complexity_", format_float(s.complexity))
    w.value("age_", str(int(s.age)))


def solutions_xml(solutions: Sequence[SolutionInfo]) -> str:
    """The "vector_solution_info" request of immigrate and evaluate solutions."""
    w = _Writer()
    w.list("vector_solution_info", "vector<solution_info>", list(solutions), "solution_info",
           lambda s: _write_solution(w, s))
    return w.text()


def options_xml(o: SearchOptions) -> str:
    """The "search_options" request, class version 1."""
    w = _Writer()
    w.open("search_options", "search_options", version=1)
    w.value("search_relationship_", o.relationship)
    w.list("building_blocks_", "vector<string>", list(o.building_blocks))
    w.value("normalize_fitness_by_", format_float(o.normalize_fitness_by))
    w.value("fitness_metric_", str(int(o.fitness_metric)))
    w.value("solution_population_size_", str(int(o.solution_population_size)))
    w.value("predictor_population_size_", str(int(o.predictor_population_size)))
    w.value("trainer_population_size_", str(int(o.trainer_population_size)))
    w.value("solution_crossover_probability_", format_float(o.solution_crossover_probability))
    w.value("solution_mutation_probability_", format_float(o.solution_mutation_probability))
    w.value("predictor_crossover_probability_", format_float(o.predictor_crossover_probability))
    w.value("predictor_mutation_probability_", format_float(o.predictor_mutation_probability))
    w.value("implicit_derivative_dependencies_", o.implicit_derivative_dependencies)
    w.value("max_delays_per_variable_", str(int(o.max_delays_per_variable)))
    w.value("max_history_fraction_", format_float(o.max_history_fraction))
    w.value("min_implicit_variables_used_", str(int(o.min_implicit_variables_used)))
    w.close("search_options")
    return w.text()


def _table(values) -> np.ndarray:
    table = np.asarray(values, dtype="<f4")
    if table.ndim == 1:
        table = table.reshape(-1, 1)
    if table.ndim != 2:
        raise ValueError("a data table must have one or two dimensions")
    return np.ascontiguousarray(table)


def data_set_xml(d: DataSet) -> str:
    """The "data_set" request in the binary form the server itself writes."""
    X = _table(d.X)
    Y = _table(d.Y) if d.Y is not None else np.zeros((0, 0), "<f4")
    w = _Writer()
    w.open("data_set", "data_set")
    w.value("binary_format", "1")
    for name, values, dtype in (("r_", d.r, "<i4"), ("t_", d.t, "<f4"), ("w_", d.w, "<f4")):
        array = np.asarray(values if values is not None else [], dtype=dtype).ravel()
        w.value(name + "_size__", str(array.size))
        if array.size:
            w.binary(name, array.tobytes())
    for name, table in (("X_", X), ("Y_", Y)):
        w.value(name + "_rows__", str(table.shape[0]))
        w.value(name + "_cols__", str(table.shape[1]))
        if table.size:
            w.binary(name, table.tobytes())
    w.list("X_symbols_", "vector<string>", [str(n) for n in d.names])
    w.list("Y_symbols_", "vector<string>", [str(n) for n in d.Y_names])
    w.close("data_set")
    return w.text()


def expression_request_xml(expression: str, series_and_rows: Sequence[Tuple[int, int]] = ()) -> str:
    """The request of evaluate expression: "expression", then "series_and_rows"."""
    w = _Writer()
    w.value("expression", expression)

    def write_pair(pair):
        w.value("first", str(int(pair[0])))
        w.value("second", str(int(pair[1])))

    w.list("series_and_rows", "vector<pair<int,int>>", [tuple(p) for p in series_and_rows],
           "pair<int,int>", write_pair)
    return w.text()


# ---------------------------------------------------------------- reading

def _root(text: bytes, name: str) -> ElementTree.Element:
    # Entity declarations are what turn a small XML text into a huge one;
    # the server never writes them.
    if b"<!ENTITY" in text:
        raise ProtocolError("the reply declares XML entities")
    try:
        archive = ElementTree.fromstring(text)
    except ElementTree.ParseError as e:
        raise ProtocolError(f"the reply is not a readable XML archive: {e}") from None
    if archive.tag != "boost_serialization":
        raise ProtocolError(f"the reply is not an archive (root element <{archive.tag}>)")
    element = archive.find(name)
    if element is None:
        raise ProtocolError(f"the reply has no <{name}> element")
    return element


def _child(parent: ElementTree.Element, name: str) -> ElementTree.Element:
    element = parent.find(name)
    if element is None:
        raise ProtocolError(f"<{parent.tag}> has no <{name}> element")
    return element


def _text(parent, name) -> str:
    return _child(parent, name).text or ""


def _number(parent, name, kind=float):
    text = _text(parent, name).strip()
    try:
        return kind(float(text)) if kind is float else kind(text)
    except ValueError:
        raise ProtocolError(f"<{name}> holds {text!r}, not a number") from None


def _items(parent: ElementTree.Element) -> List[ElementTree.Element]:
    count = _number(parent, "count", int)
    items = parent.findall("item")
    if count != len(items):
        raise ProtocolError(f"<{parent.tag}> says {count} items but holds {len(items)}")
    return items


def _read_solution(e: ElementTree.Element) -> SolutionInfo:
    return SolutionInfo(text=_text(e, "text_"), score=_number(e, "score_"), fitness=abs(_number(e, "fitness_")),
                        complexity=_number(e, "complexity_"), age=_number(e, "age_", int))


def parse_solutions(text: bytes, name: str = "vector_solution_info") -> List[SolutionInfo]:
    return [_read_solution(item) for item in _items(_root(text, name))]


def parse_frontier(text: bytes) -> List[SolutionInfo]:
    return [_read_solution(item) for item in _items(_child(_root(text, "solution_frontier"), "front_"))]


def parse_progress(text: bytes) -> SearchProgress:
    e = _root(text, "search_progress")
    return SearchProgress(solution=_read_solution(_child(e, "solution_")),
                          generations=_number(e, "generations_"),
                          generations_per_sec=_number(e, "generations_per_sec_"),
                          evaluations=_number(e, "evaluations_"),
                          evaluations_per_sec=_number(e, "evaluations_per_sec_"),
                          total_population_size=_number(e, "total_population_size_", int))


def parse_server_info(text: bytes) -> ServerInfo:
    e = _root(text, "server_info")
    return ServerInfo(hostname=_text(e, "hostname_"), operating_system=_text(e, "operating_system_"),
                      version=_number(e, "glimra_version_"), cpu_cores=_number(e, "cpu_cores_", int))


def parse_outputs(text: bytes) -> np.ndarray:
    items = _items(_root(text, "outputs"))
    values = np.empty(len(items))
    for i, item in enumerate(items):
        try:
            values[i] = float((item.text or "").strip())
        except ValueError:
            raise ProtocolError(f"an output holds {item.text!r}, not a number") from None
    return values
