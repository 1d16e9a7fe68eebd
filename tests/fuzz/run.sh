#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time
# (FUZZ_SECONDS, default 20) on a temporary copy of its seed corpus, so the
# repository is never modified. Exit status non-zero on any crash, time-out or
# sanitizer report; the failing inputs are kept under <build>/fuzz-artifacts/.
#   tests/fuzz/run.sh [--build-only] [build folder]   (default: build-fuzz at the top)
# --build-only builds the targets and runs none.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build_only=
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
build=${1:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-20}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPALUN_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_all
[ -z "$build_only" ] || exit 0

work=$(mktemp -d)
# A run left behind by an early exit would run on against a removed corpus;
# jobs lists only this script's runs still going.
trap 'kill $(jobs -pr) 2>/dev/null || true; rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# The targets run side by side: each is one process, and on a machine of
# several cores one after the other would leave the others idle.
status=0
names=()
pids=()
artifact_dirs=()
for src in "$here"/fuzz_*.cc; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cc)
  module=${name#fuzz_}
  bin=$build/bin/$name
  if [ ! -x "$bin" ]; then
    echo "fuzz: $name skipped (engine_$module is not built)"
    continue
  fi
  corpus=$work/corpus-$module
  mkdir -p "$corpus"
  if [ -d "$here/corpus/$module" ]; then cp -R "$here/corpus/$module/." "$corpus/"; fi
  artifacts=$build/fuzz-artifacts/$module
  mkdir -p "$artifacts"
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" >"$work/$name.log" 2>&1 &
  names+=("$name")
  artifact_dirs+=("$artifacts")
  pids+=("$!")
done
if [ "${#names[@]}" -eq 0 ]; then
  echo "fuzz: no target was run"
  exit 1
fi
for i in "${!names[@]}"; do
  name=${names[$i]}
  log=$work/$name.log
  if wait "${pids[$i]}"; then
    echo "fuzz: $name"
    grep -E '^stat::number_of_executed_units|^Done ' "$log" | sed "s/^/  /" || true
  else
    echo "fuzz: $name FAILED (inputs in ${artifact_dirs[$i]})"
    tail -n 60 "$log"
    status=1
  fi
done
exit $status
