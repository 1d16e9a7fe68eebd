#!/usr/bin/env python3
"""Zone server stand-in for tests and local runs of the node.

Serves the node's five zone requests on 127.0.0.1 (plain HTTP) and records
every request it gets.

Start:
    zone_stub.py [--bind ADDR] [--port N] [--port-file PATH] [--record PATH]
                 [--node-id ID] [--password PW] [--zone-id Z] [--token-prefix P]
                 [--verbose]
It prints the port it listens on (one line, the number alone) on standard
output once it accepts connections; --port-file also writes it to PATH
(atomically). --record appends every zone request to PATH as one JSON line.
--port 0 (the default) takes a free port. It runs until SIGTERM or SIGINT.

Zone API, under "/zone/api/v1", all POST:
    /nodes/register    body a JSON object with a text "type"; answers
                       {"node_id": ID, "password": PW} and accepts that account.
    /nodes/login       body a JSON object; "id" and "password" must be an
                       account it knows (the --node-id/--password one or a
                       registered one), else 403 {"errno":106,...}; answers
                       {"Token": P + n, "zone_id": Z}, a new token per login.
    /nodes/keepalive   "Authorization: Bearer <token>" of a login, else 403
                       errno 106; body a JSON object; answers {}.
    /nodes/tasks/state bearer as above; body a JSON array; answers {}.
    /nodes/logout      bearer as above; the token stops being valid; answers {}.
A body that is not JSON of the right kind gets 400 {"errno":107,...}; an
unknown path 404 {"errno":108,...}. Defaults: ID "5f0c1a2b3c4d5e6f70819203",
PW "stub-password", Z "zone-1", P "stub-token-".

Control interface, under "/_stub" (never recorded):
    GET  /_stub/requests  {"requests": [{"method", "path", "headers": [[name,
                          value], ...], "body": text}, ...]} in arrival order.
    POST /_stub/reset     forgets requests and rules (accounts and tokens stay).
    POST /_stub/config    {"node_id", "password", "zone_id", "token_prefix"}:
                          any of them replaces the start value.
    POST /_stub/rules     adds a rule: the next "count" requests (default: all)
                          whose path ends with "path" (default "": any) get
                          this answer instead of the normal one:
                            "status" (default 500 or the errno's status),
                            "body" (raw text) or "errno" (an error record;
                            "errmsg" optional; 106 answers 403 "not allowed"),
                            "content_type" (default application/json),
                            "delay_ms" (wait before answering; with no status,
                            body or errno the normal answer follows the wait).
                          Rules are tried in the order they were added.
"""

import argparse
import json
import os
import socketserver
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

API = "/zone/api/v1"
MAX_BODY = 64 << 20

ERRORS = {
    106: (403, "not allowed"),
    107: (400, "invalid param"),
    108: (404, "resouece not found"),
    150: (500, "zone access failed"),
}


