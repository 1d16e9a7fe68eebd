#!/usr/bin/env python3
"""Turns the raw outputs of one benchmark contender into its JSON line.

  results.py dolv  --contender NAME --file-bytes N --client F --server F ...
  results.py iperf --contender NAME --target-bytes N --client F --server F [--udp] ...
  results.py wan-summary LINES_FILE --rate-bps R
  results.py loopback-summary LINES_FILE
  results.py segments --contender NAME --kind dolv|tcp --segments N --segment-bytes B --client F ...
  results.py segments-summary LINES_FILE

Every figure that cannot be known is null; nothing here fails on a missing
or broken input file, since a contender that crashed still gets its line.
"""
import argparse
import json
import os
import sys


def last_json(path):
    """Last line of path that parses as a JSON object, or None."""
    found = None
    try:
        with open(path, errors="replace") as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    try:
                        found = json.loads(line)
                    except ValueError:
                        pass
    except OSError:
        pass
    return found


def whole_json(path):
    try:
        with open(path, errors="replace") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def cpu_seconds(paths):
    """User + system seconds from /usr/bin/time -f '%U %S' files; None if any is missing."""
    total = 0.0
    for p in paths:
        try:
            with open(p) as f:
                lines = [l.split() for l in f if l.strip()]
            u, s = lines[-1][-2:]
            total += float(u) + float(s)
        except (OSError, IndexError, ValueError):
            return None
    return total


def wire_bytes(before_path, after_path, direction):
    """IP bytes the link carried in one direction between two linkem counter
    snapshots, dropped packets included (counted at the mean delivered size)."""
    before, after = last_json(before_path), last_json(after_path)
    if not before or not after:
        return None
    try:
        b, a = before[direction], after[direction]
    except KeyError:
        return None
    packets = a["packets"] - b["packets"]
    delivered = a["bytes"] - b["bytes"]
    if packets <= 0:
        return None
    dropped = sum(a[k] - b[k] for k in ("dropped_loss", "dropped_queue", "dropped_pool"))
    return delivered + dropped * delivered / packets


def tail(path, chars=200):
    """': ' and the end of a log file on one line, or '' when there is none."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - chars))
            text = " ".join(f.read().decode(errors="replace").split())
    except (OSError, TypeError):
        return ""
    return ": " + text if text else ""


def link_drops(before_path, after_path, direction):
    """Packets the link dropped one way between two linkem counter snapshots."""
    before, after = last_json(before_path), last_json(after_path)
    try:
        b, a = before[direction], after[direction]
        return {k: a["dropped_" + k] - b["dropped_" + k] for k in ("loss", "queue", "pool")}
    except (KeyError, TypeError):
        return None


def ratio(num, den, digits=4):
    if num is None or not den:
        return None
    return round(num / den, digits)


def completed_event(line):
    return bool(line) and line.get("event") in (1, "1", "completed") and not line.get("error")


def common_args(p):
    p.add_argument("--contender", required=True)
    p.add_argument("--rate-bps", type=float)
    p.add_argument("--rtt-ms", type=float)
    p.add_argument("--loss", type=float)
    p.add_argument("--wire-before")
    p.add_argument("--wire-after")
    p.add_argument("--direction", default="b_to_a")
    p.add_argument("--cpu", nargs="*", default=None)
    p.add_argument("--error")


def plain(x):
    """A whole float as an int, so that 100 prints as 100 and not 100.0."""
    return int(x) if isinstance(x, float) and x.is_integer() else x


def finish(a, extra, goodput, traffic_ratio, wire_moved, cpu_bytes, client_sends=True):
    """Prints the line: the figures every contender shares, then its own.
    With --cpu CLIENT SERVER, each end's share too, as sender and receiver."""
    out = {"contender": a.contender, "rate_bps": plain(a.rate_bps), "rtt_ms": plain(a.rtt_ms),
           "loss": plain(a.loss), "goodput_bps": round(goodput) if goodput is not None else None,
           "link_ratio": ratio(goodput, a.rate_bps), "traffic_ratio": traffic_ratio}
    if a.wire_before:
        if wire_moved is not False:
            out["wire_ratio"] = ratio(wire_bytes(a.wire_before, a.wire_after, a.direction), wire_moved)
        out["link_drops"] = link_drops(a.wire_before, a.wire_after, a.direction)
    if a.cpu is not None:
        cpu = cpu_seconds(a.cpu)
        out["cpu_s_per_gb"] = ratio(cpu, cpu_bytes / 1e9 if cpu_bytes else None, 3)
        out["cpu_s"] = round(cpu, 3) if cpu is not None else None
        if len(a.cpu) == 2:
            ends = a.cpu if client_sends else a.cpu[::-1]
            per_gb = cpu_bytes / 1e9 if cpu_bytes else None
            for role, path in zip(("sender", "receiver"), ends):
                out[f"cpu_{role}_s_per_gb"] = ratio(cpu_seconds([path]), per_gb, 3)
    out.update(extra)
    print(json.dumps(out, separators=(",", ":")))


