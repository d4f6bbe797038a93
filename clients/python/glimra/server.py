"""A glimra-server process of our own, on free ports, for one estimator."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import weakref
from pathlib import Path
from typing import List, Optional

from .errors import ServerStartError

_API_PORT_LINE = re.compile(r"Accepting Glimra Public API connections on: \S*:(\d+) \(")


def find_server_binary() -> str:
    """The glimra-server to start: $GLIMRA_SERVER, else the build folder of
    this source tree ($GLIMRA_BUILD_DIR, or build/ beside clients/), else the
    one on PATH."""
    explicit = os.environ.get("GLIMRA_SERVER")
    if explicit:
        return explicit
    root = Path(__file__).resolve().parents[3]
    build_dirs = [os.environ.get("GLIMRA_BUILD_DIR"), root / "build"]
    for build in filter(None, build_dirs):
        candidate = Path(build) / "src" / "glimra-server"
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    found = shutil.which("glimra-server")
    if found:
        return found
    raise ServerStartError("no glimra-server found: build it (scripts/build.sh), put it on PATH, "
                           "or set GLIMRA_SERVER to its path")


# The guard: a small process that holds the read end of a pipe whose write
# end only this interpreter holds. The kernel closes it when the process
# ends, however it ends (a kill included), and then the guard stops the
# server and removes its folder. A parent-death signal would not do: it
# fires when the thread that started the server exits, not the process.
_GUARD = """
import os, shutil, signal, sys, time
pid, folder, wait = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
signal.signal(signal.SIGINT, signal.SIG_IGN)
while os.read(0, 4096):
    pass
def alive():
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
def cwd_is_folder():
    try:
        return os.readlink("/proc/%d/cwd" % pid) == folder
    except OSError:
        return False
if alive() and cwd_is_folder():
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + wait
    while alive() and time.monotonic() < deadline:
        time.sleep(0.02)
    if alive():
        os.kill(pid, signal.SIGKILL)
shutil.rmtree(folder, ignore_errors=True)
"""


def _start_guard(pid: int, folder: str, wait: float):
    """The guard process and the write end of its pipe; (None, None) where
    there is no /proc to watch the server through."""
    if not os.path.isdir("/proc"):
        return None, None
    read, write = os.pipe()
    try:
        guard = subprocess.Popen([sys.executable, "-c", _GUARD, str(pid), folder, str(wait)], stdin=read,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    except OSError:
        os.close(write)
        return None, None
    finally:
        os.close(read)
    os.set_inheritable(write, False)
    return guard, write


def _stop(process: subprocess.Popen, folder: str, wait: float, guard=None, guard_pipe=None) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(wait)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    shutil.rmtree(folder, ignore_errors=True)
    if guard_pipe is not None:
        os.close(guard_pipe)
        try:
            guard.wait(wait)
        except subprocess.TimeoutExpired:
            pass


class LocalServer:
    """Starts glimra-server with all three ports chosen by the system and its
    working directory (where it writes its temporary certificate) in a
    temporary folder; `port` is its Public API port. Stopped by `stop()`,
    or when the object is garbage-collected or the interpreter exits; a
    guard process stops it and removes the folder when the interpreter is
    killed. It keeps running when the thread that started it ends."""

    def __init__(self, cores: Optional[int] = None, binary: Optional[str] = None, start_timeout: float = 15.0,
                 stop_timeout: float = 10.0):
        self.binary = binary or find_server_binary()
        self.folder = tempfile.mkdtemp(prefix="glimra-server-")
        self.log_path = os.path.join(self.folder, "server.log")
        command = [self.binary, "--port", "0", "--ssl_port", "0", "--glimra_port", "0"]
        if cores is not None:
            command += ["--cores", str(int(cores))]
        log = open(self.log_path, "wb")
        try:
            self.process = subprocess.Popen(command, cwd=self.folder, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        except OSError as e:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise ServerStartError(f"cannot run {self.binary}: {e}") from None
        finally:
            log.close()
        guard, guard_pipe = _start_guard(self.process.pid, os.path.realpath(self.folder), stop_timeout)
        self._finalizer = weakref.finalize(self, _stop, self.process, self.folder, stop_timeout, guard, guard_pipe)
        self.port = self._wait_for_port(start_timeout)
        self.host = "127.0.0.1"

    def _wait_for_port(self, timeout: float) -> int:
        deadline = time.monotonic() + timeout
        while True:
            match = _API_PORT_LINE.search(self._log_text())
            if match:
                return int(match.group(1))
            if self.process.poll() is not None:
                self._fail(f"glimra-server exited with status {self.process.returncode} before listening")
            if time.monotonic() > deadline:
                self._fail(f"glimra-server did not report its Public API port within {timeout:g} s")
            time.sleep(0.02)

    def _log_text(self) -> str:
        try:
            with open(self.log_path, "rb") as f:
                return f.read(1 << 20).decode("utf-8", errors="replace")
        except OSError:
            return ""

    def log_tail(self, lines: int = 15) -> List[str]:
        return self._log_text().splitlines()[-lines:]

    def _fail(self, why: str):
        tail = "\n".join("    " + line for line in self.log_tail())
        self.stop()
        raise ServerStartError(f"{why}; its log ends with:\n{tail or '    (nothing)'}")

    @property
    def running(self) -> bool:
        return self.process.poll() is None

    def stop(self) -> None:
        self._finalizer()

    def __enter__(self) -> "LocalServer":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()
