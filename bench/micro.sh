#!/usr/bin/env bash
# Runs every micro benchmark in one go; each prints its figures as ratios against a
# baseline measured beside it in the same process.
#   bench/micro.sh [BUILD_DIR] [--smoke]
# --smoke: minimal repetitions and a small write-behind file, to check that they run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
smoke=${2:-}
bin="$build/bin"
args=()
if [ "$smoke" = "--smoke" ]; then
  args=(--benchmark_min_time=0.01)
  export IOBUFFER_BENCH_SIZE=${IOBUFFER_BENCH_SIZE:-8M}
fi
status=0
for b in encryption_bench iobuffer_bench packet_bench bitmap_bench; do
  if [ ! -x "$bin/$b" ]; then echo "micro: $b not built" >&2; status=1; continue; fi
  echo "== $b"
  out=$("$bin/$b" "${args[@]}" 2>&1) || { echo "$out"; echo "micro: $b failed" >&2; status=1; continue; }
  # The ratio lines are the figures; the table above them is detail.
  if [ "$smoke" = "--smoke" ]; then
    grep -i 'ratio' <<<"$out" || { echo "$out"; echo "micro: $b printed no ratio" >&2; status=1; }
  else
    echo "$out"
  fi
done
exit $status
