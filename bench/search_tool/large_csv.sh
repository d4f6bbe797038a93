#!/usr/bin/env bash
# Reads and prepares a large comma-separated file with glimra-search and
# reports the time and the peak resident memory of the whole run.
#   bench/search_tool/large_csv.sh [BUILD_DIR] [ROWS]
# The file (ROWS rows of 5 columns, y = x0*x1 + sin(x2) - x3/7 with noise-free
# decimals) is generated in a temporary folder and removed afterwards. The
# search itself is cut to one generation on one core, so the figures are
# those of reading and preparing.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
rows="${2:-4000000}"
tool="$build/src/glimra-search"
[ -x "$tool" ] || { echo "no $tool; build the glimra-search target first" >&2; exit 1; }
dir="$(mktemp -d /tmp/glimra-bench-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
awk -v n="$rows" 'BEGIN {
    print "x0,x1,x2,x3,y"; srand(1)
    for (i = 0; i < n; i++) {
        a = rand() * 10; b = rand() * 10; c = rand() * 6.3; d = rand() * 100
        printf "%.6f,%.6f,%.6f,%.6f,%.9g\n", a, b, c, d, a * b + sin(c) - d / 7
    }
}' >"$dir/data.csv"
bytes=$(stat -c %s "$dir/data.csv")
echo "file: $rows rows, 5 columns, $((bytes / 1000000)) MB; numeric data $((rows * 5 * 8 / 1000000)) MB as doubles"
/usr/bin/time -v "$tool" "$dir/data.csv" --generations 1 --seconds 600 --cores 1 \
    >/dev/null 2>"$dir/err" || { cat "$dir/err" >&2; exit 1; }
grep -E "^(Reading|Read|Preparing|Prepared)" "$dir/err" || true
grep -E "User time|System time|Elapsed \(wall clock\)|Maximum resident set size" "$dir/err"
