#!/usr/bin/env bash
# A burst of upload tasks through the node's API, as the management side
# sends them (16 requests at a time) with a client at each port right after
# its reply, then one stop of them all; with the node's firewall rules off
# (INPUT accepts) and on (INPUT drops what no rule lets in: the established
# traffic, the API and the zone stand-in are let in), with the real
# iptables, in a network namespace of the benchmark's own: the host's
# firewall is never touched.
#
#   bench/burst.sh [--counts 100,1000] [--backend 0|1] [--build build]
#
# One JSON line per burst ("contender":"rules_off_N" / "rules_on_N"):
#   served_median_s, served_p90_s, served_max_s: from the API's reply to a
#     client's handshake answered at the task's port, with rules on only
#     through its rule: the port reachable, not only bound (-1 when a port
#     was never reachable within 60 s; unserved counts them);
#   peak_threads, peak_fds, peak_rules: the node at the burst's end (with rules
#     on, peak_rules counts the 3 rules of the dropping policy);
#   back_s: from the stop to threads, fds and rules back to what they were
#     before the burst (-1: not within 120 s);
#   rss_before_kb, rss_peak_kb, rss_after_kb, rss_settled_kb: the node's
#     resident memory before, at the burst's end, when back, and 6 s later.
# Then {"burst_served_max_ratio_N": ..}: the slowest port with rules (reachable
# once its rule is in) / without: what waiting for the rules costs a client. Runs as root (the node
# gets a private mount namespace); without network namespaces it prints
# {"skipped":..}. The script builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh

counts=100,1000 backend=0 build=build
usage() { echo "usage: $0 [--counts N[,N..]] [--backend 0|1] [--build DIR]" >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || usage
  case "$1" in
    --counts) counts="$2" ;;
    --backend) backend="$2" ;;
    --build) build="$2" ;;
    *) usage ;;
  esac
  shift 2
done
[[ "$counts" =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || bench_die "bad --counts '$counts'"
[[ "$backend" =~ ^[01]$ ]] || bench_die "bad --backend '$backend'"
bin="$build/bin/node_burst_bench"
[[ -x "$bin" && -x "$build/bin/palun_node" ]] || bench_die "build node_burst_bench and palun_node first"
if [[ "$(id -u)" -ne 0 ]]; then
  echo '{"skipped":"the node needs root for its private mount namespace"}'
  exit 0
fi
exec "$bin" --counts "$counts" --backend "$backend"
