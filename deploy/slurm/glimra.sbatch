#!/bin/bash
# A symbolic-regression search over a tree of glimra-server processes, one
# per Slurm task, driven by glimra-search in the first task.
#
#   sbatch -n 8 -c 4 deploy/slurm/glimra.sbatch DATA [--seconds N] [options]
#
# Run sbatch from the source tree (or set GLIMRA_HOME to it). The options are
# those of deploy/slurm/glimra-task.sh (see its --help). The job's folder,
# glimra-<job id> under the folder sbatch was run from (or GLIMRA_JOB_DIR),
# gets front.json (the front, glimra-search --json), search.log (the search's
# progress and the coordinator's lines), one server-K.log per task and
# hosts, the peers' host list.
#SBATCH --job-name=glimra
#SBATCH --ntasks=4
#SBATCH --cpus-per-task=1
set -euo pipefail
home="${GLIMRA_HOME:-${SLURM_SUBMIT_DIR:-$PWD}}"
export GLIMRA_JOB_DIR="${GLIMRA_JOB_DIR:-${SLURM_SUBMIT_DIR:-$PWD}/glimra-${SLURM_JOB_ID:?submit with sbatch}}"
mkdir -p "$GLIMRA_JOB_DIR"
# A task that cannot start its server ends the whole step at once, rather
# than leaving the first task waiting for it. Some Slurm releases do not
# hand the job's cores per task on to srun by themselves.
exec srun --kill-on-bad-exit=1 --cpus-per-task="${SLURM_CPUS_PER_TASK:-1}" \
    "$home/deploy/slurm/glimra-task.sh" "$@"
