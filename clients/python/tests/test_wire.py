"""Frames and XML records against bytes written out by hand."""

import base64
import math

import numpy as np
import pytest

from glimra import wire
from glimra.errors import ProtocolError

HEADER = ('<?xml version="1.0" encoding="UTF-8" standalone="yes" ?>\n'
          "<!DOCTYPE boost_serialization>\n"
          '<boost_serialization signature="serialization::archive" version="9">\n')
FOOTER = "</boost_serialization>\n\n"


def test_frames_are_little_endian():
    assert wire.command_frame(301) == b"\x2d\x01\x00\x00"
    assert wire.request_frame(b"abc") == b"\x03\x00\x00\x00abc"
    assert wire.count_frame(7) == b"\x07\x00\x00\x00"
    assert wire.status_frame(1, "Data set too small") == b"\x01\x00\x00\x00\x12\x00\x00\x00Data set too small"
    assert wire.data_frame(b"<x/>") == b"\x04\x00\x00\x00<x/>"


def test_frame_size_limit_holds_both_ways():
    assert wire.check_frame_length(wire.MAX_FRAME_BYTES) == wire.MAX_FRAME_BYTES
    with pytest.raises(ProtocolError, match="limit"):
        wire.check_frame_length(wire.MAX_FRAME_BYTES + 1)
    with pytest.raises(ValueError):
        wire.count_frame(-1)


def test_table_in_binary_form():
    d = wire.DataSet(np.array([[1.0, -2.0]]), ["a", "b"], r=[7])
    assert wire.data_set_xml(d) == HEADER + (
        '<data_set class_id="0" tracking_level="0" version="0">\n'
        "\t<binary_format>1</binary_format>\n"
        "\t<r__size__>1</r__size__>\n"
        "\t<r_>\nBwAAAA==\n\t</r_>\n"
        "\t<t__size__>0</t__size__>\n"
        "\t<w__size__>0</w__size__>\n"
        "\t<X__rows__>1</X__rows__>\n"
        "\t<X__cols__>2</X__cols__>\n"
        "\t<X_>\nAACAPwAAAMA=\n\t</X_>\n"
        "\t<Y__rows__>0</Y__rows__>\n"
        "\t<Y__cols__>0</Y__cols__>\n"
        '\t<X_symbols_ class_id="1" tracking_level="0" version="0">\n'
        "\t\t<count>2</count>\n"
        "\t\t<item_version>0</item_version>\n"
        "\t\t<item>a</item>\n"
        "\t\t<item>b</item>\n"
        "\t</X_symbols_>\n"
        "\t<Y_symbols_>\n"
        "\t\t<count>0</count>\n"
        "\t\t<item_version>0</item_version>\n"
        "\t</Y_symbols_>\n"
        "</data_set>\n") + FOOTER


def test_long_columns_wrap_their_base64_at_72_characters():
    X = np.arange(40, dtype=float).reshape(20, 2) * 0.5
    text = wire.data_set_xml(wire.DataSet(X, ["x0", "x1"], w=np.ones(20)))
    assert ("\t<w_>\n"
            "AACAPwAAgD8AAIA/AACAPwAAgD8AAIA/AACAPwAAgD8AAIA/AACAPwAAgD8AAIA/AACAPwAA\n"
            "gD8AAIA/AACAPwAAgD8AAIA/AACAPwAAgD8=\n"
            "\t</w_>\n") in text
    body = text[text.index("\t<X_>\n") + 6:text.index("\n\t</X_>")]
    assert [len(line) for line in body.split("\n")] == [72, 72, 72]
    assert np.array_equal(np.frombuffer(base64.b64decode(body.replace("\n", "")), "<f4").reshape(20, 2), X)


