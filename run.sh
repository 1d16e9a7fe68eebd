#!/usr/bin/env bash
# Shows the node doing its job on one machine: builds what is needed, starts the
# zone server stand-in on 127.0.0.1, starts the node on a sample configuration
# that points at it, then acts as the management side and a remote client would:
# an upload task, a file sent with dolv_xfer, a download task, the file fetched
# back and compared, and a summary of what the zone and the client saw.
#
#   ./run.sh          runs the demonstration, stops what it started, exits 0 on success
#   ./run.sh --keep   leaves the node and the stand-in running and says how to reach them
#
# The node only ever reads and writes /opt/tovek/palun3/node. It runs in a private
# mount namespace where a temp folder is mounted on that path, so a configuration
# of this machine's own is never read nor overwritten.
set -euo pipefail
cd "$(dirname "$0")"

KEEP=0
case "${1:-}" in
  "") ;;
  --keep) KEEP=1 ;;
  *) echo "usage: $0 [--keep]" >&2; exit 2 ;;
esac

NODE_DIR=/opt/tovek/palun3/node
BIN=build/bin
API=/node/api/v1
STUB_PID= NODE_PID= WORK=

say() { printf '%s\n' "$*"; }
fail() { say "run.sh: $*" >&2; [ -n "$WORK" ] && [ -f "$WORK/node.log" ] && tail -n 20 "$WORK/node.log" >&2; exit 1; }

cleanup() {
  if [ "$KEEP" -eq 1 ] && [ "${DONE:-0}" -eq 1 ]; then return; fi
  if [ -n "$NODE_PID" ]; then kill "$NODE_PID" 2>/dev/null || true; wait "$NODE_PID" 2>/dev/null || true; fi
  if [ -n "$STUB_PID" ]; then kill "$STUB_PID" 2>/dev/null || true; wait "$STUB_PID" 2>/dev/null || true; fi
  if [ -n "$WORK" ]; then rm -rf "$WORK"; fi
  return 0
}
trap cleanup EXIT

# --- build -------------------------------------------------------------------
if [ ! -x "$BIN/palun_node" ] || [ ! -x "$BIN/dolv_xfer" ] ||
   [ -n "$(find src tools CMakeLists.txt -newer "$BIN/palun_node" -print -quit)" ]; then
  ./scripts/install-deps
  say "building palun_node and dolv_xfer (CMAKE_BUILD_PARALLEL_LEVEL sets the jobs) ..."
  mkdir -p build
  { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build build --target palun_node dolv_xfer; } >build/run-build.log 2>&1 ||
    { tail -n 30 build/run-build.log >&2; echo "run.sh: build failed (build/run-build.log)" >&2; exit 1; }
fi

# --- a private mount namespace for the node ------------------------------------
UNSHARE=(unshare -m --propagation private)
if [ "$(id -u)" -ne 0 ]; then UNSHARE=(unshare -r -m --propagation private); fi
if ! "${UNSHARE[@]}" true 2>/dev/null; then
  fail "cannot create a private mount namespace ('${UNSHARE[*]}' failed).
Run as root (sudo ./run.sh), or allow unprivileged user namespaces
(sysctl kernel.unprivileged_userns_clone=1). run.sh does not run the node
without one: it would use this machine's $NODE_DIR."
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/palun-run.XXXXXX")
mkdir -p "$WORK/node" "$WORK/client" "$WORK/back"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits up to $1 seconds for "${@:2}" to succeed; the limit leaves a loaded
# machine, where every program start takes seconds, room.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -lt "$end" ] || return 1; sleep 0.1; done
}
# Field $1 (a string or a number) of the one-line JSON object $2. Shell only:
# a task waits for its client from its reply on, so nothing is started between.
field() {
  local re="\"$1\"[[:space:]]*:[[:space:]]*(\"([^\"]*)\"|([0-9]+))"
  [[ $2 =~ $re ]] || fail "no $1 in the reply: $2"
  printf '%s' "${BASH_REMATCH[2]}${BASH_REMATCH[3]}"
}

