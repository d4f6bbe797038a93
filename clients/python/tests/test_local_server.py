"""Starting and stopping a local server, with stand-in programs."""

import gc
import os
import stat
import time

import pytest

import glimra
from glimra.server import LocalServer, find_server_binary


def stand_in(tmp_path, body):
    path = tmp_path / "stand-in-server"
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


LISTENING = """echo "$@" > "{record}"; pwd >> "{record}"
echo "3:23:32PM> Accepting Glimra connections on: vm:38877 (0.0.0.0:38877)"
echo "3:23:32PM> Accepting Glimra Public API connections on: vm:37989 (0.0.0.0:37989)"
exec sleep 30
"""


def gone(process, within=5.0):
    deadline = time.monotonic() + within
    while process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    return process.poll() is not None


def test_start_reads_the_port_and_stop_cleans_up(tmp_path):
    record = tmp_path / "record"
    server = LocalServer(cores=2, binary=stand_in(tmp_path, LISTENING.format(record=record)))
    assert (server.host, server.port) == ("127.0.0.1", 37989)
    args, cwd = record.read_text().splitlines()
    assert args == "--port 0 --ssl_port 0 --glimra_port 0 --cores 2"
    assert cwd == server.folder and os.path.dirname(cwd) != str(tmp_path)
    server.stop()
    assert gone(server.process) and not os.path.exists(server.folder)
    server.stop()  # a second stop does nothing


def test_garbage_collection_stops_the_server(tmp_path):
    server = LocalServer(binary=stand_in(tmp_path, LISTENING.format(record=tmp_path / "record")))
    process, folder = server.process, server.folder
    del server
    gc.collect()
    assert gone(process) and not os.path.exists(folder)


def test_a_server_that_fails_to_start_shows_its_log(tmp_path):
    binary = stand_in(tmp_path, 'echo "Exception: bind: Address already in use" >&2\necho "Retrying..." >&2\nexit 1\n')
    with pytest.raises(glimra.ServerStartError, match="exited with status 1 before listening; its log ends with:\n"
                                                      "    Exception: bind: Address already in use\n    Retrying"):
        LocalServer(binary=binary)


def test_a_silent_server_is_given_up_and_stopped(tmp_path):
    binary = stand_in(tmp_path, "echo $$ > \"{pid}\"\nexec sleep 30\n".format(pid=tmp_path / "pid"))
    with pytest.raises(glimra.ServerStartError, match="did not report its Public API port within 0.5 s"):
        LocalServer(binary=binary, start_timeout=0.5)
    pid = int((tmp_path / "pid").read_text())
    deadline = time.monotonic() + 5
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z"


def test_a_missing_program(tmp_path):
    with pytest.raises(glimra.ServerStartError, match="cannot run"):
        LocalServer(binary=str(tmp_path / "nothing-here"))


def test_the_program_is_found_by_variable_build_folder_or_path(tmp_path, monkeypatch):
    monkeypatch.setenv("GLIMRA_SERVER", "/opt/elsewhere/glimra-server")
    assert find_server_binary() == "/opt/elsewhere/glimra-server"
    monkeypatch.delenv("GLIMRA_SERVER")
    build = tmp_path / "build"
    (build / "src").mkdir(parents=True)
    stand_in(build / "src", "exit 0\n")
    os.rename(build / "src" / "stand-in-server", build / "src" / "glimra-server")
    monkeypatch.setenv("GLIMRA_BUILD_DIR", str(build))
    assert find_server_binary() == str(build / "src" / "glimra-server")


def test_regressor_reports_a_server_that_fails_to_start(tmp_path, monkeypatch, quadratic):
    monkeypatch.setenv("GLIMRA_SERVER", stand_in(tmp_path, 'echo "Exception: context: no TLS" >&2\nexit 1\n'))
    X, y = quadratic
    with pytest.raises(glimra.ServerStartError, match="context: no TLS"):
        glimra.Regressor(seconds=1, progress=False).fit(X, y)


def test_the_server_outlives_the_thread_that_started_it(tmp_path):
    import threading

    started = []
    thread = threading.Thread(target=lambda: started.append(
        LocalServer(binary=stand_in(tmp_path, LISTENING.format(record=tmp_path / "record")))))
    thread.start()
    thread.join()
    server = started[0]
    time.sleep(0.5)
    assert server.running
    server.stop()
    assert gone(server.process) and not os.path.exists(server.folder)


def test_a_killed_interpreter_leaves_no_server_and_no_folder(tmp_path):
    import signal
    import subprocess
    import sys

    binary = stand_in(tmp_path, 'echo $$ > "{pid}"\n'.format(pid=tmp_path / "pid")
                      + LISTENING.format(record=tmp_path / "record"))
    script = ("import os, signal, sys\nfrom glimra.server import LocalServer\n"
              f"s = LocalServer(binary={binary!r})\nprint(s.folder, flush=True)\n"
              "os.kill(os.getpid(), signal.SIGKILL)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=30)
    assert child.returncode == -signal.SIGKILL
    folder = child.stdout.strip()
    pid = int((tmp_path / "pid").read_text())
    deadline = time.monotonic() + 10
    while (os.path.exists(folder) or os.path.exists(f"/proc/{pid}")) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert folder and not os.path.exists(folder)
    assert not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z"
