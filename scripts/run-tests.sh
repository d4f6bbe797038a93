#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks) and runs every test,
# the Python client's included.
# Then builds the search engine's stress tests with ThreadSanitizer and the engine's
# tests with AddressSanitizer, each in a folder of its own, and runs them;
# GLIMRA_TSAN=0 and GLIMRA_ASAN=0 skip those stages.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${GLIMRA_BUILD_DIR:-$root/build}"
GLIMRA_BUILD_DIR="$build" "$root/scripts/build.sh" -DBUILD_TESTS=ON -DBUILD_BENCHMARKS=ON
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600)

# The Python client, against the server just built (Debian's Python, where
# the packages above are installed; no pip needed).
GLIMRA_SERVER="$build/src/glimra-server" PYTHONPATH="$root/clients/python" MPLBACKEND=Agg \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/clients/python/tests"
# The recovery benchmark's problems read and their data generate (seconds).
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/bench/recovery/test_suites.py"

# The Slurm launcher run by a real one-node Slurm started for the test.
GLIMRA_BUILD_DIR="$build" "$root/tests/slurm/slurm_job_test.sh"

# The web view in Debian's headless Chromium (a browser that cannot start
# fails the test).
GLIMRA_SERVER="$build/src/glimra-server" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/web"

export CCACHE_BASEDIR="$root"
if [ "${GLIMRA_TSAN:-1}" != 0 ]; then
    tsan="${GLIMRA_TSAN_BUILD_DIR:-$root/build-tsan}"
    # GCC warns at every Asio handler that ThreadSanitizer cannot see fences.
    cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBUILD_TESTS=ON -DBUILD_BENCHMARKS=OFF \
        "-DCMAKE_CXX_FLAGS=-fsanitize=thread -Wno-tsan" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
    cmake --build "$tsan" -j "${GLIMRA_JOBS:-$(nproc)}" --target tests_evo_engine_stress tests_kel glimra-server tests_integration
    # A data race reported anywhere fails the run, not just the test that saw it.
    (cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
        ctest --output-on-failure -L tsan --timeout 600)
    # Copies of a shared data column made, written and dropped in several threads.
    (cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
        tests/tests_kel --gtest_filter='Shared_aligned_vector.*')
    # A desktop search end to end, a peer failover and peers played by the test
    # (flooding, frozen, refusing), the server processes built with
    # ThreadSanitizer (they inherit the options: a race ends one, and the test).
    (cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
        tests/tests_integration \
        --gtest_filter='Desktop_search.*:Server_tree.ParentTakesTheNextHostWhenAPeerDies:Peer_faults.*')
fi

# Random variation, evaluation and the search loop reading nothing outside their
# programs and data; preparation of hostile data reading nothing outside its columns.
if [ "${GLIMRA_ASAN:-1}" != 0 ]; then
    asan="${GLIMRA_ASAN_BUILD_DIR:-$root/build-asan}"
    cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBUILD_TESTS=ON -DBUILD_BENCHMARKS=OFF \
        "-DCMAKE_CXX_FLAGS=-fsanitize=address -fno-omit-frame-pointer" \
        -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address >/dev/null
    cmake --build "$asan" -j "${GLIMRA_JOBS:-$(nproc)}" --target tests_evo_engine tests_evo_settings tests_math_data
    "$asan/tests/tests_evo_engine"
    "$asan/tests/tests_evo_settings"
    "$asan/tests/tests_math_data"
fi
