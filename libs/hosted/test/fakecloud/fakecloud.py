#!/usr/bin/env python3
"""The fake cloud: HTTPS (and plain http) servers that play the cloud
services for the server's tests. Python 3 standard library only.

  fakecloud.py [--addr ADDR] --serve SERVER [--serve SERVER ...]

Each SERVER is "http", "https:CERTCHAIN:KEY" (the chain file holds the leaf
and its intermediates) or "https:CERTCHAIN:KEY:CLIENTCA" (a client
certificate issued under CLIENTCA is required); each gets a free port on
ADDR (default 127.0.0.1).
Once every socket is bound, one JSON line goes to stdout:

  {"pid": PID, "control": PORT, "servers": [{"scheme": "https", "port": P}, ...]}

The control socket (TCP on ADDR) takes one JSON object per line and answers
one JSON object per line ({"ok": true, ...} or {"ok": false, "error": TEXT}):

  {"op": "script", "method": M, "path": P, "server": N, "answers": [ANSWER...]}
      queues answers for requests of that method ("*" any) and path (without
      the query; "*" any) on server N (absent: any). ANSWER fields, all
      optional: status (200), headers {name: value}, content_type, body_bed
      (a value in the JSON form below, sent BED-encoded), body_b64, body_text,
      delay_ms (before answering), drop (read the request, never answer,
      keep the connection open), cut (read the request, close the
      connection), times (how many requests it answers; -1 every one).
  {"op": "log"}        every request so far: {"server", "scheme", "method",
                       "path", "query", "headers": [[name, value]...],
                       "body_b64", "body" (the decoded BED body in the JSON
                       form, when it is BED), "bed_error", "client_cert"
                       (the common name of the TLS client's certificate)}
  {"op": "clear"}      forgets the log, every scripted answer and the
                       services' tables
  {"op": "tls_failures"}  the count of TLS handshakes that failed per server
  any op of a service's CONTROL entry (below)

JSON form of BED values: numbers, booleans, strings, lists and objects stand
for themselves; {"$bytes": BASE64}, {"$time": UNITS} and {"$int": TEXT} (an
integer given as text) for the others.

Services (services.py): a request without a scripted answer goes through
ROUTES, a list of (method, compiled path pattern, handler) tried in order; a
handler gets the Request and the match and returns an Answer dict as above
(or None to try the next route). No route: 404. A new service adds its
routes with add_route(), its control operations to CONTROL and the function
that empties its tables to STATE.resets.
"""

import argparse
import base64
import http.server
import json
import os
import re
import socket
import socketserver
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed  # noqa: E402
import services  # noqa: E402

# ---------------------------------------------------------------------------
# BED values in JSON form


def to_json(v):
    if isinstance(v, bool):
        return v
    if isinstance(v, int):
        return v if -(2 ** 53) <= v <= 2 ** 53 else {"$int": str(v)}
    if isinstance(v, str):
        return v
    if isinstance(v, bytes):
        return {"$bytes": base64.b64encode(v).decode()}
    if isinstance(v, bed.Time):
        return {"$time": v.units}
    if isinstance(v, dict):
        return {k: to_json(x) for k, x in v.items()}
    if isinstance(v, list):
        return [to_json(x) for x in v]
    if isinstance(v, bed.Unknown):
        return {"$unknown": True}
    raise ValueError("no JSON form for %r" % (v,))


def from_json(v):
    if isinstance(v, dict):
        if "$bytes" in v:
            return base64.b64decode(v["$bytes"])
        if "$time" in v:
            return bed.Time(int(v["$time"]))
        if "$int" in v:
            return int(v["$int"])
        return {k: from_json(x) for k, x in v.items()}
    if isinstance(v, list):
        return [from_json(x) for x in v]
    return v


# ---------------------------------------------------------------------------
# State shared by the servers and the control socket


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.log = []
        self.scripts = []  # [method, path, server, [answers]]
        self.tls_failures = {}
        self.stopping = threading.Event()
        self.resets = []  # a service's function that empties its tables

    def record(self, entry):
        with self.lock:
            self.log.append(entry)

    def take_answer(self, method, path, server):
        with self.lock:
            for s in self.scripts:
                m, p, srv, answers = s
                if m not in ("*", method) or p not in ("*", path):
                    continue
                if srv is not None and srv != server:
                    continue
                if not answers:
                    continue
                a = answers[0]
                times = a.get("times", 1)
                if times > 0:
                    times -= 1
                    if times == 0:
                        answers.pop(0)
                    else:
                        a["times"] = times
                return a
        return None


STATE = State()

# (method or "*", compiled pattern, handler(request, match) -> answer or None)
ROUTES = []
# op name -> handler(message) -> reply dict
CONTROL = {}


def add_route(method, pattern, handler):
    ROUTES.append((method, re.compile(pattern), handler))


class Request:
    """What a route handler sees of one request."""

    def __init__(self, server, scheme, method, path, query, headers, body):
        self.server = server
        self.scheme = scheme
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers  # [[name, value], ...]
        self.body = body
        self.bed = None
        self.bed_error = None
        self.client_cert = None  # the common name of a TLS client certificate
        ctype = (self.header("Content-Type") or "").split(";")[0].strip().lower()
        if body and ctype in (bed.CONTENT_TYPE, "application/octet-stream", ""):
            try:
                self.bed = bed.decode(body, whole=True)
            except Exception as e:  # noqa: BLE001 - any refusal is logged
                self.bed_error = str(e)

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def entry(self):
        e = {
            "server": self.server,
            "scheme": self.scheme,
            "method": self.method,
            "path": self.path,
            "query": self.query,
            "headers": self.headers,
            "body_b64": base64.b64encode(self.body).decode(),
        }
        if self.client_cert is not None:
            e["client_cert"] = self.client_cert
        if self.bed is not None:
            e["body"] = to_json(self.bed)
        if self.bed_error is not None:
            e["bed_error"] = self.bed_error
        return e


