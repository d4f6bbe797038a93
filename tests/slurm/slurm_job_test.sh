#!/usr/bin/env bash
# The Slurm launcher of deploy/slurm run by a real Slurm: a one-node cluster
# on this machine (munge with a generated key, slurmctld and slurmd with a
# generated slurm.conf, everything in a temporary folder and on loopback),
# then two jobs of 4 tasks each on examples/quadratic.csv:
#   1. glimra-search in the first task, three glimra-servers as its peers:
#      the four take part (merged cores, linear fitting slices 0 to 3 of 4),
#      the chosen formula is exact, and no server is left when the job ends;
#   2. a root server with --peers (--serve), searched through the Public API
#      by glimra-api-client, then cancelled with scancel: every server ends
#      cleanly (no process, no key file left).
# The daemons are stopped at the end whatever happened. Needs root and the
# Debian packages slurmctld, slurmd, slurm-client and munge.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${GLIMRA_BUILD_DIR:-$root/build}"
bin="$build/src"
limit="${GLIMRA_SLURM_JOB_SECONDS:-180}"

fail() {
    echo "Slurm test: $*" >&2
    exit 1
}
[[ $(id -u) -eq 0 ]] || fail "the daemons need root to start; run as root"
for p in munged slurmctld slurmd sbatch srun scancel scontrol sinfo; do
    command -v "$p" >/dev/null || fail "$p is not installed (scripts/install-deps.sh installs it)"
done
for p in glimra-server glimra-search glimra-api-client; do
    [[ -x "$bin/$p" ]] || fail "$bin/$p is not built"
done

tmp="$(mktemp -d /tmp/glimra-slurm.XXXXXX)"
chmod 755 "$tmp"
export SLURM_CONF="$tmp/slurm.conf"

