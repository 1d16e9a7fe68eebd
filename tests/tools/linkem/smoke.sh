#!/usr/bin/env bash
# Smoke test of the link emulator: a 3-second self-check at 10 Mbit/s must
# print its JSON line with every figure measured. The figures themselves are
# not judged here (shared machines are noisy); the line is printed for the log.
set -uo pipefail
bin="$1" selfcheck="$2"

probe="lkm-$$-smoke"
if ! command -v ip >/dev/null || ! ip netns add "$probe" 2>/dev/null; then
  echo "skipped: network namespaces unavailable"
  exit 0
fi
ip netns del "$probe"

# The self-check's own bounds add up to about 160 s: link set-up 20, ping 30,
# iperf3 server start 30, the two clients 31 and 32, tear-down about 15; the
# rest is room for some 50 program starts on a starved machine. ctest's
# limit for this test is above this one.
out="$(LINKEM_BIN="$bin" timeout 300 "$selfcheck" --rate 10M --rtt 20 --loss 0.01 --seconds 3)"
rc=$?
echo "$out"
if [[ $rc -eq 3 ]]; then
  echo "skipped: network namespaces unavailable"
  exit 0
fi
[[ $rc -eq 0 ]] || { echo "selfcheck exited with $rc"; exit 1; }
number='[0-9]+(\.[0-9]+)?([eE]-?[0-9]+)?'
pattern="^\{\"asked\":\{\"rate_bps\":10000000,\"rtt_ms\":20(\.0)?,\"loss\":0\.01\},\"measured\":\{\"rate_bps\":$number,\"rtt_ms\":$number,\"loss\":$number\}\}$"
if ! grep -Eq "$pattern" <<<"$out"; then
  echo "no complete JSON line from selfcheck"
  exit 1
fi
leftover="$(ip netns list | grep -c "^lkm-" || true)"
echo "ok (namespaces named lkm-* left: $leftover)"
