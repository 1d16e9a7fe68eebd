#!/usr/bin/env python3
"""TCP side of bench/segments.sh: segments moved one after another, each over
a connection of its own, as a file service moves them.

  tcpseg.py serve --addr A --port P --count N
  tcpseg.py send --host H --port P --count N --bytes B --cc cubic|bbr [--deadline S]

The server reads each connection to its end and answers with the byte count
(8 bytes, big-endian), so that a segment ends where its sender learns that
every byte arrived. The sender prints one JSON line: per-segment seconds
(connect to that answer), the bytes the kernel sent (retransmissions
included, from TCP_INFO) and the segments completed.
"""
import argparse
import json
import os
import socket
import struct
import sys
import time

TCP_INFO_LEN = 232
BYTES_SENT_AT = 200  # tcpi_bytes_sent, then tcpi_bytes_retrans (u64 each)


def serve(a):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((a.addr, a.port))
    ls.listen(4)
    buf = bytearray(1 << 20)
    for _ in range(a.count):
        c, _ = ls.accept()
        got = 0
        with c:
            while True:
                n = c.recv_into(buf)
                if n <= 0:
                    break
                got += n
            c.sendall(struct.pack(">Q", got))
    ls.close()


def sent_bytes(s):
    """(bytes sent, bytes retransmitted) of a socket, or None on an older kernel."""
    raw = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, TCP_INFO_LEN)
    if len(raw) < BYTES_SENT_AT + 16:
        return None
    return struct.unpack_from("=QQ", raw, BYTES_SENT_AT)


def send(a):
    data = os.urandom(a.bytes)
    out = {"seconds": [], "bytes_sent": 0, "bytes_retrans": 0, "completed": 0, "error": None}
    end = time.monotonic() + a.deadline
    for _ in range(a.count):
        left = end - time.monotonic()
        if left <= 0:
            out["error"] = "deadline"
            break
        t0 = time.monotonic()
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, a.cc.encode())
                s.settimeout(left)
                s.connect((a.host, a.port))
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                reply = b""
                while len(reply) < 8:
                    chunk = s.recv(8 - len(reply))
                    if not chunk:
                        break
                    reply += chunk
                t1 = time.monotonic()
                counts = sent_bytes(s)
        except OSError as e:
            out["error"] = str(e)
            break
        if len(reply) != 8 or struct.unpack(">Q", reply)[0] != a.bytes:
            out["error"] = "the receiver did not count every byte"
            break
        out["seconds"].append(round(t1 - t0, 6))
        out["completed"] += 1
        if counts is None:
            out["bytes_sent"] = out["bytes_retrans"] = None
        elif out["bytes_sent"] is not None:
            out["bytes_sent"] += counts[0]
            out["bytes_retrans"] += counts[1]
    print(json.dumps(out, separators=(",", ":")))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--addr", required=True)
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--count", type=int, required=True)
    s.set_defaults(run=serve)
    s = sub.add_parser("send")
    s.add_argument("--host", required=True)
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--count", type=int, required=True)
    s.add_argument("--bytes", type=int, required=True)
    s.add_argument("--cc", required=True)
    s.add_argument("--deadline", type=float, default=600)
    s.set_defaults(run=send)
    a = p.parse_args()
    a.run(a)


if __name__ == "__main__":
    sys.exit(main())
