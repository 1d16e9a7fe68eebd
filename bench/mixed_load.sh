#!/usr/bin/env bash
# A mixed load on a real node's API (started as the tests start it, in a
# private mount namespace) from 8 addresses: every route, pipelined and
# half-closed requests, megabyte bodies, DELETE /files, upload tasks no
# client reaches, refused framings, reset clients; the node's resident memory
# at rest, at the peak and 30 s after the load.
#
#   bench/mixed_load.sh [--seconds 600] [--build build]
#
# One JSON line; see bench/node_burst/mixed_load_bench.cc for its keys.
# Runs as root (the node's private mount namespace). The script builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh

seconds=600 build=build
usage() { echo "usage: $0 [--seconds N] [--build DIR]" >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || usage
  case "$1" in
    --seconds) seconds="$2" ;;
    --build) build="$2" ;;
    *) usage ;;
  esac
  shift 2
done
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
bin="$build/bin/mixed_load_bench"
[[ -x "$bin" && -x "$build/bin/palun_node" ]] || bench_die "build mixed_load_bench and palun_node first"
if [[ "$(id -u)" -ne 0 ]]; then
  echo '{"skipped":"the node needs root for its private mount namespace"}'
  exit 0
fi
exec "$bin" --seconds "$seconds"