# --- zone server stand-in --------------------------------------------------------
python3 tools/zone_stub/zone_stub.py --bind 127.0.0.1 --port 0 --port-file "$WORK/zone.port" \
  --node-id 5f0c1a2b3c4d5e6f70819203 >/dev/null 2>"$WORK/zone.log" &
STUB_PID=$!
wait_for 60 test -s "$WORK/zone.port" || fail "the zone stand-in did not start (see $WORK/zone.log)"
ZONE="http://127.0.0.1:$(cat "$WORK/zone.port")"

# --- the node on the sample configuration -----------------------------------------
API_PORT=$(free_port)
# A task server ends after three waits in a row without a peer; the default
# 2 s waits are for the management side's clients, which connect at once. Here
# each client is a program started after the reply, and the next one after the
# last ended: on a loaded machine a start alone takes seconds.
sed -e "s|^zone_url = .*|zone_url = $ZONE|" -e "s|^auto_iptables = .*|auto_iptables = false|" \
    -e "s|^addr = .*|addr = 127.0.0.1:$API_PORT|" -e "s|^; accept_wait_ms = .*|accept_wait_ms = 20000|" \
    etc/profile.ini >"$WORK/node/profile.ini"
cp etc/config.ini "$WORK/node/config.ini"
chmod 600 "$WORK/node/config.ini"
NODE_URL="http://127.0.0.1:$API_PORT$API"

# Inside the namespace: the temp folder goes on the node's folder; where that
# folder does not exist, a tmpfs on /opt (seen by the node only) makes room for it.
"${UNSHARE[@]}" sh -c '
  if [ ! -d "$1" ]; then mount -t tmpfs tmpfs /opt && mkdir -p "$1" || exit 1; fi
  mount --bind "$0" "$1" && cd "$0" && exec "$2"' \
  "$WORK/node" "$NODE_DIR" "$PWD/$BIN/palun_node" </dev/null >"$WORK/node.log" 2>&1 &
NODE_PID=$!

# The node answers on its API only once it is logged in at the zone.
online() {
  kill -0 "$NODE_PID" 2>/dev/null || fail "the node stopped (log: $WORK/node.log)"
  curl -s -o /dev/null -X DELETE "$NODE_URL/packages/probe"
}
wait_for 120 online || fail "the node did not come online"

# --- the management side and a remote client ---------------------------------------
PKG=5f0c1a2b3c4d5e6f708192bb
FID=5f0c1a2b3c4d5e6f708192aa
SEG=2097152                        # bytes per segment (the last holds the rest)
SIZE=3500000
head -c "$SIZE" /dev/urandom >"$WORK/client/original"
head -c "$SEG" "$WORK/client/original" >"$WORK/client/$FID-1"
tail -c "+$((SEG + 1))" "$WORK/client/original" >"$WORK/client/$FID-2"
FILE="{\"Id\":\"$FID\",\"PackageId\":\"$PKG\",\"name\":\"original\",\"size\":$SIZE,\"StorageMode\":0,\"NumSegs\":2,\"SegAvgSize\":$SEG,\"SegStartNo\":1"
SEGS="[\"$FID-1\",\"$FID-2\"]"

post() { curl -s -w '\n%{http_code}' -X "$1" -H 'Content-Type: application/json' --data-binary "$3" "$NODE_URL$2"; }
# The reply's body, once its status (the last line) is 200.
reply_ok() { [ "${1##*$'\n'}" = 200 ] || fail "API refused: $1"; printf '%s\n' "${1%$'\n'*}"; }