def test_options_as_the_server_writes_them():
    o = wire.SearchOptions("y=f(x)", building_blocks=["a+b"])
    assert wire.options_xml(o) == HEADER + (
        '<search_options class_id="0" tracking_level="0" version="1">\n'
        "\t<search_relationship_>y=f(x)</search_relationship_>\n"
        '\t<building_blocks_ class_id="1" tracking_level="0" version="0">\n'
        "\t\t<count>1</count>\n"
        "\t\t<item_version>0</item_version>\n"
        "\t\t<item>a+b</item>\n"
        "\t</building_blocks_>\n"
        "\t<normalize_fitness_by_>1</normalize_fitness_by_>\n"
        "\t<fitness_metric_>0</fitness_metric_>\n"
        "\t<solution_population_size_>64</solution_population_size_>\n"
        "\t<predictor_population_size_>8</predictor_population_size_>\n"
        "\t<trainer_population_size_>8</trainer_population_size_>\n"
        "\t<solution_crossover_probability_>0.699999988</solution_crossover_probability_>\n"
        "\t<solution_mutation_probability_>0.0299999993</solution_mutation_probability_>\n"
        "\t<predictor_crossover_probability_>0.5</predictor_crossover_probability_>\n"
        "\t<predictor_mutation_probability_>0.0599999987</predictor_mutation_probability_>\n"
        "\t<implicit_derivative_dependencies_></implicit_derivative_dependencies_>\n"
        "\t<max_delays_per_variable_>0</max_delays_per_variable_>\n"
        "\t<max_history_fraction_>0.5</max_history_fraction_>\n"
        "\t<min_implicit_variables_used_>2</min_implicit_variables_used_>\n"
        "</search_options>\n") + FOOTER


def test_texts_are_escaped_like_the_server_does():
    o = wire.SearchOptions("y = f(x0) \"q\" 'a' & <>", building_blocks=["a"])
    assert ("<search_relationship_>y = f(x0) &quot;q&quot; &apos;a&apos; &amp; &lt;&gt;</search_relationship_>"
            in wire.options_xml(o))


def test_solution_list_gives_class_information_once():
    s = wire.SolutionInfo(" = x0*x0 + 3*x1", -12.5, 0.125, 7, 40)
    item = ("\t\t<text_> = x0*x0 + 3*x1</text_>\n\t\t<score_>-12.5</score_>\n\t\t<fitness_>0.125</fitness_>\n"
            "\t\t<complexity_>7</complexity_>\n\t\t<age_>40</age_>\n")
    assert wire.solutions_xml([s, s]) == HEADER + (
        '<vector_solution_info class_id="0" tracking_level="0" version="0">\n'
        "\t<count>2</count>\n\t<item_version>0</item_version>\n"
        '\t<item class_id="1" tracking_level="0" version="0">\n' + item + "\t</item>\n"
        "\t<item>\n" + item + "\t</item>\n"
        "</vector_solution_info>\n") + FOOTER
    assert wire.solutions_xml([]) == HEADER + (
        '<vector_solution_info class_id="0" tracking_level="0" version="0">\n'
        "\t<count>0</count>\n\t<item_version>0</item_version>\n</vector_solution_info>\n") + FOOTER


def test_expression_request():
    assert wire.expression_request_xml("x0*x0 & <y>", [(0, 1), (2, 3)]) == HEADER + (
        "<expression>x0*x0 &amp; &lt;y&gt;</expression>\n"
        '<series_and_rows class_id="0" tracking_level="0" version="0">\n'
        "\t<count>2</count>\n\t<item_version>0</item_version>\n"
        '\t<item class_id="1" tracking_level="0" version="0">\n\t\t<first>0</first>\n\t\t<second>1</second>\n'
        "\t</item>\n"
        "\t<item>\n\t\t<first>2</first>\n\t\t<second>3</second>\n\t</item>\n"
        "</series_and_rows>\n") + FOOTER


@pytest.mark.parametrize("value, text", [
    (0.1, "0.100000001"), (1e-30, "1e-30"), (3e38, "3.00000001e+38"), (123456789, "123456792"),
    (1e10, "1e+10"), (1e-5, "9.99999975e-06"), (-0.0, "-0"), (math.inf, "inf"), (-math.inf, "-inf"),
    (math.nan, "nan"),
])
def test_floats_take_nine_significant_digits(value, text):
    assert wire.format_float(value) == text


