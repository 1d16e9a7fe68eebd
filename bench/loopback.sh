#!/usr/bin/env bash
# Goodput and CPU cost of the engine's backends on 127.0.0.1, without a link
# emulator: the UDP backend (vanq) against iperf3 UDP at the engine's datagram
# size and iperf3 TCP, the websocket backend (ws) against iperf3 TCP.
#
#   bench/loopback.sh [--bytes 1G] [--seconds 20] [--rate BPS] [--build build]
#                     [--only "vanq_put vanq_get udp"]
#
# Contenders, one after the other: vanq_put and vanq_get (dolv_xfer put / get
# of one file of --bytes random bytes, no rate limit, no encryption), ws_put
# and ws_get (the same with --backend ws), udp
# (iperf3 -u -b 0 -l 1348: a 1316-byte block plus the 32-byte header, no
# retransmission, so its figure is what reached the receiver) and tcp.
# --rate gives the sending side of both backends a rate, as a user configures it (the
# engine's maximum and initial rate: without it the engine starts at its
# default initial rate and its estimator raises the rate step by step). Each
# moves --bytes or runs --seconds, whichever ends first; --only runs the
# contenders it names and no others. One JSON line per
# contender, the wan.sh line (no link: rate, round trip, loss and link_ratio
# are null) plus cpu_s_per_gb: user + system seconds of client and server per
# 10^9 bytes moved, and the same of each end, cpu_sender_s_per_gb and
# cpu_receiver_s_per_gb. Then one line of ratios (null where a contender
# did not run):
#   {"vanq_put_udp":..,"vanq_put_tcp":..,"vanq_get_tcp":..,
#    "cpu_vanq_put_tcp":..,"cpu_vanq_get_tcp":..,"ws_put_tcp":..,
#    "ws_get_tcp":..,"cpu_ws_put_tcp":..,"cpu_ws_get_tcp":..}
# Sizes take K/M/G (binary). The script builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh

size=1G seconds=20 build=build rate= only="vanq_put vanq_get ws_put ws_get udp tcp"
usage() {
  echo "usage: $0 [--bytes N] [--seconds S] [--rate BPS] [--build DIR] [--only NAMES]" >&2
  exit 2
}
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || usage
  case "$1" in
    --bytes) size="$2" ;;
    --seconds) seconds="$2" ;;
    --rate) rate="$2" ;;
    --build) build="$2" ;;
    --only) only="$2" ;;
    *) usage ;;
  esac
  shift 2
done
bytes="$(bench_size "$size")" || bench_die "bad --bytes '$size'"
for contender in $only; do
  [[ " vanq_put vanq_get ws_put ws_get udp tcp " == *" $contender "* ]] ||
    bench_die "unknown contender '$contender'"
done
deadline_us="$(python3 -c 'import sys; s = float(sys.argv[1]); assert s > 0; print(int(s * 1e6))' \
  "$seconds" 2>/dev/null)" || bench_die "bad --seconds '$seconds'"

for tool in ss iperf3 python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || bench_die "$tool is missing"
done
xfer="$build/bin/dolv_xfer"

work="$(mktemp -d /tmp/bench-loopback.XXXXXX)"
cleanup() {
  set +e
  bench_stop_all
  rm -rf "$work"
}
trap cleanup EXIT
trap bench_cut INT TERM

mkdir -p "$work/src"
file="$work/src/payload.bin"
head -c "$bytes" /dev/urandom >"$file"
lines="$work/lines.jsonl"
emit() { tee -a "$lines"; }
host=127.0.0.1

