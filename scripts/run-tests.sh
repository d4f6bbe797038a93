#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks) and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${GLIMRA_BUILD_DIR:-$root/build}"
GLIMRA_BUILD_DIR="$build" "$root/scripts/build.sh" -DBUILD_TESTS=ON -DBUILD_BENCHMARKS=ON
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