UP=$(reply_ok "$(post POST /upload "{\"task_id\":\"demo-upload\",\"file\":$FILE},\"segments\":$SEGS,\"Size\":$SIZE}")")
UP_PORT=$(field port "$UP")
URL=$(field storage_url "$UP")
for i in 1 2; do
  "$BIN/dolv_xfer" put --host 127.0.0.1 --port "$UP_PORT" --file "$WORK/client/$FID-$i" >"$WORK/put-$i.json" 2>/dev/null ||
    fail "dolv_xfer put of segment $i failed: $(cat "$WORK/put-$i.json")"
done

DOWN=$(reply_ok "$(post POST /download "{\"task_id\":\"demo-download\",\"file\":$FILE,\"Storage\":\"$URL\"},\"segments\":$SEGS}")")
DOWN_PORT=$(field port "$DOWN")
for i in 1 2; do
  "$BIN/dolv_xfer" get --host 127.0.0.1 --port "$DOWN_PORT" --name "$FID-$i" --dir "$WORK/back" >"$WORK/get-$i.json" 2>/dev/null ||
    fail "dolv_xfer get of segment $i failed: $(cat "$WORK/get-$i.json")"
done
cat "$WORK/back/$FID-1" "$WORK/back/$FID-2" >"$WORK/back/original"
cmp -s "$WORK/client/original" "$WORK/back/original" || fail "the file fetched back differs from the one sent"

# Each task posts its final state when its last segment ends.
tasks_reported() {
  curl -s "$ZONE/_stub/requests" | python3 -c '
import json, sys
done = set()
for r in json.load(sys.stdin)["requests"]:
    if r["path"].endswith("/nodes/tasks/state"):
        for s in json.loads(r["body"]):
            if not s.get("segment_id") and s.get("state") == 2: done.add(s.get("task_id"))
sys.exit(0 if {"demo-upload", "demo-download"} <= done else 1)'
}
wait_for 60 tasks_reported || true

# --- summary ------------------------------------------------------------------------
curl -s "$ZONE/_stub/requests" >"$WORK/zone.json"
python3 - "$WORK" "$UP" "$DOWN" <<'EOF'
import json, sys
work, up, down = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
reqs = json.load(open(f"{work}/zone.json"))["requests"]
count = lambda p: sum(r["path"].endswith(p) for r in reqs)
login = next(json.loads(r["body"]) for r in reqs if r["path"].endswith("/nodes/login"))
print("node at the zone stand-in")
print(f"  registered {count('/nodes/register')}x, logged in {count('/nodes/login')}x as {login['id']} "
      f"(version {login['version']}, dolv {login['dolv_version']}), keepalives {count('/nodes/keepalive')}")
print("task replies")
for name, r in (("upload", up), ("download", down)):
    print(f"  {name:8} task {r['task_id']}: port {r['port']}" + (f", {r['storage_url']}" if r.get("storage_url") else ""))
print("segment reports at the zone (final state of each segment: 2 finished, 3 failed)")
last, reports = {}, {}
for r in reqs:
    if r["path"].endswith("/nodes/tasks/state"):
        for s in json.loads(r["body"]):
            if s.get("segment_id"):
                key = (s["task_id"], s["segment_id"])
                last[key], reports[key] = s, reports.get(key, 0) + 1
for key, s in last.items():
    print(f"  {key[0]:14} {key[1]}  state {s['state']}  {s.get('accu_bytes', 0):>8} bytes  ({reports[key]} report{'s' if reports[key] > 1 else ''})")
print("transfers by dolv_xfer")
for kind in ("put", "get"):
    for i in (1, 2):
        x = json.loads(open(f"{work}/{kind}-{i}.json").read().strip().splitlines()[-1])
        print(f"  {kind} segment {i}: {x['event']}, {x['bytes']} bytes in {x['seconds']:.2f} s, "
              f"{x['goodput_bps'] / 1e6:.1f} Mbit/s, traffic {x['traffic']} bytes (data, resends included)")
EOF
say "file of $SIZE bytes sent and fetched back: byte-identical"

DONE=1
if [ "$KEEP" -eq 1 ]; then
  say ""
  say "still running (--keep):"
  say "  zone stand-in  $ZONE   (pid $STUB_PID; recorded requests: curl $ZONE/_stub/requests)"
  say "  node API       $NODE_URL   (pid $NODE_PID; log: $WORK/node.log)"
  say "  node folder    $WORK/node   (mounted on $NODE_DIR for the node only)"
  say "  stop with: kill $NODE_PID $STUB_PID; rm -rf $WORK"
fi
