#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server with the given options,
# e.g.  scripts/run-server.sh --port 22114 --ssl_port 22113
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
GLIMRA_BUILD_DIR="${GLIMRA_BUILD_DIR:-$root/build}" "$root/scripts/build.sh" -DBUILD_TESTS=OFF
exec "${GLIMRA_BUILD_DIR:-$root/build}/src/glimra-server" "$@"
