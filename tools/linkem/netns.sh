#!/usr/bin/env bash
# Two network namespaces joined by an emulated link (linkem between two TUN
# devices). Source it for the functions, or run it as a command:
#
#   . tools/linkem/netns.sh
#   linkem-up NAME_A NAME_B --rate 100M --delay-ms 50 --loss 0.01 [linkem options]
#   ip netns exec "$LINKEM_NS_A" ping "$LINKEM_ADDR_B"
#   linkem-down NAME_A NAME_B        # prints linkem's counters as one JSON line
#
#   tools/linkem/netns.sh up NAME_A NAME_B --rate 1G --delay-ms 25
#   tools/linkem/netns.sh down NAME_A NAME_B
#
# Namespaces are named "lkm-NAME" (a name already starting with "lkm-" is kept).
# Side A has 10.201.0.1/30 and side B 10.201.0.2/30 on device "lkm0", MTU 1500;
# these addresses exist only inside the two namespaces. linkem itself runs in
# the calling namespace and creates each TUN device directly inside its
# namespace, so nothing is added to the caller's own interfaces; the devices
# vanish when linkem exits. linkem-down stops linkem, ends any process still
# running inside the two namespaces, and deletes them.
#
# Environment: LINKEM_BIN (the linkem program; default: build*/bin/linkem of
# this checkout, then PATH), LINKEM_STATE_DIR (default /run/linkem),
# LINKEM_SOCKBUF (socket buffer ceiling to set in the namespaces, default 64 MiB).
# linkem-up exports LINKEM_NS_A, LINKEM_NS_B, LINKEM_ADDR_A, LINKEM_ADDR_B,
# LINKEM_DEV and LINKEM_PID.

LINKEM_DEV=lkm0
LINKEM_ADDR_A=10.201.0.1
LINKEM_ADDR_B=10.201.0.2
_LINKEM_HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

_linkem_ns() {
  case "$1" in lkm-*) echo "$1" ;; *) echo "lkm-$1" ;; esac
}

