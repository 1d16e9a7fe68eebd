#!/usr/bin/env bash
# Short transfers as the node moves them: --count segments of --bytes each,
# one after another, over the emulated link of bench/wan.sh and on 127.0.0.1,
# vanq against TCP CUBIC and TCP BBR moving the same segments as separate
# connections. Upload direction by default (on the link: namespace B sends
# to A); --direction get fetches every segment from the server instead (A
# sends to B; the TCP contenders send that way too).
#
#   bench/segments.sh [--count 32] [--bytes 2M] [--rate 100M] [--rtt 100]
#                     [--loss 0] [--seed 1] [--seconds 300] [--where both]
#                     [--direction put] [--build build]
#
# Contenders on each path (--where link, loopback or both): vanq (one
# dolv_xfer put, or get, per segment to one server; on the link its maximum rate set
# to the link rate, on loopback none) and tcp_cubic, tcp_bbr (bench/lib/
# tcpseg.py: a connection per segment, timed from connect to the receiver's
# answer that every byte arrived). A contender stops at --seconds for the
# whole series. One JSON line per contender and path:
#   {"contender":"link_vanq",..,"segments":..,"segment_bytes":..,
#    "completed":..,"seconds":..,"seconds_per_segment":..,"traffic_ratio":..}
# seconds: total over the segments (vanq: each put's wall time, process
# start included); traffic_ratio: data bytes the sender sent, resends included, / bytes
# moved (vanq: dolv_xfer's "traffic" of the client, which for gets counts
# the payload it received, repeats included; TCP: TCP_INFO's bytes sent);
# wire_ratio and link_drops (link only): IP bytes the link carried that way
# by linkem's counters / bytes moved, and packets it dropped. Then one line:
#   {"link_vanq_bbr":..,"link_vanq_cubic":..,"loopback_vanq_bbr":..,
#    "loopback_vanq_cubic":..} (total time of vanq / that of the TCP one:
# below 1 means vanq was faster).
# Sizes take K/M/G (binary), rates k/M/G (decimal). The script builds
# nothing. Without network namespaces the link is skipped ({"skipped":..}).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
. tools/linkem/netns.sh

count=32 size=2M rate=100M rtt=100 loss=0 seed=1 seconds=300 where=both direction=put build=build
usage() {
  echo "usage: $0 [--count N] [--bytes N] [--rate R] [--rtt MS] [--loss F] [--seed N]" \
    "[--seconds S] [--where link|loopback|both] [--direction put|get] [--build DIR]" >&2
  exit 2
}
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || usage
  case "$1" in
    --count) count="$2" ;;
    --bytes) size="$2" ;;
    --rate) rate="$2" ;;
    --rtt) rtt="$2" ;;
    --loss) loss="$2" ;;
    --seed) seed="$2" ;;
    --seconds) seconds="$2" ;;
    --where) where="$2" ;;
    --direction) direction="$2" ;;
    --build) build="$2" ;;
    *) usage ;;
  esac
  shift 2
done
[[ "$count" =~ ^[1-9][0-9]*$ ]] || bench_die "bad --count '$count'"
[[ "$seed" =~ ^[0-9]+$ ]] || bench_die "bad --seed '$seed'"
[[ "$where" =~ ^(link|loopback|both)$ ]] || bench_die "bad --where '$where'"
[[ "$direction" =~ ^(put|get)$ ]] || bench_die "bad --direction '$direction'"
rate_bps="$(bench_rate "$rate")" || bench_die "bad --rate '$rate'"
bytes="$(bench_size "$size")" || bench_die "bad --bytes '$size'"
read -r delay_ms deadline_us < <(python3 - "$rtt" "$loss" "$seconds" <<'PY'
import sys
rtt, loss, secs = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
if rtt < 0 or not 0 <= loss < 1 or secs <= 0:
    sys.exit(1)
print(rtt / 2, int(secs * 1e6))
PY
) || bench_die "bad --rtt, --loss or --seconds"

for tool in ip ss python3; do
  command -v "$tool" >/dev/null || bench_die "$tool is missing"
done
xfer="$build/bin/dolv_xfer"
linkem="$build/bin/linkem"
xfer_rate=$((rate_bps > 2147483647 ? 2147483647 : rate_bps))

