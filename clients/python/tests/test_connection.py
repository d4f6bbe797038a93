"""Connection against a scripted server: each command's frames and replies."""

import struct
import time

import numpy as np
import pandas as pd
import pytest

import glimra
from glimra import wire
from conftest import OK, QUADRATIC_FRONT, progress


def outputs(values):
    items = "".join(f"<item>{wire.format_double(v)}</item>" for v in values)
    return wire.data_frame((wire._XML_HEADER + f"<outputs><count>{len(values)}</count>"
                            f"<item_version>0</item_version>{items}</outputs>" + wire._XML_FOOTER).encode())


def test_greeting_and_status_commands(fake_server):
    server = fake_server({wire.START_SEARCH: lambda r: wire.status_frame(0, "Search started successfully")})
    with glimra.Connection("127.0.0.1", server.port, timeout=5) as c:
        assert c.greeting == "Connected successully"
        assert c.set_data(np.array([[1.0, 2.0]]), ["x0", "y"]) == "ok"
        assert c.set_data(pd.DataFrame({"x0": [1.0], "y": [2]})) == "ok"
        assert c.load_data_file("/tmp/table.csv") == "ok"
        assert c.set_options(glimra.SearchOptions("y = f(x0)")) == "ok"
        assert c.immigrate([glimra.SolutionInfo("f = x0")]) == "ok"
        assert c.immigrate([], command=105) == "ok"
        assert c.start_search() == "Search started successfully"
        assert c.pause_search() == "ok"
        assert c.stop_search() == "ok"
    sent = dict(server.received)
    assert server.commands() == [101, 101, 102, 103, 104, 105, 301, 302, 303]
    table = wire.data_set_xml(wire.DataSet(np.array([[1.0, 2.0]]), ["x0", "y"])).encode()
    assert [r for c, r in server.received if c == 101] == [table, table]
    assert sent[102] == b"/tmp/table.csv"
    assert b"<search_relationship_>y = f(x0)</search_relationship_>" in sent[103]
    assert b"<text_>f = x0</text_>" in sent[104]


def test_data_commands_return_records(fake_server):
    info = wire.data_frame((wire._XML_HEADER + "<server_info><hostname_>vm</hostname_><operating_system_>win32"
                            "</operating_system_><glimra_version_>99.599999999999994</glimra_version_>"
                            "<cpu_cores_>2</cpu_cores_></server_info>" + wire._XML_FOOTER).encode())
    empty_list = wire.data_frame(wire.solutions_xml([]).encode())
    server = fake_server({wire.GET_PROGRESS: lambda r: progress(2000, 1e6), wire.GET_SERVER_INFO: lambda r: info,
                          wire.GET_FRONT: lambda r: QUADRATIC_FRONT,
                          wire.GET_FRONT_LIST: lambda r: wire.data_frame(wire.solutions_xml(
                              [glimra.SolutionInfo(" x0", 1, 2, 3, 4)]).encode()),
                          wire.EMIGRATE: lambda r: empty_list,
                          wire.EVALUATE_SOLUTIONS: lambda r: wire.data_frame(r),
                          wire.EVALUATE_EXPRESSION: lambda r: outputs([1.5, float("nan")])})
    with glimra.Connection("127.0.0.1", server.port, timeout=5) as c:
        p = c.get_progress()
        assert (p.evaluations, p.evaluations_per_sec, p.total_population_size) == (2000, 1e6, 64)
        assert c.get_server_info() == glimra.ServerInfo("vm", "win32", 99.6, 2)
        front = c.get_front()
        assert [(s.text, s.complexity) for s in front] == [(" 7.893", 1), (" 2.157 + 3.025*x1", 5), (" 3*x1 + x0*x0", 7)]
        assert [s.fitness for s in front] == pytest.approx([3.085, 1.691, 0], rel=1e-7)
        assert c.get_front_list() == [glimra.SolutionInfo(" x0", 1, 2, 3, 4)]
        assert c.emigrate(3) == []
        s = glimra.SolutionInfo("f = x0*2", 0, 0.25, 3, 9)
        assert c.evaluate_solutions([s]) == [s]
        values = c.evaluate_expression("x0 + 1", [(0, 1), (0, 2)])
        assert values[0] == 1.5 and np.isnan(values[1])
    sent = dict(server.received)
    assert sent[203] == 3
    assert b"<expression>x0 + 1</expression>" in sent[402] and b"<second>2</second>" in sent[402]


@pytest.mark.parametrize("command, call", [
    (wire.SET_DATA, lambda c: c.set_data(np.ones((1, 1)), ["x0"])),
    (wire.START_SEARCH, lambda c: c.start_search()),
    (wire.EVALUATE_SOLUTIONS, lambda c: c.evaluate_solutions([])),
    (wire.EVALUATE_EXPRESSION, lambda c: c.evaluate_expression("x0")),
])
def test_refusals_raise_server_error_with_the_servers_text(fake_server, command, call):
    server = fake_server({command: lambda r: wire.status_frame(1, "Data set is invalid")})
    with glimra.Connection("127.0.0.1", server.port, timeout=5) as c:
        with pytest.raises(glimra.ServerError, match="^Data set is invalid$") as refused:
            call(c)
        assert (refused.value.text, refused.value.code, refused.value.command) == ("Data set is invalid", 1, command)
        assert c.stop_search() == "ok"  # the connection carries on


def test_refused_greeting(fake_server):
    server = fake_server(greeting=wire.status_frame(1, "busy"))
    with pytest.raises(glimra.ServerError, match="busy"):
        glimra.Connection("127.0.0.1", server.port, timeout=5)


@pytest.mark.parametrize("reply, error, why", [
    (None, glimra.ConnectionLost, "closed the connection"),
    ((struct.pack("<I", 100) + b"short",), glimra.ConnectionLost, "closed the connection"),
    (struct.pack("<I", wire.MAX_FRAME_BYTES + 1), glimra.ProtocolError, "limit"),
    (wire.data_frame(b"<not xml"), glimra.ProtocolError, "not a readable XML archive"),
])
def test_broken_replies_close_the_connection(fake_server, reply, error, why):
    server = fake_server({wire.GET_FRONT: lambda r: reply})
    c = glimra.Connection("127.0.0.1", server.port, timeout=5)
    with pytest.raises(error, match=why):
        c.get_front()
    assert c.closed
    with pytest.raises(glimra.ConnectionLost, match="closed"):
        c.stop_search()


def test_silence_past_the_timeout_is_a_lost_connection(fake_server):
    def slow(request):
        time.sleep(1.5)
        return OK
    server = fake_server({wire.STOP_SEARCH: slow})
    c = glimra.Connection("127.0.0.1", server.port, timeout=0.3)
    started = time.monotonic()
    with pytest.raises(glimra.ConnectionLost, match="no reply from the server within 0.3 s"):
        c.stop_search()
    assert time.monotonic() - started < 1.2
    assert c.closed


def test_nothing_listening():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(glimra.ConnectionLost, match=f"cannot connect .*127.0.0.1:{port}"):
        glimra.Connection("127.0.0.1", port, timeout=2)


def test_ctrl_c_halfway_through_a_reply_closes_the_connection(fake_server):
    import signal

    server = fake_server({wire.GET_FRONT: lambda r: QUADRATIC_FRONT[:40]})
    c = glimra.Connection("127.0.0.1", server.port, timeout=5)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(KeyboardInterrupt):
            c.get_front()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # The rest of the front would otherwise be read as the next reply.
    assert c.closed
