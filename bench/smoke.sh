#!/usr/bin/env bash
# CI smoke run of the benchmarks: checks that they run and print their lines; no figure is asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
status=0
bench/micro.sh "$build" --smoke || status=1

# Runs bench script $1 within $4 seconds with small sizes (or the arguments
# after $4) and checks that it printed one line per contender ($2,
# space-separated) and its summary line (key $3).
smoke_lines() {
  local script="$1" contenders="$2" summary="$3" limit="$4" out c rc=0 err
  shift 4
  [[ $# -gt 0 ]] || set -- --bytes 4M --seconds 3
  echo "== $script"
  err=$(mktemp)
  out=$(timeout "$limit" "$script" --build "$build" "$@" 2>"$err") || rc=$?
  cat "$err" >&2
  if [[ $rc -ne 0 ]]; then
    echo "$out"
    if [[ $rc -eq 124 ]]; then
      echo "smoke: $script cut at its limit of $limit s: $(grep -h 'cut during' "$err" || echo 'no step named')" >&2
    else
      echo "smoke: $script failed (exit status $rc)" >&2
    fi
    rm -f "$err"
    status=1
    return
  fi
  rm -f "$err"
  echo "$out"
  if grep -q '"skipped"' <<<"$out"; then return; fi
  for c in $contenders; do
    grep -q "\"contender\":\"$c\"" <<<"$out" || { echo "smoke: $script printed no line for $c" >&2; status=1; }
  done
  grep -q "\"$summary\"" <<<"$out" || { echo "smoke: $script printed no summary line" >&2; status=1; }
}
# Each limit is the sum of the script's own bounds with room for a machine
# several times slower than a quiet one, where every program start takes a
# second or more: a cut means a step that hangs, not a slow machine. Per
# contender a script waits up to 5 s for its server, runs up to --seconds (for
# the whole series in segments.sh; TCP there gets 5 s more), gives the ends up
# to 5 + 3 s to stop, and starts a dozen helper programs; the link's set-up
# waits up to 20 s.
#   wan.sh:       5 contenders x (5 + 3 + 8 + 15) + 30 = 185
#   loopback.sh:  6 contenders x (5 + 3 + 8 + 15)      = 186
#   segments.sh:  6 contenders x (5 + 25 + 8 + 15) + 30 = 348
#   burst.sh:     2 nodes x (60 to start + 20 for 20 tasks + 120 back + 7)
#                 = 414, so that only a step that hangs is cut on a loaded machine
smoke_lines bench/wan.sh "vanq_enc0 vanq_enc5 ws_enc0 tcp_cubic tcp_bbr" vanq_link 300
smoke_lines bench/loopback.sh "vanq_put vanq_get ws_put ws_get udp tcp" vanq_put_tcp 300
smoke_lines bench/segments.sh "loopback_vanq loopback_tcp_cubic loopback_tcp_bbr" loopback_vanq_bbr 480 \
  --count 2 --bytes 256K --rtt 20 --seconds 20
smoke_lines bench/burst.sh "rules_off_20 rules_on_20" burst_served_max_ratio_20 420 --counts 20
exit $status
