#!/usr/bin/env bash
# Goodput of the engine's backends (vanq over UDP, ws over TCP) against TCP
# CUBIC and TCP BBR on one emulated WAN link, all in one run. Upload direction: the client in
# namespace B sends to the server in namespace A.
#
#   bench/wan.sh [--rate 100M] [--rtt 100] [--loss 0.01] [--bytes 256M]
#                [--seconds 30] [--seed 1] [--build build]
#
# Contenders, one after the other on the same link: vanq_enc0, vanq_enc5
# (dolv_xfer put, its maximum rate set to the link rate), ws_enc0 (the same
# with --backend ws), tcp_cubic, tcp_bbr
# (iperf3). Each moves --bytes or runs --seconds, whichever ends first; one
# stopped by the deadline is measured over the time it had. One JSON line per
# contender:
#   {"contender":..,"rate_bps":..,"rtt_ms":..,"loss":..,"goodput_bps":..,
#    "link_ratio":..,"traffic_ratio":..,...}
# then {"vanq_link":..,"vanq_bbr":..,"vanq_cubic":..,"ws_link":..,
# "ws_bbr":..,"ws_cubic":..} (goodput ratios of vanq_enc0 and ws_enc0). traffic_ratio: data bytes the sender sent, resends included, / bytes moved
# (dolv_xfer's own "traffic" figure, without datagram headers; TCP: payload plus retransmitted segments);
# wire_ratio (engine contenders only): IP bytes the link carried that way, by linkem's
# counters, / bytes moved; link_drops: packets the link dropped that way.
# Sizes take K/M/G (binary), rates k/M/G (decimal). The script builds nothing.
# Prints {"skipped":..} and exits 0 where network namespaces cannot be made.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
. tools/linkem/netns.sh

rate=100M rtt=100 loss=0 size=256M seconds=30 seed=1 build=build
usage() {
  echo "usage: $0 [--rate R] [--rtt MS] [--loss F] [--bytes N] [--seconds S] [--seed N] [--build DIR]" >&2
  exit 2
}
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || usage
  case "$1" in
    --rate) rate="$2" ;;
    --rtt) rtt="$2" ;;
    --loss) loss="$2" ;;
    --bytes) size="$2" ;;
    --seconds) seconds="$2" ;;
    --seed) seed="$2" ;;
    --build) build="$2" ;;
    *) usage ;;
  esac
  shift 2
done

rate_bps="$(bench_rate "$rate")" || bench_die "bad --rate '$rate'"
bytes="$(bench_size "$size")" || bench_die "bad --bytes '$size'"
[[ "$seed" =~ ^[0-9]+$ ]] || bench_die "bad --seed '$seed'"
# delay per direction, deadline (us), pause between contenders (s),
# bandwidth-delay product (bytes), server's grace after a transfer (us)
read -r delay_ms deadline_us pause bdp settle_us < <(python3 - "$rtt" "$loss" "$seconds" "$rate_bps" <<'PY'
import sys
rtt, loss, secs, rate = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
if rtt < 0 or not 0 <= loss < 1 or secs <= 0:
    sys.exit(1)
print(rtt / 2, int(secs * 1e6), max(0.2, 3 * rtt / 1000), int(rate * rtt / 8000), int(2e6 + 4e3 * rtt))
PY
) || bench_die "bad --rtt, --loss or --seconds"

for tool in ip ss iperf3 python3; do
  command -v "$tool" >/dev/null || bench_die "$tool is missing"
done
linkem="$build/bin/linkem"
xfer="$build/bin/dolv_xfer"
[[ -x "$linkem" ]] || bench_die "$linkem not found (cmake --build $build --target linkem)"
# dolv_xfer takes a rate up to the largest int.
xfer_rate=$((rate_bps > 2147483647 ? 2147483647 : rate_bps))

# Namespaces may be unavailable (no privilege, restricted container).
probe="lkm-bw$$-probe"
if [[ $EUID -ne 0 ]] || ! ip netns add "$probe" 2>/dev/null; then
  echo '{"skipped":"network namespaces unavailable"}'
  exit 0
fi
ip netns del "$probe"

