#!/usr/bin/env bash
# Brings up an emulated link, measures it and prints one JSON line:
#   {"asked":{"rate_bps":..,"rtt_ms":..,"loss":..},"measured":{"rate_bps":..,"rtt_ms":..,"loss":..}}
#
#   tools/linkem/selfcheck.sh --rate 100M --rtt 100 --loss 0.01 --seconds 10
#
# Round trip: ping on the idle link (mean of the fastest 18 of 20). Rate: UDP
# flood at 1.2 x the rate, counted at the receiver after the first round trips,
# converted from payload to IP bytes (the link's rate counts IP bytes). Loss: UDP at half the
# rate, so the queue never drops, in small packets for more samples (up to
# 50000/s), lost/sent as the receiver counts them.
# The time is split as about 1 s of ping, then a third / two thirds of
# --seconds for rate / loss (each at least 1 s). Everything runs in two
# namespaces of its own, removed on exit. Extra options after "--" go to linkem.
# Exits 3 when network namespaces are unavailable.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rate=100M rtt=100 loss=0 seconds=10 extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rate) rate="$2"; shift 2 ;;
    --rtt) rtt="$2"; shift 2 ;;
    --loss) loss="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "usage: $0 --rate R --rtt MS --loss L --seconds S [-- linkem options]" >&2; exit 2 ;;
  esac
done

for tool in ip iperf3 python3; do
  command -v "$tool" >/dev/null || { echo "selfcheck: $tool is missing" >&2; exit 1; }
done
if ! command -v ping >/dev/null; then
  echo "selfcheck: installing iputils-ping" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends iputils-ping >/dev/null
fi

# Rate in bits/s and delay per direction, as plain numbers.
rate_bps="$(python3 -c '
import sys
t = sys.argv[1]; scale = {"k": 1e3, "m": 1e6, "g": 1e9}.get(t[-1:].lower(), 1)
print(int(round(float(t[:-1] if scale != 1 else t) * scale)))' "$rate")"
delay_ms="$(python3 -c 'import sys; print(float(sys.argv[1]) / 2)' "$rtt")"
rate_s=$(( seconds / 3 > 1 ? seconds / 3 : 1 ))
loss_s=$(( seconds - rate_s > 1 ? seconds - rate_s : 1 ))

export LINKEM_STATE_DIR="${LINKEM_STATE_DIR:-$(mktemp -d /tmp/lkm-state.XXXXXX)}"
# shellcheck source=netns.sh
. "$here/netns.sh"
name_a="lkm-$$-a" name_b="lkm-$$-b"
work="$(mktemp -d /tmp/lkm-selfcheck.XXXXXX)"
server_pid=""
cleanup() {
  set +e  # every step runs, whatever the previous one returned
  step="tear-down"
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  linkem-down "$name_a" "$name_b" >"$work/counters.json" 2>/dev/null || true
  [[ -s "$work/counters.json" ]] && echo "selfcheck: linkem counters $(cat "$work/counters.json")" >&2
  rm -rf "$work"
  rmdir "$LINKEM_STATE_DIR" 2>/dev/null || true
}
trap cleanup EXIT
# A run cut from outside says where it was.
step="start"
trap 'echo "selfcheck: cut during $step" >&2; exit 130' INT TERM

# Namespaces may be unavailable (no privilege, restricted container).
probe="lkm-$$-probe"
if ! ip netns add "$probe" 2>/dev/null; then
  echo "selfcheck: network namespaces unavailable" >&2
  exit 3
fi
ip netns del "$probe"

step="link set-up"
linkem-up "$name_a" "$name_b" --rate "$rate_bps" --delay-ms "$delay_ms" --loss "$loss" "${extra[@]}"
in_a=(ip netns exec "$LINKEM_NS_A")

# Each step below is bounded in time; tests/tools/linkem/smoke.sh adds the
# bounds up for its own limit.
step="ping"
"${in_a[@]}" ping -n -c 20 -i 0.05 -W 5 -w 30 "$LINKEM_ADDR_B" >"$work/ping.txt" || true

step="iperf3 server start"
ip netns exec "$LINKEM_NS_B" iperf3 -s -J -i 0.1 -B "$LINKEM_ADDR_B" >"$work/server.log" 2>&1 &
server_pid=$!
listen_end=$((SECONDS + 30))
until ip netns exec "$LINKEM_NS_B" ss -ltn | grep -q ":5201 "; do
  ((SECONDS < listen_end)) || break
  sleep 0.1
done

client() {  # offered_ip_bps payload_bytes seconds output
  step="iperf3 client for $3 s"
  "${in_a[@]}" timeout $(( $3 + 30 )) iperf3 -c "$LINKEM_ADDR_B" -u -l "$2" -w 4M \
    -b "$(( $1 * $2 / ($2 + 28) ))" -t "$3" -J --get-server-output >"$4" 2>"$4.err" || true
}
# A payload of 1472 bytes fills a 1500-byte IP packet exactly.
client $(( rate_bps * 12 / 10 )) 1472 "$rate_s" "$work/rate.json"
# Loss is drawn per packet, so small packets give more samples in the same
# time: up to 50000 packets/s, payload between 64 and 1472 bytes.
loss_len=$(( rate_bps / 2 / 8 / 50000 - 28 ))
loss_len=$(( loss_len < 64 ? 64 : loss_len > 1472 ? 1472 : loss_len ))
client $(( rate_bps / 2 )) "$loss_len" "$loss_s" "$work/loss.json"

step="figures"
python3 - "$rate_bps" "$rtt" "$loss" "$work" <<'PY'
import json, re, sys
rate_bps, rtt_ms, loss, work = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]

def server(name):
    try:
        return json.load(open(f"{work}/{name}.json"))["server_output_json"]
    except (OSError, ValueError, KeyError):
        return None

measured = {"rate_bps": None, "rtt_ms": None, "loss": None}
# Mean of the fastest 90% of replies: one late wake-up of any process on a
# shared machine would otherwise move the figure. ping prints the summary's
# mean to the microsecond but single replies to 3 digits, so the slowest
# replies are taken out of the precise sum (error well under 0.1%).
text = open(f"{work}/ping.txt").read()
m = re.search(r"= [\d.]+/([\d.]+)/", text)
times = sorted(float(t) for t in re.findall(r"time=([\d.]+) ms", text))
if m and times:
    n, k = len(times), len(times) // 10
    measured["rtt_ms"] = round((float(m.group(1)) * n - sum(times[n - k:])) / (n - k), 3)

# Receiver intervals after the first two round trips (plus 0.1 s): before
# that the first packets are still on their way.
s = server("rate")
if s:
    skip = 2 * rtt_ms / 1000 + 0.1
    parts = [i["sum"] for i in s["intervals"] if i["sum"]["start"] >= skip] or [s["end"]["sum"]]
    payload_bits = 8 * sum(p["bytes"] for p in parts)
    secs = sum(p["seconds"] for p in parts)
    if secs > 0:
        measured["rate_bps"] = round(payload_bits / secs * 1500 / 1472)

s = server("loss")
if s:
    total = s["end"]["sum"]
    if total.get("packets"):
        measured["loss"] = round(total["lost_packets"] / total["packets"], 5)

print(json.dumps({"asked": {"rate_bps": rate_bps, "rtt_ms": rtt_ms, "loss": loss},
                  "measured": measured}, separators=(",", ":")))
PY
