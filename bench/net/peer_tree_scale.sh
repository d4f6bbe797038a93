#!/usr/bin/env bash
# A tree of N glimra-server processes on loopback (default 31, one island
# each, every process at nice 19 and its islands at idle priority): the root
# is started with --peers naming the other N-1, and a Public API script
# searches on it for S seconds (default 60), polling progress once a second.
# Prints the cores the merged progress counts and the CPU time the root's
# network thread (every handler: the peers' progress replies, their merging,
# the API) spent during the search, against its island's.
#
#   bench/net/peer_tree_scale.sh [N] [SECONDS]
#
# Heavy for a small machine: N islands share its cores for S seconds; the
# islands yield to everything else.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${GLIMRA_BUILD_DIR:-$root/build}"
servers="${1:-31}"
seconds="${2:-60}"
tmp="$(mktemp -d /tmp/glimra-tree.XXXXXX)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

# Starts a server in folder $1 (log $1/log) with ports 0 and more options;
# prints its desktop (SSL) and API ports once it listens.
start() {
    local dir="$1"
    shift
    mkdir -p "$dir"
    (cd "$dir" && exec nice -n 19 "$build/src/glimra-server" --cores 1 --port 0 --ssl_port 0 --glimra_port 0 "$@") \
        >"$dir/log" 2>&1 &
    pids+=($!)
    echo "$!" >"$dir/pid"
}
port_of() {  # $1 folder, $2 "SSL " or "Public API "
    for _ in $(seq 300); do
        local p
        p="$(sed -n "s/.*Accepting Glimra $2connections on: [^ ]*:\([0-9]*\) .*/\1/p" "$1/log" | head -n 1)"
        [[ -n "$p" ]] && { echo "$p"; return; }
        sleep 0.1
    done
    echo "no port in $1/log" >&2
    exit 1
}

for i in $(seq 1 $((servers - 1))); do start "$tmp/peer-$i"; done
: >"$tmp/hosts"
for i in $(seq 1 $((servers - 1))); do echo "127.0.0.1:$(port_of "$tmp/peer-$i" "SSL ")" >>"$tmp/hosts"; done
start "$tmp/root" --peers "@$tmp/hosts"
api="$(port_of "$tmp/root" "Public API ")"
rootpid="$(cat "$tmp/root/pid")"

# utime + stime of one thread, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/task/$2/stat"; }
# The root's threads are the network thread (its pid) and its island and
# fitting workers, started with the search.
before="$(ticks "$rootpid" "$rootpid")"
PYTHONPATH="$root/clients/python" /usr/bin/python3 - "$api" "$seconds" "$root/examples/quadratic.csv" "$servers" \
    "$rootpid" "$tmp/hosts" >"$tmp/poll.txt" <<'PY'
import os, sys, time
import glimra, numpy as np, pandas as pd
port, seconds, data, servers, pid = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
peer_ports = {line.strip().rsplit(":", 1)[1] for line in open(sys.argv[6]) if line.strip()}
table = pd.read_csv(data)
most = 0
with glimra.Connection("127.0.0.1", port, timeout=60) as c:
    c.set_data(table)
    c.set_options(glimra.SearchOptions("y = f(x0, x1)"))
    c.start_search()
    start = time.monotonic()
    first_full = None
    while time.monotonic() - start < seconds:
        time.sleep(1)
        p = c.get_progress()
        cores = p.total_population_size // 64
        most = max(most, cores)
        if cores == servers and first_full is None:
            first_full = time.monotonic() - start
    p = c.get_progress()
    # Bytes the root received on its connections to its direct peers (TLS
    # included), to set against the progress polls they answered.
    import subprocess
    ss = subprocess.run(["ss", "-tinpH", "state", "established"], capture_output=True, text=True).stdout
    received, peers, block = 0, 0, ""
    for line in ss.splitlines():
        if not line.startswith((" ", "\t")):
            block = line
        elif f"pid={pid}," in block and "bytes_received:" in line:
            remote = block.split()[3]
            if remote.rsplit(":", 1)[1] in peer_ports:
                peers += 1
                received += int(line.split("bytes_received:")[1].split()[0])
    workers = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        if tid != pid:
            f = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
            workers += int(f[11]) + int(f[12])
    c.stop_search()
print(f"cores {most} of {servers} servers (all counted after {first_full} s); evaluations {p.evaluations:.4g}")
print(f"bytes from the {peers} direct peers: {received} in {seconds:g} s, "
      f"{received / max(peers, 1) / (seconds * 10):.0f} per reply at 10 replies a second")
print(f"workers_ticks {workers}")
PY
after="$(ticks "$rootpid" "$rootpid")"
hz="$(getconf CLK_TCK)"
cat "$tmp/poll.txt" | grep -v workers_ticks
workers="$(sed -n 's/workers_ticks //p' "$tmp/poll.txt")"
awk -v b="$before" -v a="$after" -v w="$workers" -v hz="$hz" -v s="$seconds" 'BEGIN {
    printf "root network thread: %.2f s CPU over a %g s search (%.2f%% of one core); root island and fitting threads: %.2f s\n",
        (a - b) / hz, s, 100 * (a - b) / hz / s, w / hz }'
echo "direct peers of the root: $(grep -c 'Server response: Started search successfully' "$tmp/root/log")"
