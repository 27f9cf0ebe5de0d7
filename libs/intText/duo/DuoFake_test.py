#!/usr/bin/env python3
"""A stand-in for the second-factor service's authentication API, for tests.

Serves HTTPS on port 443 of the --addr address (printing "listening ADDR",
or exiting with 3 when the address is taken), with the certificate and key
given. Every POST is
checked as the service would: the Basic user must be the integration key, the
password the HMAC-SHA-1 signature recomputed from the Date header, method,
the configured host, path and body, and the body must be exactly the sorted,
percent-encoded form of its own parameters; the Date must be in the English
RFC 2822 form and close to now. A bad request gets 401 with stat "FAIL".

What a user gets is scripted by scenario: a user name is its own scenario
unless --user NAME=SCENARIO says otherwise. Every request is appended to the
--log file as one JSON line (path, parameters, date, verdict).
"""

import argparse
import base64
import email.utils
import hashlib
import hmac
import http.server
import json
import re
import ssl
import sys
import time
import urllib.parse

DATE_RE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
    r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")

PHONE1 = {"device": "DPFIRST", "type": "phone", "display_name": "iOS (XXX-XXX-1111)",
          "capabilities": ["auto", "push", "sms"], "sms_nextcode": "42"}
PHONE2 = {"device": "DPSECOND", "type": "phone", "number": "XXX-XXX-2222",
          "capabilities": ["phone"]}
PHONE3 = {"device": "DPTHIRD", "type": "phone", "name": "Tablet", "capabilities": ["push"]}
TWO_PHONES = [PHONE1, PHONE2]


def many_options(count):
    """Devices that offer `count` methods in all: push, sms and phone each."""
    return [{"device": "DM%d" % i, "type": "phone", "display_name": "Phone %d" % i,
             "capabilities": ["push", "sms", "phone"][:count - 3 * i]}
            for i in range((count + 2) // 3)]


def encode(text):
    return urllib.parse.quote(text, safe="-._~")


def canonical_body(params):
    return "&".join(encode(k) + "=" + encode(v) for k, v in sorted(params))


class Fake:
    def __init__(self, args):
        self.args = args
        self.users = dict(u.split("=", 1) for u in args.user)
        self.sms_sent = set()

    def scenario(self, user):
        return self.users.get(user, user)

    def answer(self, path, params):
        """(status, content type, body) for a checked request."""
        p = dict(params)
        user = p.get("username", "")
        s = self.scenario(user)
        if s == "notjson":
            return 200, "text/html", b"<html>Service unavailable</html>"
        if s == "fail4xx":
            return 400, "application/json", json.dumps(
                {"stat": "FAIL", "code": 40002, "message": "Invalid request parameters",
                 "message_detail": "username"}).encode()
        if path == "/auth/v2/preauth":
            if s == "allow":
                return ok({"result": "allow", "status_msg": "Allowing unknown user"})
            if s == "enroll":
                return ok({"result": "enroll", "status_msg": "Enroll an authentication device"})
            if s == "deny":
                return ok({"result": "deny", "status_msg": "Your account is disabled"})
            devices = {"three": TWO_PHONES + [PHONE3], "nodevices": []}.get(s, TWO_PHONES)
            if s.startswith("options-"):
                devices = many_options(int(s[len("options-"):]))
            return ok({"result": "auth", "status_msg": "Account is active", "devices": devices})
        if path == "/auth/v2/auth":
            factor = p.get("factor")
            if factor == "sms":
                self.sms_sent.add(user)
                return ok({"result": "deny", "status_msg": "New SMS passcodes sent."})
            if factor == "passcode":
                good = p.get("passcode") == "123456"
                return ok({"result": "allow" if good else "deny",
                           "status_msg": "Success. Logging you in..." if good
                           else "Incorrect passcode. Please try again."})
            if s == "pushdeny":
                return ok({"result": "deny", "status_msg": "Login request denied by the fake."})
            return ok({"result": "allow", "status_msg": "Success. Logging you in..."})
        return 404, "application/json", json.dumps(
            {"stat": "FAIL", "code": 40401, "message": "Resource not found"}).encode()

    def check(self, headers, path, raw):
        """The refusal text of a badly made request, or None."""
        date = headers.get("Date", "")
        if not DATE_RE.match(date):
            return "bad Date header %r" % date
        sent = email.utils.parsedate_to_datetime(date).timestamp()
        if abs(sent - time.time()) > 300:
            return "Date too far from now"
        if headers.get("Content-Type") != "application/x-www-form-urlencoded":
            return "bad content type"
        body = raw.decode("ascii", "strict")
        params = urllib.parse.parse_qsl(body, keep_blank_values=True, strict_parsing=bool(body))
        if body != canonical_body(params):
            return "body is not the canonical form %r" % canonical_body(params)
        auth = headers.get("Authorization", "")
        if not auth.startswith("Basic "):
            return "no Basic credentials"
        user, _, sig = base64.b64decode(auth[6:]).decode().partition(":")
        text = "\n".join([date, "POST", self.args.host.lower(), path, body])
        want = hmac.new(self.args.skey.encode(), text.encode(), hashlib.sha1).hexdigest()
        if user != self.args.ikey or not hmac.compare_digest(sig, want):
            return "Invalid signature in request credentials"
        return None, params


def ok(response):
    return 200, "application/json", json.dumps({"stat": "OK", "response": response}).encode()


def make_handler(fake):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            path = urllib.parse.urlsplit(self.path).path
            checked = fake.check(self.headers, path, raw)
            entry = {"path": path, "date": self.headers.get("Date", ""),
                     "body": raw.decode("latin-1")}
            if isinstance(checked, tuple):
                entry["params"] = dict(checked[1])
                status, ctype, body = fake.answer(path, checked[1])
                entry["verdict"] = "ok"
            else:
                entry["verdict"] = checked
                status, ctype = 401, "application/json"
                body = json.dumps({"stat": "FAIL", "code": 40103, "message": checked}).encode()
            with open(fake.args.log, "a") as log:
                log.write(json.dumps(entry) + "\n")
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", required=True)
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--host", required=True, help="the API host name the client signs")
    ap.add_argument("--ikey", required=True)
    ap.add_argument("--skey", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--user", action="append", default=[])
    args = ap.parse_args()
    fake = Fake(args)
    try:
        server = http.server.ThreadingHTTPServer((args.addr, args.port), make_handler(fake))
    except OSError as e:
        print("cannot listen: %s" % e, flush=True)
        sys.exit(3)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("listening " + args.addr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