work="$(mktemp -d /tmp/bench-segments.XXXXXX)"
export LINKEM_BIN="$linkem" LINKEM_STATE_DIR="$work/state"
name_a="sg$$a" name_b="sg$$b"
link_up=0
cleanup() {
  set +e
  bench_stop_all
  if [[ $link_up == 1 ]]; then
    echo "segments: linkem counters $(linkem-down "$name_a" "$name_b" 2>/dev/null)" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap bench_cut INT TERM

mkdir -p "$work/src" "$work/state"
file="$work/src/segment.bin"
head -c "$bytes" /dev/urandom >"$file"
lines="$work/lines.jsonl"
emit() { tee -a "$lines"; }

# Saves linkem's counters to file $1 (linkem prints them on SIGUSR1); no-op
# off the link.
snapshot() {
  [[ -n "$path_ns" ]] || return 0
  local out="$LINKEM_STATE_DIR/$LINKEM_NS_A.out" before i
  before="$(wc -l <"$out" 2>/dev/null || echo 0)"
  kill -USR1 "$LINKEM_PID" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    (($(wc -l <"$out") > before)) && break
    sleep 0.02
  done
  tail -n 1 "$out" >"$1"
}

# Per path: commands prefixed for the receiving and sending side, address,
# namespace of the receiver (empty on loopback), the rate options.
set_path() {
  path="$1"
  if [[ $path == link ]]; then
    in_a=(ip netns exec "$LINKEM_NS_A") in_b=(ip netns exec "$LINKEM_NS_B")
    addr_a="$LINKEM_ADDR_A" addr_b="$LINKEM_ADDR_B" path_ns="$LINKEM_NS_A"
    serve_rate=(--max-rate "$xfer_rate") put_rate=(--rate "$xfer_rate")
    link_args=(--rate-bps "$rate_bps" --rtt-ms "$rtt" --loss "$loss")
  else
    in_a=() in_b=() addr_a=127.0.0.1 addr_b=127.0.0.1 path_ns=""
    serve_rate=() put_rate=() link_args=()
  fi
}

wire_way=b_to_a
[[ $direction == put ]] || wire_way=a_to_b
segment_line() {  # results.py segments arguments...
  python3 bench/lib/results.py segments --segments "$count" --segment-bytes "$bytes" \
    --direction "$wire_way" "${link_args[@]}" "$@" | emit
}

run_vanq() {
  local name="${path}_vanq" d="$work/${path}_vanq" port spid t0 t1 i end timed_out=0
  bench_step "$name"
  mkdir -p "$d/srv" "$d/got"
  : >"$d/clients.jsonl"
  local args=(--contender "$name" --kind dolv --client "$d/clients.jsonl"
    --wire-before "$d/wire0" --wire-after "$d/wire1")
  [[ -n "$path_ns" ]] || args=(--contender "$name" --kind dolv --client "$d/clients.jsonl")
  if [[ ! -x "$xfer" ]]; then
    segment_line "${args[@]}" --error "$xfer not found"
    return
  fi
  port=7300
  [[ -n "$path_ns" ]] || port="$(bench_free_port)"
  if [[ $direction == get ]]; then
    for ((i = 0; i < count; i++)); do ln "$file" "$d/srv/seg$i.bin" 2>/dev/null || cp "$file" "$d/srv/seg$i.bin"; done
  fi
  "${in_a[@]}" "$xfer" serve --port "$port" --dir "$d/srv" --addr "$addr_a" --backend vanq \
    --encrypt 0 "${serve_rate[@]}" --count "$count" >"$d/server.out" 2>"$d/server.err" &
  spid=$!
  bench_started "$spid"
  if ! bench_wait_listen udp "$port" 5 "$path_ns"; then
    bench_stop "$spid" 2
    segment_line "${args[@]}" --error "server did not start: $(tail -c 200 "$d/server.err" | tr '\n' ' ')"
    return
  fi
  snapshot "$d/wire0"
  end=$(($(bench_now_us) + deadline_us))
  for ((i = 0; i < count; i++)); do
    t0="$(bench_now_us)"
    if [[ $direction == put ]]; then
      "${in_b[@]}" "$xfer" put --host "$addr_a" --port "$port" --file "$file" --name "seg$i.bin" \
        --encrypt 0 "${put_rate[@]}" >"$d/client.out" 2>"$d/client.err" &
    else
      "${in_b[@]}" "$xfer" get --host "$addr_a" --port "$port" --name "seg$i.bin" --dir "$d/got" \
        --encrypt 0 >"$d/client.out" 2>"$d/client.err" &
    fi
    local cpid=$!
    bench_started "$cpid"
    bench_wait_until "$cpid" "$end" || timed_out=1
    t1="$(bench_now_us)"
    bench_stop "$cpid" 2
    # The client's own line and the wall time, one line per segment.
    echo "{\"wall\":$(((t1 - t0) / 1000))e-3,\"client\":$(bench_last_json "$d/client.out")}" >>"$d/clients.jsonl"
    [[ $timed_out == 0 ]] || break
  done
  bench_stop "$spid" 3
  snapshot "$d/wire1"
  segment_line "${args[@]}" --timed-out "$timed_out"
}

run_tcp() {  # congestion control
  local cc="$1" name="${path}_tcp_$1" d="$work/${path}_tcp_$1" port spid cpid
  bench_step "$name"
  mkdir -p "$d"
  local args=(--contender "$name" --kind tcp --client "$d/client.json" --cc "$cc"
    --wire-before "$d/wire0" --wire-after "$d/wire1")
  [[ -n "$path_ns" ]] || args=(--contender "$name" --kind tcp --client "$d/client.json" --cc "$cc")
  local avail=/proc/sys/net/ipv4/tcp_available_congestion_control
  if ! grep -qw "$cc" "$avail"; then
    if command -v modprobe >/dev/null; then modprobe "tcp_$cc" 2>/dev/null || true; fi
    if ! grep -qw "$cc" "$avail"; then
      segment_line "${args[@]}" --error "$cc unavailable on this kernel"
      return
    fi
  fi
  port=7301
  [[ -n "$path_ns" ]] || port="$(bench_free_port)"
  # The receiver listens; for gets it sits where the fetching client does.
  local in_rx=("${in_a[@]}") in_tx=("${in_b[@]}") rx_addr="$addr_a"
  [[ $direction == put ]] || in_rx=("${in_b[@]}") in_tx=("${in_a[@]}") rx_addr="$addr_b"
  "${in_rx[@]}" python3 bench/lib/tcpseg.py serve --addr "$rx_addr" --port "$port" --count "$count" \
    >"$d/server.out" 2>"$d/server.err" &
  spid=$!
  bench_started "$spid"
  local rx_ns="$path_ns"
  [[ $direction == put || -z "$path_ns" ]] || rx_ns="$LINKEM_NS_B"
  if ! bench_wait_listen tcp "$port" 5 "$rx_ns"; then
    bench_stop "$spid" 2
    segment_line "${args[@]}" --error "TCP receiver did not start"
    return
  fi
  snapshot "$d/wire0"
  "${in_tx[@]}" python3 bench/lib/tcpseg.py send --host "$rx_addr" --port "$port" --count "$count" \
    --bytes "$bytes" --cc "$cc" --deadline "$seconds" >"$d/client.json" 2>"$d/client.err" &
  cpid=$!
  bench_started "$cpid"
  bench_wait_until "$cpid" $(($(bench_now_us) + deadline_us + 5000000)) || true
  bench_stop "$cpid" 2
  bench_stop "$spid" 2
  snapshot "$d/wire1"
  segment_line "${args[@]}"
}

run_path() {
  set_path "$1"
  run_vanq
  sleep 0.5
  run_tcp cubic
  sleep 0.5
  run_tcp bbr
}

if [[ $where != loopback ]]; then
  probe="lkm-sg$$-probe"
  if [[ $EUID -ne 0 ]] || ! ip netns add "$probe" 2>/dev/null; then
    echo '{"skipped":"network namespaces unavailable"}'
  elif ip netns del "$probe" && [[ ! -x "$linkem" ]]; then
    bench_die "$linkem not found (cmake --build $build --target linkem)"
  else
    link_up=1
    bench_step "link set-up"
    if ! linkem-up "$name_a" "$name_b" --rate "$rate_bps" --delay-ms "$delay_ms" --loss "$loss" \
      --seed "$seed" 2>"$work/linkem-up.err"; then
      cat "$work/linkem-up.err" >&2
      bench_die "cannot bring up the emulated link"
    fi
    run_path link
  fi
fi
[[ $where == link ]] || run_path loopback
bench_step summary
python3 bench/lib/results.py segments-summary "$lines"