run_dolv() {  # vanq | ws, put | get
  local backend="$1" way="$2" name="$1_$2" d="$work/$1_$2" port serve_dir args client proto=udp
  bench_step "$name"
  local client_backend=()
  local stpid spid ctpid cpid t0 t1 timed_out=0
  # The client names the backend only when it is not the default.
  [[ $backend == vanq ]] || { proto=tcp; client_backend=(--backend "$backend"); }
  mkdir -p "$d"
  port="$(bench_free_port)"
  args=(dolv --contender "$name" --file-bytes "$bytes" --encrypt 0 --client "$d/client.out" --client-err "$d/client.err"
    --server "$d/server.out" --cpu "$d/client.cpu" "$d/server.cpu")
  local serve_rate=()
  if [[ $way == put ]]; then
    serve_dir="$d/srv"
    client=(put --file "$file" --name payload.bin "${client_backend[@]}")
    [[ -z $rate ]] || client+=(--rate "$rate")
    args+=(--receiver server --received-file "$d/srv/payload.bin")
  else
    serve_dir="$work/src"
    client=(get --name payload.bin --dir "$d/dl" "${client_backend[@]}")
    [[ -z $rate ]] || serve_rate=(--max-rate "$rate")
    args+=(--receiver client --received-file "$d/dl/payload.bin")
  fi
  mkdir -p "$d/srv" "$d/dl"
  if [[ ! -x "$xfer" ]]; then
    python3 bench/lib/results.py "${args[@]}" --error "$xfer not found" | emit
    return
  fi
  bench_spawn_timed "$d/server.cpu" "$d/server.out" "$d/server.err" \
    "$xfer" serve --port "$port" --dir "$serve_dir" --addr "$host" --backend "$backend" --count 1 "${serve_rate[@]}"
  stpid=$BENCH_TPID spid=$BENCH_PID
  if ! bench_wait_listen "$proto" "$port" 5; then
    bench_stop_timed "$stpid" "$spid" 2
    python3 bench/lib/results.py "${args[@]}" \
      --error "server did not start: $(tail -c 200 "$d/server.err" | tr '\n' ' ')" | emit
    return
  fi
  t0="$(bench_now_us)"
  bench_spawn_timed "$d/client.cpu" "$d/client.out" "$d/client.err" \
    "$xfer" "${client[@]}" --host "$host" --port "$port"
  ctpid=$BENCH_TPID cpid=$BENCH_PID
  bench_wait_until "$ctpid" $((t0 + deadline_us)) || timed_out=1
  t1="$(bench_now_us)"
  bench_stop_timed "$ctpid" "$cpid" 2
  # After its one transfer the server ends by itself; after a deadline it
  # would wait for the peer's time-out, so it is stopped (it still prints).
  if [[ $timed_out == 0 ]]; then
    bench_wait_until "$stpid" $(($(bench_now_us) + 2000000)) || true
  fi
  bench_stop_timed "$stpid" "$spid" 3
  python3 bench/lib/results.py "${args[@]}" --elapsed "$(((t1 - t0) / 1000))e-3" \
    --timed-out "$timed_out" | emit
  # Each contender starts from the same page cache: what this one received
  # is dropped (with its dirty pages) rather than written back under the next.
  rm -rf "$d/srv" "$d/dl"
}

run_iperf() {  # udp | tcp
  local proto="$1" d="$work/$1" port args client
  local stpid spid ctpid cpid t0 t1 timed_out=0
  bench_step "$proto"
  mkdir -p "$d"
  port="$(bench_free_port)"
  args=(iperf --contender "$proto" --target-bytes "$bytes" --client "$d/client.json"
    --server "$d/server.json" --cpu "$d/client.cpu" "$d/server.cpu")
  if [[ $proto == udp ]]; then
    client=(-u -b 0 -l 1348 -n "$bytes")
    args+=(--udp)
  else
    # --bytes plus what can still sit in the send buffer when the last write
    # returns, so that the receiver sees --bytes before the test's end
    # message; the goodput is taken where the receiver's count crosses --bytes.
    client=(-n $((bytes + $(awk '{print $3}' /proc/sys/net/ipv4/tcp_wmem))))
  fi
  bench_spawn_timed "$d/server.cpu" "$d/server.json" "$d/server.err" \
    iperf3 -s -1 -B "$host" -p "$port" -J -i 0.1
  stpid=$BENCH_TPID spid=$BENCH_PID
  if ! bench_wait_listen tcp "$port" 5; then
    bench_stop_timed "$stpid" "$spid" 2
    python3 bench/lib/results.py "${args[@]}" --error "iperf3 server did not start" | emit
    return
  fi
  t0="$(bench_now_us)"
  bench_spawn_timed "$d/client.cpu" "$d/client.json" "$d/client.err" \
    iperf3 -c "$host" -p "$port" "${client[@]}" -J
  ctpid=$BENCH_TPID cpid=$BENCH_PID
  bench_wait_until "$ctpid" $((t0 + deadline_us)) || timed_out=1
  t1="$(bench_now_us)"
  # iperf3 prints its results on SIGINT.
  bench_stop_timed "$ctpid" "$cpid" 3 INT
  bench_wait_until "$stpid" $(($(bench_now_us) + 5000000)) || true
  bench_stop_timed "$stpid" "$spid" 3 INT
  python3 bench/lib/results.py "${args[@]}" --elapsed "$(((t1 - t0) / 1000))e-3" \
    --timed-out "$timed_out" | emit
}

for contender in $only; do
  case "$contender" in
    vanq_put | vanq_get | ws_put | ws_get) run_dolv "${contender%_*}" "${contender#*_}" ;;
    udp | tcp) run_iperf "$contender" ;;
  esac
done
bench_step summary
python3 bench/lib/results.py loopback-summary "$lines"
