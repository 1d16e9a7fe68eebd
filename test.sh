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

# Work beside a stage's tests: the next build at the lowest priority, so that
# it only takes the time the tests leave idle, and the benchmark smoke at the
# tests' own, as its runs are bounded in time. Each runs in a process
# group of its own, ended with this script; its output is shown once it is
# waited for.
declare -A bg_pids=() bg_logs=()
background() { # background NAME NICE LOG function [args...]; NICE 0 leaves the priority as it is
  local name=$1 nice=$2 log=$3
  shift 3
  set -m
  # renice sets an absolute value: the smoke is not reniced at all, as lowering
  # the value of a runner that started niced fails without root.
  ( if [ "$nice" != 0 ]; then renice -n "$nice" -p "$BASHPID" >/dev/null; fi; "$@" ) >"$log" 2>&1 &
  bg_pids[$name]=$!
  bg_logs[$name]=$log
  set +m
}
wait_background() { # wait_background NAME
  local rc=0
  wait "${bg_pids[$1]}" || rc=$?
  unset "bg_pids[$1]"
  cat "${bg_logs[$1]}"
  return $rc
}
trap 'for p in "${bg_pids[@]}"; do kill -- "-$p" 2>/dev/null || true; done' EXIT

# The sanitizer runtime's start and leak check cost a fifth of a second per
# process: the AddressSanitizer tree runs each test executable as one test.
asan_build() {
  # Line tables are all a sanitizer report needs; full debug info costs a third more compile time.
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DPALUN_SANITIZE=address,undefined -DPALUN_TEST_WHOLE_EXECUTABLES=ON
}
tsan_build() {
  build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALUN_SANITIZE=thread -DPALUN_TEST_WHOLE_EXECUTABLES=ON
}
fuzz_build() { if [ -x tests/fuzz/run.sh ]; then tests/fuzz/run.sh --build-only; fi; }
smoke() { if [ -x bench/smoke.sh ]; then bench/smoke.sh build; fi; }

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -n "${CI:-}" ]; then
  background asan 19 build/asan-build.log asan_build
fi
run_tests build

if [ -n "${CI:-}" ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
  wait_background asan
  background tsan 19 build/tsan-build.log tsan_build
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan

  echo "== ThreadSanitizer build"
  wait_background tsan
  # The ThreadSanitizer tests mostly wait on sockets and timers, so at least
  # eight run at once even on two cores, and they leave time idle while their
  # longest executables run: the fuzz build and the benchmark smoke go beside.
  background fuzz 19 build/fuzz-build.log fuzz_build
  background smoke 0 build/smoke.log smoke
  # TSan's shadow memory layout needs the address-space randomisation of older runtimes off.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch "$(uname -m)" -R \
    ctest --test-dir build-tsan --output-on-failure -j "$((TEST_JOBS > 8 ? TEST_JOBS : 8))"

  echo "== Fuzz build"
  wait_background fuzz
  echo "== Benchmark smoke"
  wait_background smoke
  # Not beside other work: a fuzz run's time-out is wall-clock, and a starved
  # run times out on a slow input.
  if [ -x tests/fuzz/run.sh ]; then tests/fuzz/run.sh; fi
fi
