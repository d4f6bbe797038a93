#!/usr/bin/env bash
# Configures and builds into build/ (or $GLIMRA_BUILD_DIR) with Ninja.
# Extra arguments are passed to cmake at configure time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${GLIMRA_BUILD_DIR:-$root/build}"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
jobs="${GLIMRA_JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs"
