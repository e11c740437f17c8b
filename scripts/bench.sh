#!/usr/bin/env bash
# Runs every benchmark program build/bin/bench_* (building them first when
# needed) with JSON output, and prints one line of ratios, ours / OpenSSL:
# name=ratio for every benchmark that reports a "ratio" counter (the median
# when repeated).
#
#   scripts/bench.sh [-q] [-r N] [-f REGEX] [BUILD_DIR]
#     -q        quick: a quarter of the alternating slices, short free runs
#     -r N      N repetitions of each benchmark (the median is printed)
#     -f REGEX  only the benchmarks matching REGEX (--benchmark_filter)
#     BUILD_DIR the build directory (default build)
# The JSON files and each program's console output are kept in
# BUILD_DIR/bench-results/.
set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() { sed -n '7,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

quick=0 reps=1 filter=
while getopts "qr:f:h" opt; do
  case $opt in
    q) quick=1 ;;
    r) reps=$OPTARG ;;
    f) filter=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -le 1 ] || usage
case $reps in '' | *[!0-9]* | 0) echo "error: -r takes a positive number" >&2; exit 2 ;; esac
build=${1:-build}
case $build in /*) ;; *) build=$PWD/$build ;; esac

# Build what is missing or out of date, with limited parallelism (the
# machine is shared).
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$TOP" -B "$build" -DTESSEL_BENCH=ON >/dev/null
fi
targets=()
for src in "$TOP"/bench/*.cpp; do targets+=("bench_$(basename "$src" .cpp)"); done
cmake --build "$build" -j4 --target "${targets[@]}" >/dev/null

out=$build/bench-results
mkdir -p "$out"
args=(--benchmark_out_format=json)
[ "$reps" -gt 1 ] && args+=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true)
[ -n "$filter" ] && args+=(--benchmark_filter="$filter")
if [ "$quick" -eq 1 ]; then
  export TESSEL_BENCH_QUICK=1
  args+=(--benchmark_min_time=0.05)
fi

jsons=()
for t in "${targets[@]}"; do
  bin=$build/bin/$t
  [ -x "$bin" ] || { echo "error: $bin was not built" >&2; exit 1; }
  echo "running $t" >&2
  rm -f "$out/$t.json"
  if ! "$bin" "${args[@]}" --benchmark_out="$out/$t.json" >"$out/$t.txt" 2>&1; then
    echo "error: $t failed, see $out/$t.txt" >&2
    exit 1
  fi
  jsons+=("$out/$t.json")
done

python3 - "${jsons[@]}" <<'PY'
import json, re, sys

pairs = []
for path in sys.argv[1:]:
    # A program whose benchmarks the filter left out writes no results.
    try:
        with open(path) as f:
            runs = json.load(f).get("benchmarks", [])
    except (OSError, ValueError):
        continue
    aggregated = any(r.get("run_type") == "aggregate" for r in runs)
    for r in runs:
        if "ratio" not in r:
            continue
        if aggregated and r.get("aggregate_name") != "median":
            continue
        name = r.get("run_name", r["name"])
        name = re.sub(r"^BM_", "", name)
        name = re.sub(r"/(iterations|repeats|min_time):[^/]*", "", name)
        pairs.append("%s=%.2f" % (name, r["ratio"]))
print(" ".join(pairs))
PY