def error_body(errno, errmsg=None):
    status, text = ERRORS.get(errno, (500, "error"))
    return status, json.dumps({"errno": errno, "errmsg": errmsg if errmsg is not None else text})


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.node_id = args.node_id
        self.password = args.password
        self.zone_id = args.zone_id
        self.token_prefix = args.token_prefix
        self.accounts = {}
        self.tokens = set()
        self.logins = 0
        self.requests = []
        self.rules = []
        self.record = args.record

    def account_ok(self, node_id, password):
        if node_id == self.node_id and password == self.password:
            return True
        return self.accounts.get(node_id) == password

    def take_rule(self, path):
        """The first rule that matches path, its count spent by one."""
        for rule in self.rules:
            if path.endswith(rule.get("path", "")):
                count = rule.get("count", -1)
                if count > 0:
                    rule["count"] = count - 1
                    if rule["count"] == 0:
                        self.rules.remove(rule)
                return dict(rule)
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zone-stub"
    state = None
    verbose = False

    def log_message(self, fmt, *args):
        if self.verbose:
            sys.stderr.write("zone_stub: " + (fmt % args) + "\n")

    def answer(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        # http.server folds a leading "//" into "/"; keep the target as sent.
        parts = self.requestline.split(" ")
        if len(parts) >= 2:
            self.path = parts[1]
        try:
            body = self.read_body()
        except ValueError:
            self.answer(413, '{"errno":107,"errmsg":"invalid param"}')
            return
        if self.path.startswith("/_stub/"):
            self.control(method, body)
        else:
            self.zone(method, body)

    # The control interface.
    def control(self, method, body):
        st = self.state
        try:
            arg = json.loads(body) if body else {}
        except ValueError:
            self.answer(400, '{"error":"body is not JSON"}')
            return
        with st.lock:
            if method == "GET" and self.path == "/_stub/requests":
                self.answer(200, json.dumps({"requests": st.requests}))
            elif method == "POST" and self.path == "/_stub/reset":
                st.requests.clear()
                st.rules.clear()
                self.answer(200, "{}")
            elif method == "POST" and self.path == "/_stub/config":
                for key in ("node_id", "password", "zone_id", "token_prefix"):
                    if key in arg:
                        setattr(st, key, str(arg[key]))
                self.answer(200, "{}")
            elif method == "POST" and self.path == "/_stub/rules" and isinstance(arg, dict):
                st.rules.append(arg)
                self.answer(200, "{}")
            else:
                self.answer(404, '{"error":"no such control"}')

    # The zone API.
    def zone(self, method, body):
        st = self.state
        text = body.decode("utf-8", "replace")
        entry = {"method": method, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()], "body": text}
        with st.lock:
            st.requests.append(entry)
            if st.record:
                with open(st.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
            rule = st.take_rule(self.path)
        if rule is not None:
            if rule.get("delay_ms"):
                time.sleep(rule["delay_ms"] / 1000.0)
            if "errno" in rule:
                status, payload = error_body(int(rule["errno"]), rule.get("errmsg"))
                self.answer(int(rule.get("status", status)), payload)
                return
            if "status" in rule or "body" in rule:
                self.answer(int(rule.get("status", 500)), rule.get("body", ""),
                            rule.get("content_type", "application/json"))
                return
        status, payload = self.normal(method, text)
        self.answer(status, payload)

    def normal(self, method, text):
        st = self.state
        if method != "POST" or not self.path.startswith(API):
            return error_body(108)
        path = self.path[len(API):]
        try:
            arg = json.loads(text) if text else None
        except ValueError:
            return error_body(107)
        with st.lock:
            if path == "/nodes/register":
                if not isinstance(arg, dict) or not isinstance(arg.get("type"), str):
                    return error_body(107)
                st.accounts[st.node_id] = st.password
                return 200, json.dumps({"node_id": st.node_id, "password": st.password})
            if path == "/nodes/login":
                if not isinstance(arg, dict):
                    return error_body(107)
                if not st.account_ok(arg.get("id"), arg.get("password")):
                    return error_body(106)
                st.logins += 1
                token = "%s%d" % (st.token_prefix, st.logins)
                st.tokens.add(token)
                return 200, json.dumps({"Token": token, "zone_id": st.zone_id})
            if path not in ("/nodes/keepalive", "/nodes/tasks/state", "/nodes/logout"):
                return error_body(108)
            auth = self.headers.get("Authorization", "")
            token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
            if token not in st.tokens:
                return error_body(106)
            if path == "/nodes/keepalive" and not isinstance(arg, dict):
                return error_body(107)
            if path == "/nodes/tasks/state" and not isinstance(arg, list):
                return error_body(107)
            if path == "/nodes/logout":
                st.tokens.discard(token)
            return 200, "{}"


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # HTTPServer.server_bind looks the host name up, which can stall for
        # seconds without DNS; nothing here needs it.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def main():
    p = argparse.ArgumentParser(description="zone server stand-in")
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--record")
    p.add_argument("--node-id", default="5f0c1a2b3c4d5e6f70819203")
    p.add_argument("--password", default="stub-password")
    p.add_argument("--zone-id", default="zone-1")
    p.add_argument("--token-prefix", default="stub-token-")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()

    Handler.state = State(args)
    Handler.verbose = args.verbose
    server = Server((args.bind, args.port), Handler)
    port = server.server_address[1]

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, args.port_file)
    print(port, flush=True)
    # A short poll: SIGTERM's shutdown waits for the loop to look, and tests
    # stop a stand-in after each case.
    server.serve_forever(poll_interval=0.05)
    server.server_close()


if __name__ == "__main__":
    main()
