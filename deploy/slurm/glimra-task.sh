#!/bin/bash
# One task of a glimra Slurm job; glimra.sbatch runs it in every task with srun.
#
# Every task but the first starts a glimra-server on its node, with ports
# derived from its task id (PORT_BASE + 3*id, +1, +2: several tasks on one
# node never collide), writes "host:desktop port" to the job folder and waits
# until the search is over. The first task waits for every entry, then runs
#   glimra-search DATA --peers @JOB/hosts --seconds N --cores C --json > JOB/front.json
# which runs its own islands and hands the search to the servers as a tree.
# With --serve it starts a root glimra-server with --peers @JOB/hosts instead
# and serves Public API scripts (its address is in JOB/root) until the job
# is cancelled or reaches its time limit. Every server ends with the search,
# with scancel, or with the job's end; none is left behind.
set -uo pipefail

usage() {
    cat <<'TEXT'
Usage: glimra-task.sh DATA [--seconds N] [--serve] [--host ADDR] [--port-base N]
                      [--wait-seconds N] [--bin DIR] [-- glimra-search options]
  DATA            data file for glimra-search (ignored with --serve)
  --seconds N     search time of glimra-search (default 60)
  --serve         the first task runs a root glimra-server with --peers for
                  Public API scripts instead of glimra-search
  --host ADDR     address the other tasks reach this task's server at
                  (default: this node's host name)
  --port-base N   first port; task K uses N+3K, N+3K+1 (desktop, given to
                  peers) and N+3K+2 (Public API) (default 30000)
  --wait-seconds N  how long the first task waits for every server (default 300)
  --bin DIR       folder of glimra-server and glimra-search (default: build/src
                  of GLIMRA_HOME or the submit folder, else the PATH)
Cores per task: SLURM_CPUS_PER_TASK (sbatch -c), else 1.
TEXT
}

data="" seconds=60 serve=0 host="" port_base=30000 wait_seconds=300 bin=""
extra=()
while (($#)); do
    case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --serve) serve=1; shift ;;
    --host) host="$2"; shift 2 ;;
    --port-base) port_base="$2"; shift 2 ;;
    --wait-seconds) wait_seconds="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --) shift; extra=("$@"); break ;;
    -*) echo "glimra-task.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) data="$1"; shift ;;
    esac
done

task="${SLURM_PROCID:?glimra-task.sh runs under srun (SLURM_PROCID is not set)}"
tasks="${SLURM_NTASKS:?SLURM_NTASKS is not set}"
cores="${SLURM_CPUS_PER_TASK:-1}"
job="${GLIMRA_JOB_DIR:?GLIMRA_JOB_DIR is not set (glimra.sbatch sets it)}"
host="${host:-$(hostname)}"
if [[ -z "$bin" ]]; then
    home="${GLIMRA_HOME:-${SLURM_SUBMIT_DIR:-$PWD}}"
    if [[ -x "$home/build/src/glimra-server" ]]; then bin="$home/build/src"; else bin="$(dirname "$(command -v glimra-server || echo ./glimra-server)")"; fi
fi
if ! [[ "$port_base" =~ ^[0-9]+$ ]] || ((port_base < 1024 || port_base + 3 * tasks > 65535)); then
    echo "task $task: --port-base $port_base leaves no room for $tasks tasks below 65536" >&2
    exit 2
fi
port=$((port_base + 3 * task))
desktop_port=$((port + 1))
api_port=$((port + 2))
entries="$job/peers.d"
done_file="$job/done"
mkdir -p "$entries"

say() { echo "task $task: $*" >&2; }

server_pid=""
# Ends this task's server: a TERM (the server's own clean exit, removing its
# key file), then KILL if it is still there after 15 s.
stop_server() {
    [[ -n "$server_pid" ]] || return 0
    if kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null
        for _ in $(seq 150); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$server_pid" 2>/dev/null
    fi
    wait "$server_pid" 2>/dev/null
    server_pid=""
}
child_pid=""
on_exit() {
    [[ -n "$child_pid" ]] && kill -TERM "$child_pid" 2>/dev/null
    stop_server
    # The first task's end is the search's end, whatever ended it.
    if ((task == 0)); then touch "$done_file"; fi
}
trap on_exit EXIT
# scancel and the time limit send TERM: leave through on_exit.
trap 'exit 143' TERM INT HUP

# Starts glimra-server in a folder of its own (its temporary key file goes
# there) and waits until it listens; extra arguments go to the server.
start_server() {
    local dir="$job/task-$task" log="$job/server-$task.log"
    mkdir -p "$dir"
    (cd "$dir" && exec "$bin/glimra-server" --cores "$cores" --port "$port" --ssl_port "$desktop_port" \
        --glimra_port "$api_port" "$@") >"$log" 2>&1 &
    server_pid=$!
    for _ in $(seq 600); do
        if ! kill -0 "$server_pid" 2>/dev/null; then
            say "glimra-server ended at start-up: $(tail -n 3 "$log")"
            return 1
        fi
        if grep -q "^Exception: bind" "$log"; then
            say "a port of $port-$api_port is taken on $host ($(grep -m1 '^Exception' "$log")); choose another --port-base"
            return 1
        fi
        (($(grep -c "Accepting Glimra" "$log") >= 3)) && return 0
        sleep 0.1
    done
    say "glimra-server did not listen within 60 s"
    return 1
}

if ((task > 0)); then
    start_server || exit 1
    printf '%s:%s\n' "$host" "$desktop_port" >"$entries/.$task"
    mv "$entries/.$task" "$entries/$task"
    # Serve until the search is over or this server ends by itself.
    while [[ ! -e "$done_file" ]] && kill -0 "$server_pid" 2>/dev/null; do sleep 0.5 & wait $!; done
    exit 0
fi

# The first task: wait for every other task's server.
deadline=$((SECONDS + wait_seconds))
while (($(find "$entries" -maxdepth 1 -type f -name '[0-9]*' | wc -l) < tasks - 1)); do
    if ((SECONDS >= deadline)); then
        say "only $(find "$entries" -maxdepth 1 -type f -name '[0-9]*' | wc -l) of $((tasks - 1)) servers started within $wait_seconds s"
        exit 1
    fi
    sleep 0.2 & wait $!
done
hosts="$job/hosts"
for k in $(seq 1 $((tasks - 1))); do cat "$entries/$k"; done >"$hosts"

if ((serve)); then
    start_server --peers "@$hosts" || exit 1
    printf '%s:%s\n' "$host" "$api_port" >"$job/root"
    say "root server for Public API scripts at $host:$api_port, peers in $hosts"
    wait "$server_pid"
    exit $?
fi

[[ -n "$data" ]] || { say "no data file given"; exit 2; }
"$bin/glimra-search" "$data" --peers "@$hosts" --seconds "$seconds" --cores "$cores" --json "${extra[@]}" \
    >"$job/front.json" 2>"$job/search.log" &
child_pid=$!
wait "$child_pid"
status=$?
child_pid=""
exit "$status"