def dolv(a):
    client, server = last_json(a.client), last_json(a.server)
    receiver = server if a.receiver == "server" else client
    out = {}
    if a.max_rate_bps is not None:
        out["max_rate_bps"] = a.max_rate_bps
    out["encrypt"] = a.encrypt
    error = a.error
    if completed_event(client):
        moved, seconds = a.file_bytes, client.get("seconds")
    else:
        # Measured over the time it had: what reached the receiver by then.
        moved = None
        if receiver:
            # "bytes" may be the size of the whole file; "payload" is what arrived.
            moved = receiver["payload"] if "payload" in receiver else receiver.get("bytes")
        if not moved and a.received_file:
            try:
                st = os.stat(a.received_file)
                # A preallocated file is as large as the whole transfer; the
                # blocks written tell the truth then.
                moved = min(st.st_size, st.st_blocks * 512)
            except OSError:
                moved = None
        seconds = a.elapsed
        if not error:
            if client and client.get("error"):
                error = f"event {client.get('event')} error {client.get('error')}"
            elif a.timed_out:
                error = f"deadline: stopped after {a.elapsed:.3f} s"
            else:
                error = "no result line from the client" + tail(a.client_err)
    goodput = moved * 8 / seconds if moved and seconds else (0.0 if moved == 0 else None)
    # The sender's own count when it printed one (a put killed at the deadline
    # did not), else what the link carried that way.
    sender = client if a.receiver == "server" else server
    traffic = (sender or {}).get("traffic")
    if not traffic and a.wire_before:
        traffic = wire_bytes(a.wire_before, a.wire_after, a.direction)
    out["bytes"] = moved
    out["seconds"] = round(seconds, 4) if seconds else seconds
    out["completed"] = completed_event(client)
    out["error"] = error
    finish(a, out, goodput, ratio(traffic, moved), moved, moved, a.receiver == "server")


def crossing(intervals, target):
    """Receiver time at which the cumulative bytes reached target, or None."""
    done = 0
    for iv in intervals:
        s = iv.get("sum", {})
        got, start, end = s.get("bytes", 0), s.get("start", 0.0), s.get("end", 0.0)
        if got > 0 and done + got >= target:
            return start + (end - start) * (target - done) / got
        done += got
    return None


def iperf(a):
    client, server = whole_json(a.client), whole_json(a.server)
    out = {}
    if a.cc:
        out["congestion"] = a.cc
    if a.window:
        out["tcp_window"] = int(a.window) if a.window.isdigit() else a.window
    error = a.error
    moved = seconds = goodput = traffic_ratio = None
    total = None  # bytes the receiver got over the whole run (CPU is spent on all of it)
    completed = False
    end = (server or {}).get("end", {})
    if a.udp:
        # No delivery guarantee: the figure is what reached the receiver.
        s = end.get("sum_received") or end.get("sum")
        if s and s.get("seconds"):
            moved, seconds = s.get("bytes"), s.get("seconds")
            total = moved
            goodput = moved * 8 / seconds
            packets, lost = s.get("packets") or 0, s.get("lost_packets") or 0
            if packets > lost:
                traffic_ratio = round(packets / (packets - lost), 4)
            out["lost_packets"] = lost
            out["packets"] = packets
            completed = not a.timed_out
    else:
        s = end.get("sum_received")
        t = crossing((server or {}).get("intervals", []), a.target_bytes)
        if s:
            total = s.get("bytes")
        if t:
            moved, seconds, completed = a.target_bytes, t, True
        elif s and s.get("seconds"):
            moved, seconds = s.get("bytes"), s.get("seconds")
        if moved is not None and seconds:
            goodput = moved * 8 / seconds
        sent = ((client or {}).get("end", {}) or {}).get("sum_sent") or {}
        if sent.get("bytes") and sent.get("retransmits") is not None:
            mss = ((client or {}).get("start", {}) or {}).get("tcp_mss_default") or 1448
            out["retransmits"] = sent["retransmits"]
            traffic_ratio = round(1 + sent["retransmits"] * mss / sent["bytes"], 4)
    if not error and not completed:
        if a.timed_out and total is not None:
            error = f"deadline: stopped after {a.elapsed:.3f} s"
        elif total is not None:
            error = f"the receiver counted {total} of {a.target_bytes} bytes"
        else:
            error = (server or {}).get("error") or (client or {}).get("error") or "no result from iperf3"
    out["bytes"] = moved
    out["seconds"] = round(seconds, 4) if seconds else seconds
    out["completed"] = completed
    out["error"] = error
    # No wire ratio for TCP: iperf3 goes on sending past --bytes (see wan.sh),
    # so the link's count has no matching byte count.
    finish(a, out, goodput, traffic_ratio, False, total)


def lines_by_contender(path):
    found = {}
    try:
        with open(path) as f:
            for line in f:
                try:
                    j = json.loads(line)
                except ValueError:
                    continue
                if isinstance(j, dict) and "contender" in j:
                    found[j["contender"]] = j
    except OSError:
        pass
    return found


def goodput_of(lines, name):
    return (lines.get(name) or {}).get("goodput_bps")


