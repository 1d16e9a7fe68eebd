#!/usr/bin/env bash
# CI smoke run of the benchmarks: checks that they run and print their lines; no figure is asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
status=0
bench/micro.sh "$build" --smoke || status=1

# Runs bench script $1 with small sizes (or the arguments after $3) and
# checks that it printed one line per contender ($2, space-separated) and its
# summary line (key $3).
smoke_lines() {
  local script="$1" contenders="$2" summary="$3" out c
  shift 3
  [[ $# -gt 0 ]] || set -- --bytes 4M --seconds 3
  echo "== $script"
  if ! out=$(timeout 120 "$script" --build "$build" "$@"); then
    echo "$out"
    echo "smoke: $script failed" >&2
    status=1
    return
  fi
  echo "$out"
  if grep -q '"skipped"' <<<"$out"; then return; fi
  for c in $contenders; do
    grep -q "\"contender\":\"$c\"" <<<"$out" || { echo "smoke: $script printed no line for $c" >&2; status=1; }
  done
  grep -q "\"$summary\"" <<<"$out" || { echo "smoke: $script printed no summary line" >&2; status=1; }
}
smoke_lines bench/wan.sh "vanq_enc0 vanq_enc5 ws_enc0 tcp_cubic tcp_bbr" vanq_link
smoke_lines bench/loopback.sh "vanq_put vanq_get ws_put ws_get udp tcp" vanq_put_tcp
smoke_lines bench/segments.sh "loopback_vanq loopback_tcp_cubic loopback_tcp_bbr" loopback_vanq_bbr \
  --count 2 --bytes 256K --rtt 20 --seconds 20
exit $status
