#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Exit status non-zero on any failure.
# With CI set it also runs the tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# the engine's tests under ThreadSanitizer, the fuzz targets for a bounded time and the
# benchmark smoke runs.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps

JOBS=$(nproc)
build() { # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}
run_tests() { # run_tests DIR [ctest args...]
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@"
}

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests build

if [ -n "${CI:-}" ]; then
  # Line tables are all a sanitizer report needs; full debug info costs a third more compile time.
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DPALUN_SANITIZE=address,undefined
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan

  build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALUN_SANITIZE=thread
  # TSan's shadow memory layout needs the address-space randomisation of older runtimes off.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch "$(uname -m)" -R \
    ctest --test-dir build-tsan --output-on-failure -j "$JOBS"

  if [ -x tests/fuzz/run.sh ]; then tests/fuzz/run.sh; fi
  if [ -x bench/smoke.sh ]; then bench/smoke.sh build; fi
fi