# Sets the caller's ns_a and ns_b from NAME_A NAME_B, or prints usage $1.
_linkem_names() {
  if [[ $# -lt 3 ]]; then
    echo "usage: $1" >&2
    return 2
  fi
  ns_a="$(_linkem_ns "$2")"
  ns_b="$(_linkem_ns "$3")"
}

_linkem_bin() {
  if [[ -n "${LINKEM_BIN:-}" ]]; then echo "$LINKEM_BIN"; return; fi
  local root="$_LINKEM_HERE/../.." candidate
  for candidate in "$root"/build/bin/linkem "$root"/build-*/bin/linkem; do
    [[ -x "$candidate" ]] && { echo "$candidate"; return; }
  done
  command -v linkem
}

# True when pid $1 is alive and runs linkem (guards against a reused pid).
_linkem_is_ours() {
  [[ -n "$1" && -r "/proc/$1/cmdline" ]] && tr '\0' ' ' <"/proc/$1/cmdline" | grep -q 'linkem'
}

# Ends every process left inside namespace $1, one pid at a time.
_linkem_end_ns_pids() {
  local ns="$1" pid i
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
  for i in $(seq 20); do
    [[ -z "$(ip netns pids "$ns" 2>/dev/null)" ]] && return 0
    sleep 0.1
  done
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
}

# Raises the socket buffer ceilings inside namespace $1 where the kernel
# namespaces them; never touches the caller's namespace. Warns when $1 is $2
# (once per link, not once per side).
_linkem_sockbuf() {
  local ns="$1" size="${LINKEM_SOCKBUF:-67108864}" key
  for key in net.core.rmem_max net.core.wmem_max; do
    # sysctl exits 0 even when the write is refused, so read the value back.
    ip netns exec "$ns" sysctl -qw "$key=$size" &>/dev/null
    if [[ "$(ip netns exec "$ns" sysctl -n "$key" 2>/dev/null)" != "$size" && "$ns" == "$2" ]]; then
      echo "linkem-up: $key is not writable inside a network namespace on this kernel;" \
        "it stays at $(sysctl -n "$key") (the host is left unchanged)" >&2
    fi
  done
  # TCP's own ceilings are per namespace and writable.
  ip netns exec "$ns" sysctl -qw "net.ipv4.tcp_rmem=4096 131072 $size" &>/dev/null
  ip netns exec "$ns" sysctl -qw "net.ipv4.tcp_wmem=4096 65536 $size" &>/dev/null
  # No IPv6 chatter (router solicitations) through the link's counters.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 &>/dev/null
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.disable_ipv6=1 &>/dev/null
  return 0
}

linkem-up() {
  local ns_a ns_b bin state pid i
  _linkem_names "linkem-up NAME_A NAME_B [--rate R] [--delay-ms D] [--loss L] [linkem options]" "$@" || return 2
  shift 2
  bin="$(_linkem_bin)"
  if [[ -z "$bin" || ! -x "$bin" ]]; then
    echo "linkem-up: linkem program not found; build it or set LINKEM_BIN" >&2
    return 1
  fi
  state="${LINKEM_STATE_DIR:-/run/linkem}"
  mkdir -p "$state" || return 1
  if ! ip netns add "$ns_a"; then
    echo "linkem-up: cannot create network namespace $ns_a" >&2
    return 1
  fi
  if ! ip netns add "$ns_b"; then
    echo "linkem-up: cannot create network namespace $ns_b" >&2
    ip netns del "$ns_a"
    return 1
  fi
  "$bin" --a-dev "$LINKEM_DEV" --a-netns "$ns_a" --b-dev "$LINKEM_DEV" --b-netns "$ns_b" "$@" \
    </dev/null >"$state/$ns_a.out" 2>"$state/$ns_a.err" &
  pid=$!
  echo "$pid" >"$state/$ns_a.pid"
  # Bounded in time, not in tries: on a starved machine each try's programs
  # alone take a while.
  local end=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do
    if ip -n "$ns_a" link show "$LINKEM_DEV" &>/dev/null && ip -n "$ns_b" link show "$LINKEM_DEV" &>/dev/null; then
      break
    fi
    sleep 0.1
  done
  if ! kill -0 "$pid" 2>/dev/null || ! ip -n "$ns_b" link show "$LINKEM_DEV" &>/dev/null; then
    echo "linkem-up: linkem did not start:" >&2
    cat "$state/$ns_a.err" >&2
    linkem-down "$ns_a" "$ns_b" >/dev/null
    return 1
  fi
  local ns addr
  for ns in "$ns_a" "$ns_b"; do
    [[ "$ns" == "$ns_a" ]] && addr="$LINKEM_ADDR_A" || addr="$LINKEM_ADDR_B"
    _linkem_sockbuf "$ns" "$ns_a"
    if ! { ip -n "$ns" link set lo up &&
      ip -n "$ns" addr add "$addr/30" dev "$LINKEM_DEV" &&
      ip -n "$ns" link set "$LINKEM_DEV" mtu 1500 txqueuelen 10000 up; }; then
      echo "linkem-up: configuring $ns failed" >&2
      linkem-down "$ns_a" "$ns_b" >/dev/null
      return 1
    fi
  done
  export LINKEM_NS_A="$ns_a" LINKEM_NS_B="$ns_b" LINKEM_PID="$pid"
  export LINKEM_ADDR_A LINKEM_ADDR_B LINKEM_DEV
  echo "linkem-up: $ns_a ($LINKEM_ADDR_A) <-> $ns_b ($LINKEM_ADDR_B), linkem pid $pid" >&2
}

linkem-down() {
  local ns_a ns_b state pid i ns
  _linkem_names "linkem-down NAME_A NAME_B" "$@" || return 2
  state="${LINKEM_STATE_DIR:-/run/linkem}"
  pid="$(cat "$state/$ns_a.pid" 2>/dev/null)"
  if _linkem_is_ours "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    for i in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    _linkem_is_ours "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  [[ -s "$state/$ns_a.out" ]] && tail -n 1 "$state/$ns_a.out"
  for ns in "$ns_a" "$ns_b"; do
    if ip netns list | grep -qw "^$ns"; then
      _linkem_end_ns_pids "$ns"
      ip netns del "$ns" 2>/dev/null
    fi
  done
  rm -f "$state/$ns_a.pid" "$state/$ns_a.out" "$state/$ns_a.err"
  return 0
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  case "${1:-}" in
    up) shift; linkem-up "$@" ;;
    down) shift; linkem-down "$@" ;;
    *) echo "usage: $0 up NAME_A NAME_B [linkem options] | down NAME_A NAME_B" >&2; exit 2 ;;
  esac
fi
