#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Exit status non-zero on any failure.
# With CI set it also runs the tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# the engine's tests under ThreadSanitizer, the fuzz targets for a bounded time and the
# benchmark smoke runs.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps

JOBS=$(nproc)
# Most tests wait on sockets, child processes and timers rather than compute:
# twice as many at once as there are cores keeps the cores busy.
TEST_JOBS=$((JOBS * 2))
build() { # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}
run_tests() { # run_tests DIR [ctest args...]
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$TEST_JOBS" "$@"
}

# The next stage's build runs beside a stage's tests, at the lowest priority,
# so that it only takes the time the tests leave idle; its output is shown
# once it is waited for. It runs in a process group of its own, ended with
# this script.
bg_pid=
bg_log=
background() { # background LOG function [args...]: one at a time
  bg_log=$1; shift
  set -m
  ( renice -n 19 -p "$BASHPID" >/dev/null; "$@" ) >"$bg_log" 2>&1 &
  bg_pid=$!
  set +m
}
wait_background() {
  local rc=0
  wait "$bg_pid" || rc=$?
  bg_pid=
  cat "$bg_log"
  return $rc
}
trap '[ -z "$bg_pid" ] || kill -- "-$bg_pid" 2>/dev/null || true' EXIT

# The sanitizer runtime's start and leak check cost a fifth of a second per
# process: the AddressSanitizer tree runs each test executable as one test.
asan_build() {
  # Line tables are all a sanitizer report needs; full debug info costs a third more compile time.
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DPALUN_SANITIZE=address,undefined -DPALUN_TEST_WHOLE_EXECUTABLES=ON
}
later_builds() {
  build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALUN_SANITIZE=thread
  if [ -x tests/fuzz/run.sh ]; then tests/fuzz/run.sh; fi
}

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -n "${CI:-}" ]; then
  background build/asan-build.log asan_build
fi
run_tests build

if [ -n "${CI:-}" ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
  wait_background
  # The ThreadSanitizer build and the bounded fuzz runs go beside these tests.
  background build/tsan-build-and-fuzz.log later_builds
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan

  echo "== ThreadSanitizer build and fuzz runs"
  wait_background
  # TSan's shadow memory layout needs the address-space randomisation of older runtimes off.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch "$(uname -m)" -R \
    ctest --test-dir build-tsan --output-on-failure -j "$TEST_JOBS"

  if [ -x bench/smoke.sh ]; then bench/smoke.sh build; fi
fi
