#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks) and runs every test.
# Then builds the search engine's stress tests with ThreadSanitizer in a folder of
# their own and runs them (label "tsan"); GLIMRA_TSAN=0 skips that stage.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${GLIMRA_BUILD_DIR:-$root/build}"
GLIMRA_BUILD_DIR="$build" "$root/scripts/build.sh" -DBUILD_TESTS=ON -DBUILD_BENCHMARKS=ON
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600)

if [ "${GLIMRA_TSAN:-1}" != 0 ]; then
    tsan="${GLIMRA_TSAN_BUILD_DIR:-$root/build-tsan}"
    export CCACHE_BASEDIR="$root"
    cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBUILD_TESTS=ON -DBUILD_BENCHMARKS=OFF \
        -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
    cmake --build "$tsan" -j "${GLIMRA_JOBS:-$(nproc)}" --target tests_evo_engine_stress
    # A data race reported anywhere fails the run, not just the test that saw it.
    (cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
        ctest --output-on-failure -L tsan --timeout 600)
fi
