"""The web view in a real browser: Debian's headless Chromium, driven over
its DevTools protocol (a WebSocket client of our own, standard library
only), opens the page of a real server, uploads examples/quadratic.csv,
starts a search and waits until the page shows the exact formula.

GLIMRA_SERVER names the server binary (default build/src/glimra-server),
GLIMRA_CHROMIUM the browser (default chromium), GLIMRA_SCREENSHOT where the
screenshot goes (default a temporary folder)."""

import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVER = os.environ.get("GLIMRA_SERVER", os.path.join(ROOT, "build", "src", "glimra-server"))
CHROMIUM = os.environ.get("GLIMRA_CHROMIUM", "chromium")
QUADRATIC = os.path.join(ROOT, "examples", "quadratic.csv")
EXACT = {"3*x1 + x0^2", "x0^2 + 3*x1", "x1*3 + x0^2", "x0^2 + x1*3"}


class WebSocket:
    """Just enough of RFC 6455 for the DevTools protocol: masked text frames
    out, text frames (possibly fragmented) in, pings answered."""

    def __init__(self, url, timeout):
        m = re.match(r"ws://([^/:]+):(\d+)(/.*)", url)
        self.sock = socket.create_connection((m.group(1), int(m.group(2))), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {m.group(3)} HTTP/1.1\r\nHost: {m.group(1)}:{m.group(2)}\r\n"
                           f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("the browser closed the WebSocket handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(head.decode(errors="replace"))

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("the browser closed the WebSocket")
            data += chunk
        return data

    def _send_frame(self, opcode, payload):
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def send(self, text):
        self._send_frame(0x1, text.encode())

    def receive(self):
        message = b""
        while True:
            first, second = self._exact(2)
            opcode, n = first & 0x0F, second & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._exact(8))[0]
            mask = self._exact(4) if second & 0x80 else None
            payload = self._exact(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode == 0x8:
                raise ConnectionError("the browser closed the WebSocket")
            if opcode in (0x0, 0x1, 0x2):
                message += payload
                if first & 0x80:
                    return message.decode()

    def close(self):
        self.sock.close()


class DevTools:
    """Commands by id; events kept for the checks."""

    def __init__(self, url, timeout=60):
        self.ws = WebSocket(url, timeout)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.receive())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_event(self, name, seconds):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            if any(e["method"] == name for e in self.events):
                return
            self.evaluate("1")  # lets events arrive
            time.sleep(0.1)
        raise TimeoutError(name)


def start_server(folder):
    server = subprocess.Popen([SERVER, "--port", "0", "--ssl_port", "0", "--glimra_port", "0", "--http_port", "0",
                               "--cores", "1"], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
    until = time.monotonic() + 30
    while time.monotonic() < until:
        line = server.stdout.readline()
        m = re.search(r"Accepting web connections on: .*\(127\.0\.0\.1:(\d+)\)", line)
        if m:
            # Keep reading the log, so that the server never waits on a full pipe.
            threading.Thread(target=server.stdout.read, daemon=True).start()
            return server, int(m.group(1))
        if not line and server.poll() is not None:
            break
    server.kill()
    raise RuntimeError("the server did not start its web view")


def start_chromium(profile):
    chromium = shutil.which(CHROMIUM) or CHROMIUM
    browser = subprocess.Popen([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                                "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                                "--window-size=1400,1050", "about:blank"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    port_file = os.path.join(profile, "DevToolsActivePort")
    until = time.monotonic() + 60
    while time.monotonic() < until and browser.poll() is None:
        if os.path.exists(port_file):
            lines = open(port_file).read().split()
            if len(lines) >= 2:
                return browser, int(lines[0])
        time.sleep(0.1)
    stop_process_group(browser)
    raise AssertionError(f"{chromium} did not start (is Debian's chromium package installed?)")


def stop_process_group(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(timeout=10)


def page_target(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("GET", "/json/list")
    targets = json.loads(connection.getresponse().read())
    return next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")


STATE = """(() => {
  const v = window.glimraView, d = v.details;
  const annotation = document.querySelector('#formula .katex annotation');
  return JSON.stringify({
    formula: v.formulaText, entry: v.entry, chosen: d ? d.chosen : null, front: d ? d.front.length : 0,
    frontPointsDrawn: v.frontPointsDrawn, dataPointsDrawn: v.dataPointsDrawn, state: d ? d.state : null,
    typeset: annotation ? annotation.textContent : null,
    label: document.getElementById('formula-label').textContent,
    rows: document.querySelectorAll('#searches tbody tr').length,
  });
})()"""


def test_page_finds_and_shows_the_exact_formula():
    folder = tempfile.mkdtemp(prefix="glimra-web-")
    server = browser = None
    try:
        server, port = start_server(folder)
        browser, devtools_port = start_chromium(os.path.join(folder, "profile"))
        tools = DevTools(page_target(devtools_port))
        for domain in ("Runtime", "Log", "Page", "DOM"):
            tools.call(f"{domain}.enable")
        tools.call("Emulation.setDeviceMetricsOverride", width=1400, height=1050, deviceScaleFactor=1, mobile=False)
        tools.call("Page.navigate", url=f"http://127.0.0.1:{port}/")
        tools.wait_event("Page.loadEventFired", 30)

        root = tools.call("DOM.getDocument")["root"]["nodeId"]
        file_input = tools.call("DOM.querySelector", nodeId=root, selector="#csv-file")["nodeId"]
        tools.call("DOM.setFileInputFiles", files=[QUADRATIC], nodeId=file_input)
        tools.evaluate("document.getElementById('seconds').value = '300'")
        tools.evaluate("document.getElementById('start').click()")

        state = {}
        until = time.monotonic() + 180
        while time.monotonic() < until:
            state = json.loads(tools.evaluate(STATE))
            if state["formula"] in EXACT and state["entry"] == state["chosen"] and state["dataPointsDrawn"] == 150:
                break
            time.sleep(0.5)
        assert state["formula"] in EXACT, state
        # Let the history chart take a few more samples, then look.
        time.sleep(6)
        state = json.loads(tools.evaluate(STATE))
        shot = base64.b64decode(tools.call("Page.captureScreenshot", format="png")["data"])
        target = os.environ.get("GLIMRA_SCREENSHOT") or os.path.join(folder, "web-view.png")
        with open(target, "wb") as out:
            out.write(shot)

        # The page's own state: the chosen formula typeset by KaTeX, one
        # point drawn per front entry, one data point per row.
        assert state["typeset"] is not None and "x_{0}" in state["typeset"] and "x_{1}" in state["typeset"], state
        assert state["label"].startswith("Chosen formula"), state
        assert state["front"] >= 2 and state["frontPointsDrawn"] == state["front"], state
        assert state["dataPointsDrawn"] == 150, state
        assert state["rows"] == 1, state
        assert shot.startswith(b"\x89PNG") and len(shot) > 10000

        errors = [e for e in tools.events
                  if (e["method"] == "Runtime.consoleAPICalled" and e["params"]["type"] in ("error", "assert"))
                  or e["method"] == "Runtime.exceptionThrown"
                  or (e["method"] == "Log.entryAdded" and e["params"]["entry"]["level"] == "error")]
        assert not errors, errors

        tools.evaluate("document.getElementById('stop').click()")
        tools.ws.close()
    finally:
        if browser:
            stop_process_group(browser)
        if server:
            server.terminate()
            try:
                server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(folder, ignore_errors=True)