PROGRESS = HEADER + """<search_progress class_id="0" tracking_level="0" version="0">
\t<solution_ class_id="1" tracking_level="0" version="0">
\t\t<text_> = x0*x0 + 3*x1</text_>
\t\t<score_>-12.5</score_>
\t\t<fitness_>0.125</fitness_>
\t\t<complexity_>7</complexity_>
\t\t<age_>40</age_>
\t</solution_>
\t<generations_>12</generations_>
\t<generations_per_sec_>1.5</generations_per_sec_>
\t<evaluations_>3e+09</evaluations_>
\t<evaluations_per_sec_>1000000</evaluations_per_sec_>
\t<total_population_size_>128</total_population_size_>
</search_progress>
""" + FOOTER


def test_progress_reads():
    p = wire.parse_progress(PROGRESS.encode())
    assert p == wire.SearchProgress(wire.SolutionInfo(" = x0*x0 + 3*x1", -12.5, 0.125, 7, 40), 12, 1.5, 3e9, 1e6, 128)


def test_server_info_front_and_outputs_read():
    info = wire.parse_server_info((HEADER + """<server_info class_id="0" tracking_level="0" version="0">
\t<hostname_>node-7</hostname_>
\t<operating_system_>win32</operating_system_>
\t<glimra_version_>99.599999999999994</glimra_version_>
\t<cpu_cores_>16</cpu_cores_>
</server_info>
""" + FOOTER).encode())
    assert info == wire.ServerInfo("node-7", "win32", 99.6, 16)

    front = wire.parse_frontier((HEADER + """<solution_frontier class_id="0" tracking_level="0" version="0">
\t<front_ class_id="1" tracking_level="0" version="0">
\t\t<count>2</count>
\t\t<item_version>0</item_version>
\t\t<item class_id="2" tracking_level="0" version="0">
\t\t\t<text_> = x&lt;1</text_><score_>2</score_><fitness_>-0.5</fitness_><complexity_>3</complexity_><age_>4</age_>
\t\t</item>
\t\t<item><text_> 7.893</text_><score_>nan</score_><fitness_>inf</fitness_><complexity_>1</complexity_>
\t\t<age_>0</age_></item>
\t</front_>
</solution_frontier>
""" + FOOTER).encode())
    # A negative error is read as its absolute value, as the server does.
    assert front[0] == wire.SolutionInfo(" = x<1", 2, 0.5, 3, 4)
    assert front[1].text == " 7.893" and math.isnan(front[1].score) and front[1].fitness == math.inf

    outputs = wire.parse_outputs((HEADER + "<outputs>\n\t<count>5</count>\n\t<item_version>0</item_version>\n"
                                  "\t<item>1.5</item>\n\t<item>-0.10000000000000001</item>\n\t<item>nan</item>\n"
                                  "\t<item>-inf</item>\n\t<item>1.0000000000000001e+300</item>\n</outputs>\n"
                                  + FOOTER).encode())
    assert outputs[:2].tolist() == [1.5, -0.1] and math.isnan(outputs[2])
    assert outputs[3] == -math.inf and outputs[4] == 1e300


@pytest.mark.parametrize("text, why", [
    (b"", "not a readable XML archive"),
    (b"hello", "not a readable XML archive"),
    ((HEADER + "<other/>" + FOOTER).encode(), "no <search_progress>"),
    (PROGRESS.replace("<generations_>12<", "<generations_>twelve<").encode(), "not a number"),
    (PROGRESS.replace("\t<generations_>12</generations_>\n", "").encode(), "no <generations_>"),
    (b'<?xml version="1.0"?><!DOCTYPE b [<!ENTITY a "aaaa">]><boost_serialization/>', "entities"),
    (b"<root><search_progress/></root>", "not an archive"),
])
def test_unreadable_replies_raise_protocol_error(text, why):
    with pytest.raises(ProtocolError, match=why):
        wire.parse_progress(text)


def test_list_counts_must_match_their_items():
    text = (HEADER + '<vector_solution_info class_id="0" tracking_level="0" version="0">'
            "<count>1000000000</count><item_version>0</item_version></vector_solution_info>" + FOOTER)
    with pytest.raises(ProtocolError, match="1000000000 items but holds 0"):
        wire.parse_solutions(text.encode())
