#!/usr/bin/env python3
"""What watching costs the search: one search started through the web view,
its evaluations per second measured in alternating phases without pages and
with 20 pages polling it as the page does (the list and the search every
second, the history every other second, over keep-alive connections), all
in one run of one server. Also the CPU time of the server's network thread
(which answers the pages) and the server's resident memory per phase.

    bench/web/polling_pages.py [--server build/src/glimra-server] [--phase 15] [--rounds 2] [--cores 1]
"""

import argparse
import http.client
import json
import os
import re
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TICKS = os.sysconf("SC_CLK_TCK")


def thread_cpu_seconds(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def request(connection, method, path, body=None):
    headers = {"Content-Type": "application/json"} if body is not None else {}
    connection.request(method, path, body=body, headers=headers)
    response = connection.getresponse()
    data = response.read()
    if response.status >= 300:
        raise RuntimeError(f"{method} {path}: {response.status} {data[:200]!r}")
    return json.loads(data)


def page(port, search, stop, counts, index):
    """One page: the calls app.js makes, once a second."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    polls = 0
    request(connection, "GET", "/api/server")
    while not stop.is_set():
        started = time.monotonic()
        request(connection, "GET", "/api/searches")
        d = request(connection, "GET", f"/api/searches/{search}")
        if polls % 2 == 0:
            request(connection, "GET", f"/api/searches/{search}/history")
        if polls == 0 and d["chosen"] is not None:
            request(connection, "GET", f"/api/searches/{search}/values?entry={d['chosen']}")
        polls += 1
        counts[index] = polls
        stop.wait(max(0.0, 1.0 - (time.monotonic() - started)))
    connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "src", "glimra-server"))
    parser.add_argument("--phase", type=float, default=15)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--pages", type=int, default=20)
    parser.add_argument("--cores", default="1")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="glimra-bench-")
    server = subprocess.Popen([args.server, "--port", "0", "--ssl_port", "0", "--glimra_port", "0",
                               "--http_port", "0", "--cores", args.cores], cwd=folder,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        port = None
        while port is None:
            line = server.stdout.readline()
            if not line:
                raise RuntimeError("the server ended")
            m = re.search(r"Accepting web connections on: .*\(127\.0\.0\.1:(\d+)\)", line)
            port = int(m.group(1)) if m else None
        threading.Thread(target=server.stdout.read, daemon=True).start()

        control = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        csv = open(os.path.join(ROOT, "examples", "quadratic.csv")).read()
        total = args.phase * 2 * args.rounds + 30
        search = request(control, "POST", "/api/searches", json.dumps({"csv": csv, "seconds": total}))["id"]
        time.sleep(5)  # past the start, when the linear fitting worker also runs

        print(f"{'phase':<12} {'evaluations/s':>14} {'network thread CPU':>20} {'RSS MiB':>8} {'polls/s':>8}")
        results = {"without": [], "with": []}
        for _ in range(args.rounds):
            for kind in ("without", "with"):
                stop = threading.Event()
                counts = [0] * args.pages
                threads = []
                if kind == "with":
                    threads = [threading.Thread(target=page, args=(port, search, stop, counts, i))
                               for i in range(args.pages)]
                    for t in threads:
                        t.start()
                    time.sleep(1)
                before = request(control, "GET", f"/api/searches/{search}")
                cpu_before = thread_cpu_seconds(server.pid, server.pid)
                polls_before = sum(counts)
                t0 = time.monotonic()
                time.sleep(args.phase)
                after = request(control, "GET", f"/api/searches/{search}")
                elapsed = time.monotonic() - t0
                cpu = thread_cpu_seconds(server.pid, server.pid) - cpu_before
                polls = (sum(counts) - polls_before) / elapsed
                rss = resident_kib(server.pid) / 1024
                stop.set()
                for t in threads:
                    t.join()
                rate = (after["evaluations"] - before["evaluations"]) / elapsed
                results[kind].append(rate)
                print(f"{kind + ' pages':<12} {rate:>14.4g} {100 * cpu / elapsed:>19.2f}% {rss:>8.1f} {polls:>8.1f}")
        mean = {k: sum(v) / len(v) for k, v in results.items()}
        print(f"mean evaluations/s without pages {mean['without']:.4g}, with {args.pages} pages "
              f"{mean['with']:.4g} ({100 * (mean['with'] / mean['without'] - 1):+.1f}%)")
        request(control, "POST", f"/api/searches/{search}/stop")
    finally:
        server.terminate()
        server.wait(timeout=30)


if __name__ == "__main__":
    main()