def wan_summary(a):
    lines = lines_by_contender(a.lines)
    out = {}
    for backend in ("vanq", "ws"):
        mine = goodput_of(lines, f"{backend}_enc0")
        out[f"{backend}_link"] = ratio(mine, a.rate_bps)
        out[f"{backend}_bbr"] = ratio(mine, goodput_of(lines, "tcp_bbr"))
        out[f"{backend}_cubic"] = ratio(mine, goodput_of(lines, "tcp_cubic"))
    print(json.dumps(out, separators=(",", ":")))


def loopback_summary(a):
    lines = lines_by_contender(a.lines)

    def cpu(name):
        return (lines.get(name) or {}).get("cpu_s_per_gb")

    out = {"vanq_put_udp": ratio(goodput_of(lines, "vanq_put"), goodput_of(lines, "udp"))}
    for backend in ("vanq", "ws"):
        for way in ("put", "get"):
            out[f"{backend}_{way}_tcp"] = ratio(goodput_of(lines, f"{backend}_{way}"), goodput_of(lines, "tcp"))
        for way in ("put", "get"):
            out[f"cpu_{backend}_{way}_tcp"] = ratio(cpu(f"{backend}_{way}"), cpu("tcp"))
    print(json.dumps(out, separators=(",", ":")))


def segments(a):
    """A series of short transfers: one line per segment {"wall": seconds,
    "client": dolv_xfer's line}, or tcpseg.py's one line."""
    out = {"segments": a.segments, "segment_bytes": a.segment_bytes}
    error = a.error
    done, secs, sent = 0, [], None
    if a.kind == "dolv":
        sent = 0
        try:
            with open(a.client, errors="replace") as f:
                rows = [json.loads(l) for l in f if l.strip().startswith("{")]
        except (OSError, ValueError):
            rows = []
        for row in rows:
            r = row.get("client") or {}
            if not completed_event(r):
                error = error or f"segment {done + 1}: event {r.get('event')} error {r.get('error')}"
                break
            done += 1
            secs.append(row["wall"])
            sent = sent + r["traffic"] if sent is not None and r.get("traffic") else None
    else:
        r = last_json(a.client) or {}
        done = r.get("completed", 0)
        secs = r.get("seconds", [])
        sent = r.get("bytes_sent")
        error = error or r.get("error")
        out["congestion"] = a.cc
    if not error and a.timed_out:
        error = "deadline"
    if not error and done < a.segments:
        error = f"{done} of {a.segments} segments"
    moved = done * a.segment_bytes
    total = sum(secs) if secs else None
    goodput = moved * 8 / total if total else None
    out["completed"] = done
    out["seconds"] = round(total, 4) if total else None
    out["seconds_per_segment"] = round(total / done, 4) if done else None
    out["error"] = error
    finish(a, out, goodput, ratio(sent, moved), moved, moved)


def segments_summary(a):
    lines = lines_by_contender(a.lines)
    out = {}
    for path in ("link", "loopback"):
        mine = lines.get(f"{path}_vanq")
        if mine is None:
            continue
        for cc in ("bbr", "cubic"):
            other = lines.get(f"{path}_tcp_{cc}") or {}
            whole = mine.get("completed") == mine.get("segments") and other.get("completed") == other.get("segments")
            out[f"{path}_vanq_{cc}"] = ratio(mine.get("seconds"), other.get("seconds")) if whole else None
    print(json.dumps(out, separators=(",", ":")))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("dolv")
    common_args(p)
    p.add_argument("--file-bytes", type=int, required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--receiver", choices=("server", "client"), default="server")
    p.add_argument("--received-file")
    p.add_argument("--client-err")
    p.add_argument("--elapsed", type=float)
    p.add_argument("--timed-out", type=int, default=0)
    p.add_argument("--max-rate-bps", type=int)
    p.add_argument("--encrypt", type=int)
    p.set_defaults(run=dolv)
    p = sub.add_parser("iperf")
    common_args(p)
    p.add_argument("--target-bytes", type=int, required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--udp", action="store_true")
    p.add_argument("--elapsed", type=float)
    p.add_argument("--timed-out", type=int, default=0)
    p.add_argument("--cc")
    p.add_argument("--window")
    p.set_defaults(run=iperf)
    p = sub.add_parser("wan-summary")
    p.add_argument("lines")
    p.add_argument("--rate-bps", type=float)
    p.set_defaults(run=wan_summary)
    p = sub.add_parser("loopback-summary")
    p.add_argument("lines")
    p.set_defaults(run=loopback_summary)
    p = sub.add_parser("segments")
    common_args(p)
    p.add_argument("--kind", choices=("dolv", "tcp"), required=True)
    p.add_argument("--segments", type=int, required=True)
    p.add_argument("--segment-bytes", type=int, required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--cc")
    p.add_argument("--timed-out", type=int, default=0)
    p.set_defaults(run=segments)
    p = sub.add_parser("segments-summary")
    p.add_argument("lines")
    p.set_defaults(run=segments_summary)
    a = parser.parse_args()
    a.run(a)


if __name__ == "__main__":
    sys.exit(main())
