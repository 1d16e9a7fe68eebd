# shellcheck shell=bash
# Shell helpers shared by bench/wan.sh and bench/loopback.sh. Source it.
# Every wait here is bounded in count and time; processes are only ever
# signalled by the pid the caller started.


# The step under way (bench_step NAME), named when the run is cut from outside:
# install bench_cut as the INT and TERM trap.
BENCH_STEP="set-up"
bench_step() { BENCH_STEP="$1"; }
bench_cut() {
  echo "$(basename "$0"): cut during $BENCH_STEP" >&2
  exit 130
}

bench_die() {
  echo "$(basename "$0"): $*" >&2
  exit 2
}

# Bytes from "4M", "1G", "512K" or a plain count (binary multiples).
bench_size() {
  python3 - "$1" <<'PY' || return 1
import sys
t = sys.argv[1].strip()
scale = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}.get(t[-1:].lower(), 1)
n = float(t[:-1] if scale != 1 else t) * scale
if n <= 0:
    sys.exit(1)
print(int(n))
PY
}

# Bits per second from "100M", "1G", "500k" or a plain count (decimal multiples).
bench_rate() {
  python3 - "$1" <<'PY' || return 1
import sys
t = sys.argv[1].strip()
scale = {"k": 1e3, "m": 1e6, "g": 1e9}.get(t[-1:].lower(), 1)
n = float(t[:-1] if scale != 1 else t) * scale
if n <= 0:
    sys.exit(1)
print(int(round(n)))
PY
}

# Microseconds since the epoch, from bash's own clock.
bench_now_us() { echo "${EPOCHREALTIME/[.,]/}"; }

# True while pid $1 runs (a zombie left for the caller to reap counts as ended).
bench_alive() {
  local stat
  kill -0 "$1" 2>/dev/null || return 1
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat="${stat##*) }"
  [[ "${stat:0:1}" != Z ]]
}

# Waits until pid $1 ends or the time $2 (bench_now_us) passes. Returns 0
# when it ended.
bench_wait_until() {
  local pid="$1" deadline="$2" i
  # 0.02 s steps; the count bound covers a clock that jumps.
  for ((i = 0; i < 500000; i++)); do
    bench_alive "$pid" || return 0
    ((${EPOCHREALTIME/[.,]/} < deadline)) || return 1
    sleep 0.02
  done
  return 1
}

# Ends pid $1 (a child of this shell): signal $3 (default TERM), then KILL
# after $2 seconds (default 3). Reaps it and forgets it (see bench_started).
bench_stop() {
  local pid="$1" grace="${2:-3}" sig="${3:-TERM}" i keep=()
  [[ -n "$pid" ]] || return 0
  if bench_alive "$pid"; then
    kill "-$sig" "$pid" 2>/dev/null
    for ((i = 0; i < grace * 20; i++)); do
      bench_alive "$pid" || break
      sleep 0.05
    done
    bench_alive "$pid" && kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null || true
  # A reaped pid may be reused by an unrelated process: never signal it again.
  for i in "${BENCH_STARTED[@]}"; do [[ "$i" == "$pid" ]] || keep+=("$i"); done
  BENCH_STARTED=("${keep[@]}")
  return 0
}

# Pids started and not yet stopped; bench_stop_all ends them (for traps).
BENCH_STARTED=()
bench_started() { BENCH_STARTED+=("$1"); }
bench_stop_all() {
  local pid
  for pid in "${BENCH_STARTED[@]}"; do bench_stop "$pid" 2; done
}

# Waits up to $3 seconds for something to listen on port $2 ($1: tcp or udp),
# inside namespace $4 when given. Returns 1 if nothing listened in time.
bench_wait_listen() {
  local proto="$1" port="$2" secs="$3" ns="${4:-}" flag i
  [[ "$proto" == udp ]] && flag=-Hlun || flag=-Hltn
  for ((i = 0; i < secs * 20; i++)); do
    if [[ -n "$ns" ]]; then
      ip netns exec "$ns" ss "$flag" "sport = :$port" 2>/dev/null | grep -q . && return 0
    else
      ss "$flag" "sport = :$port" 2>/dev/null | grep -q . && return 0
    fi
    sleep 0.05
  done
  return 1
}

# A port of 127.0.0.1 free for both TCP and UDP right now (iperf3 UDP and the
# engine use both protocols on one port number).
bench_free_port() {
  python3 - <<'PY'
import socket, sys
for _ in range(200):
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.bind(("127.0.0.1", 0))
    port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        t.close()
        u.close()
    print(port)
    sys.exit(0)
sys.exit(1)
PY
}

# Child pid of pid $1 (the program /usr/bin/time runs), empty when none yet.
bench_child() {
  local i kids
  for ((i = 0; i < 40; i++)); do
    kids="$(cat "/proc/$1/task/$1/children" 2>/dev/null)"
    if [[ -n "$kids" ]]; then
      echo "${kids%% *}"
      return 0
    fi
    bench_alive "$1" || return 1
    sleep 0.025
  done
  return 1
}

# Last JSON object line of file $1, or "null".
bench_last_json() {
  local line
  line="$(grep -a '^{' "$1" 2>/dev/null | tail -n 1)"
  echo "${line:-null}"
}

# Starts "$@" in the background under /usr/bin/time, which writes the
# program's user and system seconds to file $1; standard output to $2, errors
# to $3. Sets BENCH_TPID (time) and BENCH_PID (the program, empty if it ended
# at once).
bench_spawn_timed() {
  local cpu="$1" out="$2" err="$3"
  shift 3
  /usr/bin/time -f '%U %S' -o "$cpu" "$@" >"$out" 2>"$err" &
  BENCH_TPID=$!
  bench_started "$BENCH_TPID"
  # shellcheck disable=SC2034  # read by the caller
  BENCH_PID="$(bench_child "$BENCH_TPID")" || BENCH_PID=""
}

# Ends a program started by bench_spawn_timed (time pid $1, program pid $2):
# signal $4 (default TERM) to the program itself, so that time still writes
# its figures, KILL after $3 seconds (default 3).
bench_stop_timed() {
  local tpid="$1" pid="$2" grace="${3:-3}" sig="${4:-TERM}" i
  # Signalled only while time still waits for it, so never a reused pid.
  if [[ -n "$pid" ]] && bench_alive "$tpid" && bench_alive "$pid"; then
    kill "-$sig" "$pid" 2>/dev/null
    for ((i = 0; i < grace * 20; i++)); do
      bench_alive "$tpid" || break
      sleep 0.05
    done
    if bench_alive "$tpid" && bench_alive "$pid"; then kill -KILL "$pid" 2>/dev/null; fi
  fi
  bench_stop "$tpid" 2
}
