#!/usr/bin/env bash
# CI smoke run of the benchmarks: checks that they run and print their lines; no figure is asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench/micro.sh "$build" --smoke