work="$(mktemp -d /tmp/bench-wan.XXXXXX)"
export LINKEM_BIN="$linkem" LINKEM_STATE_DIR="$work/state"
name_a="bw$$a" name_b="bw$$b"
link_up=0
cleanup() {
  set +e  # every step runs, whatever the previous one returned
  bench_stop_all
  if [[ $link_up == 1 ]]; then
    echo "wan: linkem counters $(linkem-down "$name_a" "$name_b" 2>/dev/null)" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap bench_cut INT TERM

mkdir -p "$work/src" "$work/state"
file="$work/src/payload.bin"
head -c "$bytes" /dev/urandom >"$file"

bench_step "link set-up"
link_up=1  # before, so that an interrupted linkem-up is undone too
if ! linkem-up "$name_a" "$name_b" --rate "$rate_bps" --delay-ms "$delay_ms" --loss "$loss" \
  --seed "$seed" 2>"$work/linkem-up.err"; then
  cat "$work/linkem-up.err" >&2
  bench_die "cannot bring up the emulated link"
fi
in_a=(ip netns exec "$LINKEM_NS_A")
in_b=(ip netns exec "$LINKEM_NS_B")
lines="$work/lines.jsonl"
common=(--rate-bps "$rate_bps" --rtt-ms "$rtt" --loss "$loss")

# Saves linkem's counters to file $1 (linkem prints them on SIGUSR1).
snapshot() {
  local out="$LINKEM_STATE_DIR/$LINKEM_NS_A.out" before i
  before="$(wc -l <"$out" 2>/dev/null || echo 0)"
  kill -USR1 "$LINKEM_PID" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    (($(wc -l <"$out") > before)) && break
    sleep 0.02
  done
  tail -n 1 "$out" >"$1"
}

emit() { tee -a "$lines"; }

run_dolv() {  # vanq | ws, encryption type
  local backend="$1" enc="$2" name="$1_enc$2" d="$work/$1_enc$2" port=$((7100 + $2)) proto=udp
  local spid cpid t0 t1 timed_out=0 error="" client_backend=()
  bench_step "$name"
  # The client names the backend only when it is not the default.
  [[ $backend == vanq ]] || { proto=tcp port=$((7200 + enc)) client_backend=(--backend "$backend"); }
  mkdir -p "$d/srv"
  local args=(dolv --contender "$name" "${common[@]}" --file-bytes "$bytes" --encrypt "$enc"
    --max-rate-bps "$xfer_rate" --client "$d/client.out" --client-err "$d/client.err" --server "$d/server.out"
    --received-file "$d/srv/$name.bin" --wire-before "$d/wire0" --wire-after "$d/wire1")
  if [[ ! -x "$xfer" ]]; then
    python3 bench/lib/results.py "${args[@]}" --error "$xfer not found" | emit
    return
  fi
  "${in_a[@]}" "$xfer" serve --port "$port" --dir "$d/srv" --addr "$LINKEM_ADDR_A" --backend "$backend" \
    --encrypt "$enc" --max-rate "$xfer_rate" --count 1 >"$d/server.out" 2>"$d/server.err" &
  spid=$!
  bench_started "$spid"
  if ! bench_wait_listen "$proto" "$port" 5 "$LINKEM_NS_A"; then
    bench_stop "$spid" 2
    error="server did not start: $(tail -c 200 "$d/server.err" | tr '\n' ' ')"
    python3 bench/lib/results.py "${args[@]}" --error "$error" | emit
    return
  fi
  snapshot "$d/wire0"
  t0="$(bench_now_us)"
  "${in_b[@]}" "$xfer" put --host "$LINKEM_ADDR_A" --port "$port" --file "$file" --name "$name.bin" \
    --encrypt "$enc" --rate "$xfer_rate" "${client_backend[@]}" >"$d/client.out" 2>"$d/client.err" &
  cpid=$!
  bench_started "$cpid"
  bench_wait_until "$cpid" $((t0 + deadline_us)) || timed_out=1
  t1="$(bench_now_us)"
  bench_stop "$cpid" 2
  # The server ends by itself after its one transfer; after a deadline it
  # would wait for the peer's time-out, so it is stopped (it still prints).
  if [[ $timed_out == 0 ]]; then
    bench_wait_until "$spid" $(($(bench_now_us) + settle_us)) || true
  fi
  bench_stop "$spid" 3
  snapshot "$d/wire1"
  python3 bench/lib/results.py "${args[@]}" --elapsed "$(((t1 - t0) / 1000))e-3" \
    --timed-out "$timed_out" | emit
}

# Socket buffers: twice the bandwidth-delay product (the link's queue holds
# one more), at least 1 MiB. setsockopt is capped by net.core.[rw]mem_max,
# which a namespace cannot raise here; above that cap the kernel's
# autotuning, bounded by the namespace's own TCP ceilings, does better than a
# capped fixed buffer.
want=$((2 * bdp > 1048576 ? 2 * bdp : 1048576))
cap="$("${in_b[@]}" sysctl -n net.core.rmem_max)"
cap_w="$("${in_b[@]}" sysctl -n net.core.wmem_max)"
((cap_w < cap)) && cap=$cap_w
if ((want <= cap)); then
  window=$want
  window_opt=(-w "$want")
  pad=$((2 * want))  # the kernel doubles the asked size
else
  window=auto
  window_opt=()
  tcp_wmax="$("${in_b[@]}" sysctl -n net.ipv4.tcp_wmem | awk '{print $3}')"
  pad=$tcp_wmax  # what autotuning may let the send buffer grow to
  ((2 * bdp <= tcp_wmax)) || echo "wan: TCP buffer ceiling $tcp_wmax is below twice the BDP ($bdp)" >&2
fi

run_tcp() {  # congestion control
  local cc="$1" name="tcp_$1" d="$work/tcp_$1" port=5201
  local spid cpid t0 t1 timed_out=0
  bench_step "$name"
  mkdir -p "$d"
  local args=(iperf --contender "$name" "${common[@]}" --target-bytes "$bytes" --cc "$cc"
    --window "$window" --client "$d/client.json" --server "$d/server.json"
    --wire-before "$d/wire0" --wire-after "$d/wire1")
  local avail=/proc/sys/net/ipv4/tcp_available_congestion_control
  if ! grep -qw "$cc" "$avail"; then
    if command -v modprobe >/dev/null; then modprobe "tcp_$cc" 2>/dev/null || true; fi
    if ! grep -qw "$cc" "$avail"; then
      python3 bench/lib/results.py "${args[@]}" --error "$cc unavailable on this kernel" | emit
      return
    fi
  fi
  "${in_a[@]}" iperf3 -s -1 -B "$LINKEM_ADDR_A" -p "$port" -J -i 0.1 >"$d/server.json" 2>"$d/server.err" &
  spid=$!
  bench_started "$spid"
  if ! bench_wait_listen tcp "$port" 5 "$LINKEM_NS_A"; then
    bench_stop "$spid" 2
    python3 bench/lib/results.py "${args[@]}" --error "iperf3 server did not start" | emit
    return
  fi
  snapshot "$d/wire0"
  t0="$(bench_now_us)"
  # --bytes plus what can still sit in the send buffer when the last write
  # returns, so that the receiver sees --bytes before the test's end message;
  # the goodput is taken where the receiver's count crosses --bytes.
  "${in_b[@]}" iperf3 -c "$LINKEM_ADDR_A" -p "$port" -C "$cc" "${window_opt[@]}" -n $((bytes + pad)) -J \
    >"$d/client.json" 2>"$d/client.err" &
  cpid=$!
  bench_started "$cpid"
  bench_wait_until "$cpid" $((t0 + deadline_us)) || timed_out=1
  t1="$(bench_now_us)"
  # iperf3 prints its results on SIGINT.
  bench_stop "$cpid" 3 INT
  bench_wait_until "$spid" $(($(bench_now_us) + 5000000)) || true
  bench_stop "$spid" 3 INT
  snapshot "$d/wire1"
  python3 bench/lib/results.py "${args[@]}" --elapsed "$(((t1 - t0) / 1000))e-3" \
    --timed-out "$timed_out" | emit
}

for enc in 0 5; do
  run_dolv vanq "$enc"
  sleep "$pause"
done
run_dolv ws 0
sleep "$pause"
run_tcp cubic
sleep "$pause"
run_tcp bbr
bench_step summary
python3 bench/lib/results.py wan-summary "$lines" --rate-bps "$rate_bps"