# Our own processes only: those whose working folder is in $tmp.
job_servers() {
    local p cwd
    for p in $(pgrep -x glimra-server || true); do
        cwd="$(readlink "/proc/$p/cwd" 2>/dev/null || true)"
        [[ "$cwd" == "$tmp"/* ]] && echo "$p"
    done
    return 0
}
stop_pid_file() {
    local file="$1" pid
    [[ -s "$file" ]] || return 0
    pid="$(cat "$file")"
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
    local status=$?
    set +e
    if [[ -s "$tmp/slurmctld.pid" ]]; then scancel --quiet --full $(squeue -h -o %i 2>/dev/null) 2>/dev/null; fi
    sleep 0.5
    stop_pid_file "$tmp/slurmd.pid"
    stop_pid_file "$tmp/slurmctld.pid"
    stop_pid_file "$tmp/munge/munged.pid"
    local left
    left="$(job_servers)"
    if [[ -n "$left" ]]; then
        echo "Slurm test: glimra-server processes of the test were left: $left" >&2
        kill -KILL $left 2>/dev/null
        status=1
    fi
    if ((status != 0)); then
        echo "Slurm test: failed; logs:" >&2
        for f in "$tmp"/log/*.log "$tmp"/job*/glimra-*/search.log "$tmp"/job*/glimra-*/server-*.log "$tmp"/job*/*.out; do
            [[ -f "$f" ]] && { echo "== $f" >&2; tail -n 25 "$f" >&2; }
        done
    fi
    rm -rf "$tmp"
    exit "$status"
}
trap cleanup EXIT

# Free TCP ports, as the kernel hands them out.
free_ports() {
    /usr/bin/python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}
# A base for 4 tasks' 12 consecutive ports, all free now.
free_port_base() {
    /usr/bin/python3 - <<'PY'
import random, socket
for _ in range(200):
    base = random.randrange(20000, 60000)
    socks = []
    try:
        for p in range(base, base + 12):
            s = socket.socket(); s.bind(("0.0.0.0", p)); socks.append(s)
    except OSError:
        continue
    finally:
        for s in socks: s.close()
    print(base); break
PY
}

# ---- munge and the daemons ---------------------------------------------------
mkdir -p "$tmp/munge" "$tmp/state" "$tmp/spool" "$tmp/log"
chmod 755 "$tmp/munge"
head -c 1024 /dev/urandom >"$tmp/munge/munge.key"
chmod 400 "$tmp/munge/munge.key"
munged --force --key-file="$tmp/munge/munge.key" --socket="$tmp/munge/munge.socket" \
    --pid-file="$tmp/munge/munged.pid" --log-file="$tmp/log/munged.log" --seed-file="$tmp/munge/seed" ||
    fail "munged could not start: $(tail -n 3 "$tmp/log/munged.log" 2>/dev/null)"

read -r ctld_port slurmd_port <<<"$(free_ports 2)"
node="$(hostname -s)"
cat >"$SLURM_CONF" <<CONF
ClusterName=glimratest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/munge.socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
InactiveLimit=0
KillWait=5
NodeName=$node NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=glimra Nodes=$node Default=YES MaxTime=INFINITE State=UP OverSubscribe=FORCE
CONF
slurmctld -f "$SLURM_CONF" || fail "slurmctld could not start: $(tail -n 3 "$tmp/log/slurmctld.log" 2>/dev/null)"
slurmd -f "$SLURM_CONF" -N "$node" || fail "slurmd could not start: $(tail -n 3 "$tmp/log/slurmd.log" 2>/dev/null)"
for _ in $(seq 60); do
    state="$(sinfo -h -n "$node" -o %t 2>/dev/null || true)"
    [[ "$state" == idle* ]] && break
    sleep 0.5
done
[[ "$state" == idle* ]] ||
    fail "the Slurm node did not come up (state '$state'): $(tail -n 3 "$tmp/log/slurmctld.log" "$tmp/log/slurmd.log" 2>/dev/null)"

# Submits the batch script with 4 tasks of one core each from folder $1;
# prints the job id.
submit() {
    local dir="$1"
    shift
    mkdir -p "$dir"
    (cd "$dir" && GLIMRA_HOME="$root" sbatch --parsable -n 4 -c 1 --overcommit -o "$dir/job.out" \
        "$root/deploy/slurm/glimra.sbatch" "$@")
}
job_state() { scontrol show job "$1" -o 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p'; }
# Waits, at most $2 seconds, for job $1 to reach a final state; prints it.
wait_job() {
    local state=""
    for _ in $(seq $((2 * $2))); do
        state="$(job_state "$1")"
        case "$state" in COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY) break ;; esac
        sleep 0.5
    done
    echo "$state"
}
no_servers_left() {
    local left=""
    for _ in $(seq 50); do
        left="$(job_servers)"
        [[ -z "$left" ]] && return 0
        sleep 0.2
    done
    fail "$1: glimra-server processes left after the job: $left"
}

# ---- 1. glimra-search in the first task --------------------------------------
base="$(free_port_base)"
id="$(submit "$tmp/job1" "$root/examples/quadratic.csv" --seconds 15 --host 127.0.0.1 --port-base "$base" \
    --bin "$bin" --wait-seconds 60 -- --seed 1)"
state="$(wait_job "$id" "$limit")"
[[ "$state" == COMPLETED ]] || fail "job $id (glimra-search) ended as '$state', not COMPLETED"
out="$tmp/job1/glimra-$id"
no_servers_left "job $id"
/usr/bin/python3 - "$out/front.json" "$root/examples/quadratic.csv" <<'PY' || fail "job $id: the front is not as expected"
import json, sys
import numpy as np
j = json.load(open(sys.argv[1]))
data = np.genfromtxt(sys.argv[2], delimiter=",", names=True)
assert j.get("cores") == 4, f"cores of the tree {j.get('cores')}, not 4"
assert j["chosen"] is not None, "no chosen entry"
chosen = j["front"][j["chosen"]]
values = eval(chosen["python"], {"np": np}, {n: data[n] for n in data.dtype.names})
assert chosen["validation"] == 0 and np.array_equal(values, data["y"]), f"chosen {chosen} is not exact"
print(f"Slurm job: 4 tasks, cores {j['cores']}, evaluations {j['evaluations']}, chosen {chosen['formula']}")
PY
slices=""
for f in "$out/search.log" "$out"/server-{1,2,3}.log; do
    slices+="$(grep -o 'linear fitting slice [0-9]* of 4' "$f" | head -n 1 | awk '{print $4}') "
done
[[ "$(tr ' ' '\n' <<<"$slices" | sort -n | xargs)" == "0 1 2 3" ]] ||
    fail "job $id: linear fitting slices '$slices', not 0 to 3 of 4, one per task"
for k in 1 2 3; do
    grep -q "Started search" "$out/server-$k.log" || fail "job $id: the server of task $k never started a search"
done

# ---- 2. a root server for Public API scripts, ended with scancel -------------
base="$(free_port_base)"
id="$(submit "$tmp/job2" --serve --host 127.0.0.1 --port-base "$base" --bin "$bin" --wait-seconds 60)"
out="$tmp/job2/glimra-$id"
for _ in $(seq 240); do [[ -s "$out/root" ]] && break; sleep 0.5; done
[[ -s "$out/root" ]] || fail "job $id: the root server never started (state $(job_state "$id"))"
api_port="$(cut -d: -f2 "$out/root")"
"$bin/glimra-api-client" --host 127.0.0.1 --port "$api_port" --server-file "$root/examples/quadratic.txt" \
    --relationship "y = f(x0, x1)" --seconds 8 --interval-ms 500 >"$tmp/job2/api.out" 2>&1 ||
    fail "job $id: glimra-api-client failed: $(tail -n 5 "$tmp/job2/api.out")"
grep -q "linear fitting slice 3 of 4" "$out/server-0.log" || fail "job $id: the root server did not take slice 3 of 4"
[[ "$(grep -c 'Server response: Started search successfully' "$out/server-0.log")" -eq 2 ]] ||
    fail "job $id: the root server did not start its two direct peers"
for k in 1 2 3; do
    grep -q "Started search" "$out/server-$k.log" || fail "job $id: the server of task $k never started a search"
done
scancel "$id"
state="$(wait_job "$id" 60)"
[[ "$state" == CANCELLED ]] || fail "job $id ended as '$state' after scancel, not CANCELLED"
no_servers_left "job $id"
keys="$(find "$out" -name 'glimra-cert-*' | wc -l)"
((keys == 0)) || fail "job $id: $keys temporary key files left: a server did not end cleanly"
echo "Slurm jobs: glimra-search over 4 tasks and a root server ended by scancel, no process left"