def route(request):
    for method, pattern, handler in ROUTES:
        if method not in ("*", request.method):
            continue
        m = pattern.fullmatch(request.path)
        if m:
            answer = handler(request, m)
            if answer is not None:
                return answer
    return {"status": 404}


# ---------------------------------------------------------------------------
# HTTP side


def client_subject(conn):
    """The common name of the TLS client's certificate, or None."""
    getpeercert = getattr(conn, "getpeercert", None)
    cert = getpeercert() if getpeercert else None
    for rdn in (cert or {}).get("subject", ()):
        for name, value in rdn:
            if name == "commonName":
                return value
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeCloud/1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def read_body(self):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def serve(self):
        path, _, query = self.path.partition("?")
        body = self.read_body()
        req = Request(self.server.index, self.server.scheme, self.command, path, query,
                      [[n, v] for n, v in self.headers.items()], body)
        req.client_cert = client_subject(self.connection)
        STATE.record(req.entry())
        answer = STATE.take_answer(self.command, path, self.server.index)
        if answer is None:
            answer = route(req)
        delay = answer.get("delay_ms", 0)
        if delay and STATE.stopping.wait(delay / 1000.0):
            return self.cut()
        if answer.get("cut"):
            return self.cut()
        if answer.get("drop"):
            # Hold the connection until the client gives up or we stop.
            self.connection.settimeout(0.2)
            while not STATE.stopping.is_set():
                try:
                    if not self.connection.recv(1):
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
            return self.cut()
        self.answer(answer)

    def cut(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def answer(self, a):
        if "body_bed" in a:
            payload = bed.encode(from_json(a["body_bed"]))
            ctype = a.get("content_type", bed.CONTENT_TYPE)
        elif "body_b64" in a:
            payload = base64.b64decode(a["body_b64"])
            ctype = a.get("content_type", "application/octet-stream")
        else:
            payload = a.get("body_text", "").encode()
            ctype = a.get("content_type", "text/plain" if payload else None)
        status = a.get("status", 200)
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for n, v in a.get("headers", {}).items():
            self.send_header(n, v)
        no_body = status in (204, 304) or self.command == "HEAD"
        if not no_body:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if not no_body:
            self.wfile.write(payload)
        self.wfile.flush()

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, index, scheme, context):
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        self.address_family = family
        super().__init__((addr, 0), Handler)
        self.index = index
        self.scheme = scheme
        self.context = context

    def finish_request(self, request, client_address):
        # The handshake runs in the request's own thread, so one client that
        # never speaks TLS holds up nobody else.
        if self.context is not None:
            try:
                request.settimeout(10)
                request = self.context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                with STATE.lock:
                    STATE.tls_failures[self.index] = STATE.tls_failures.get(self.index, 0) + 1
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that went away


# ---------------------------------------------------------------------------
# Control socket


def control_op(msg):
    op = msg.get("op")
    if op == "script":
        with STATE.lock:
            STATE.scripts.append([msg.get("method", "*"), msg.get("path", "*"),
                                  msg.get("server"), list(msg.get("answers", []))])
        return {"ok": True}
    if op == "log":
        with STATE.lock:
            return {"ok": True, "log": list(STATE.log)}
    if op == "clear":
        with STATE.lock:
            STATE.log = []
            STATE.scripts = []
        for reset in STATE.resets:
            reset()
        return {"ok": True}
    if op == "tls_failures":
        with STATE.lock:
            return {"ok": True, "failures": {str(k): v for k, v in STATE.tls_failures.items()}}
    if op in CONTROL:
        return CONTROL[op](msg)
    return {"ok": False, "error": "unknown op %r" % (op,)}


class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            try:
                reply = control_op(json.loads(line))
            except Exception as e:  # noqa: BLE001 - reported to the test
                reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
            self.wfile.write((json.dumps(reply) + "\n").encode())
            self.wfile.flush()


class ControlServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


# ---------------------------------------------------------------------------


def make_context(chain, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(chain, key)
    return ctx


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--serve", action="append", default=[])
    args = ap.parse_args(argv)
    services.register_all(add_route, CONTROL, STATE)
    # Services in files of their own: every svc_*.py here, with a register()
    # like services.py's.
    here = os.path.dirname(os.path.abspath(__file__))
    for name in sorted(f[:-3] for f in os.listdir(here) if f.startswith("svc_") and f.endswith(".py")):
        __import__(name).register(add_route, CONTROL, STATE)
    servers = []
    for i, server in enumerate(args.serve):
        parts = server.split(":")
        if parts[0] == "http" and len(parts) == 1:
            servers.append(Server(args.addr, i, "http", None))
        elif parts[0] == "https" and len(parts) in (3, 4):
            ctx = make_context(parts[1], parts[2])
            if len(parts) == 4:
                ctx.verify_mode = ssl.CERT_REQUIRED
                ctx.load_verify_locations(parts[3])
            servers.append(Server(args.addr, i, "https", ctx))
        else:
            ap.error("bad --serve %r" % server)
    ControlServer.address_family = socket.AF_INET6 if ":" in args.addr else socket.AF_INET
    control = ControlServer((args.addr, 0), ControlHandler)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    threading.Thread(target=control.serve_forever, daemon=True).start()
    ready = {"pid": os.getpid(), "control": control.server_address[1],
             "servers": [{"scheme": s.scheme, "port": s.server_address[1]} for s in servers]}
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()

    import signal

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    while not done.wait(1):
        pass
    STATE.stopping.set()
    for s in servers:
        s.shutdown()
    control.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
