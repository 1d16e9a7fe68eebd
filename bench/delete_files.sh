#!/usr/bin/env bash
# DELETE /files of many records against a real node (started as the tests
# start it, in a private mount namespace): the reply of one request and of
# many at once beside as many no-op DELETE /packages (the baseline), the
# threads the removals take and when they are all done, the node's resident
# memory before, at its peak and settled.
#
#   bench/delete_files.sh [--records 8000] [--requests 16] [--build build]
#
# One JSON line; see bench/node_burst/delete_files_bench.cc for its keys.
# Runs as root (the node's private mount namespace). The script builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh

records=8000 requests=16 build=build
usage() { echo "usage: $0 [--records N] [--requests N] [--build DIR]" >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || usage
  case "$1" in
    --records) records="$2" ;;
    --requests) requests="$2" ;;
    --build) build="$2" ;;
    *) usage ;;
  esac
  shift 2
done
[[ "$records" =~ ^[1-9][0-9]*$ && "$requests" =~ ^[1-9][0-9]*$ ]] || usage
bin="$build/bin/delete_files_bench"
[[ -x "$bin" && -x "$build/bin/palun_node" ]] || bench_die "build delete_files_bench and palun_node first"
if [[ "$(id -u)" -ne 0 ]]; then
  echo '{"skipped":"the node needs root for its private mount namespace"}'
  exit 0
fi
exec "$bin" --records "$records" --requests "$requests"
