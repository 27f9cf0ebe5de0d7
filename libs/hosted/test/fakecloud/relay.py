#!/usr/bin/env python3
"""The fake cloud's data relay, written apart from the server's connector.

  relay.py CONFIG.json

Listens on the config's "host" (127.0.0.1) and "port" (0 for any), prints
"listening PORT" and serves until SIGTERM. A client sends the greeting
"KORVANE DATA-RLY" and SESSION; the relay answers CHALLENGE and checks the
answer, SHA-1 over the secret, the session id and the challenge. Two clients
that answered for the same session get START_TRANSFER, and after each one's
START_TRANSFER_ACK the relay pipes bytes between them. Bytes reach a client
only after its own START_TRANSFER: one whose partner acks first keeps the
partner's bytes waiting until then, or it would read them as a message.

Messages: type, version 0, payload length, payload. Relay to client: FAILED
(128, one reason byte), CHALLENGE (129), KEEP_ALIVE_ACK (130),
START_TRANSFER (131). Client to relay: SESSION (0), CHALLENGE_RESPONSE (1),
KEEP_ALIVE (2), START_TRANSFER_ACK (3). An unknown session gets FAILED 1, a
wrong answer FAILED 2, a bad greeting or message FAILED 0.

CONFIG:
  "host"      listening address (127.0.0.1)
  "port"      listening port (0)
  "start_gap" seconds between the two clients' START_TRANSFER (0), to widen
              the window in which the first may pipe before the second starts
  "log"       file of events, one line each, written as they happen:
              "accept N", "greeting N ok|bad", "session N ID",
              "challenge N", "answer N ok|bad", "keepalive N", "start N",
              "ack N", "message N TYPE LENGTH", "failed N CODE",
              "closed N RECEIVED PIPED" (N counts connections from 1)
  "sessions"  {ID: options}, ID the session id as text; options:
    "secret"        the shared secret (text)
    "challenge_len" challenge bytes (16)
    "split"         send every message in pieces of this many bytes, each a
                    segment of its own ("split_delay" seconds apart, 0.05)
    "fail"          send FAILED with this code in place of CHALLENGE, or,
                    with "fail_at": "answer", after a right answer
    "script"        hex byte strings sent in place of CHALLENGE, each a send
                    of its own; then "then": "close" closes, else the
                    connection is only read
    "solo"          start a client at once after its right answer (no peer);
                    after its ack its bytes come back to it
    "after_start"   hex bytes sent in the same segment as START_TRANSFER
    "hold"          never start: the clients are left waiting
    "peer_timeout"  seconds to wait for the peer, then FAILED 3
    "no_keepalive_ack"  leave KEEP_ALIVE unanswered
"""

import binascii
import hashlib
import json
import os
import signal
import socket
import sys
import threading
import time

GREETING = b"KORVANE DATA-RLY"

SESSION = 0
CHALLENGE_RESPONSE = 1
KEEP_ALIVE = 2
START_TRANSFER_ACK = 3
FAILED = 128
CHALLENGE = 129
KEEP_ALIVE_ACK = 130
START_TRANSFER = 131

REASON_INVALID = 0
REASON_UNKNOWN_SESSION = 1
REASON_BAD_RESPONSE = 2
REASON_PEER_TIMEOUT = 3


def message(kind, payload=b""):
    return bytes([kind, 0, len(payload)]) + payload


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.out = open(path, "a", encoding="utf-8") if path else None

    def write(self, text):
        if not self.out:
            return
        with self.lock:
            self.out.write(text + "\n")
            self.out.flush()


def recv_exact(sock, n):
    """n bytes, or None when the stream ends first."""
    data = b""
    while len(data) < n:
        try:
            part = sock.recv(n - len(data))
        except OSError:
            return None
        if not part:
            return None
        data += part
    return data


class Conn:
    def __init__(self, relay, sock, number):
        self.relay = relay
        self.sock = sock
        self.number = number
        self.send_lock = threading.Lock()
        self.options = {}
        self.session = None
        self.partner = None
        self.started = False
        self.closed = False
        self.received = 0
        self.piped = 0
        self.timed_out = False
        self.expected = None
        self.pipe_done = threading.Event()
        # Set once START_TRANSFER went out (or never will).
        self.start_sent = threading.Event()

    def log(self, event, *rest):
        self.relay.log.write(" ".join([event, str(self.number)] + [str(r) for r in rest]))

    def send(self, data):
        split = int(self.options.get("split", 0))
        delay = float(self.options.get("split_delay", 0.05))
        with self.send_lock:
            if self.closed:
                return
            try:
                if split <= 0:
                    self.sock.sendall(data)
                    return
                for i in range(0, len(data), split):
                    if i:
                        time.sleep(delay)
                    self.sock.sendall(data[i:i + split])
            except OSError:
                pass

    def fail(self, code):
        self.log("failed", code)
        self.send(message(FAILED, bytes([code])))
        self.close()

    def close(self):
        with self.send_lock:
            if self.closed:
                return
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def read_message(self):
        header = recv_exact(self.sock, 3)
        if header is None:
            return None
        payload = recv_exact(self.sock, header[2]) if header[2] else b""
        if payload is None:
            return None
        self.received += 3 + len(payload)
        return header[0], header[1], payload

    def run(self):
        try:
            self.serve()
        finally:
            self.pipe_done.set()
            self.start_sent.set()
            self.relay.forget(self)
            # The partner may still be sending to this client.
            if self.partner is not None:
                self.partner.pipe_done.wait()
            self.log("closed", self.received, self.piped)
            self.close()
            self.sock.close()

    def serve(self):
        greeting = recv_exact(self.sock, len(GREETING))
        if greeting is None:
            return
        self.received += len(greeting)
        if greeting != GREETING:
            self.log("greeting", "bad")
            self.fail(REASON_INVALID)
            return
        self.log("greeting", "ok")
        first = self.read_message()
        if first is None:
            return
        kind, version, payload = first
        if kind != SESSION or version != 0:
            self.log("message", kind, len(payload))
            self.fail(REASON_INVALID)
            return
        session_id = payload.decode("utf-8", "replace")
        self.log("session", session_id)
        options = self.relay.sessions.get(session_id)
        if options is None:
            self.fail(REASON_UNKNOWN_SESSION)
            return
        self.options = options
        self.session = session_id
        if self.opening(payload) is False:
            return
        self.loop()

    def opening(self, session_id):
        """Sends what follows SESSION; False when the connection is done."""
        options = self.options
        if "fail" in options and options.get("fail_at", "session") == "session":
            self.fail(int(options["fail"]))
            return False
        if "script" in options:
            for piece in options["script"]:
                self.send(binascii.unhexlify(piece))
            if options.get("then") == "close":
                self.close()
                return False
            self.expected = None
            return True
        self.challenge = os.urandom(int(options.get("challenge_len", 16)))
        secret = options.get("secret", "").encode("utf-8")
        self.expected = hashlib.sha1(secret + session_id + self.challenge).digest()
        self.log("challenge")
        self.send(message(CHALLENGE, self.challenge))
        if "peer_timeout" in options:
            timer = threading.Timer(float(options["peer_timeout"]), self.peer_timeout)
            timer.daemon = True
            timer.start()
        return True

    def peer_timeout(self):
        if self.relay.give_up(self):
            self.fail(REASON_PEER_TIMEOUT)

    def loop(self):
        while True:
            got = self.read_message()
            if got is None:
                return
            kind, version, payload = got
            if version != 0:
                self.log("message", kind, len(payload))
                self.fail(REASON_INVALID)
                return
            if kind == KEEP_ALIVE and not payload:
                self.log("keepalive")
                # Never after START_TRANSFER: the stream is the peer's then.
                with self.relay.lock:
                    if not self.started and not self.options.get("no_keepalive_ack"):
                        self.send(message(KEEP_ALIVE_ACK))
                continue
            if kind == CHALLENGE_RESPONSE and self.expected is not None:
                ok = payload == self.expected
                self.log("answer", "ok" if ok else "bad")
                self.expected = None
                if not ok:
                    self.fail(REASON_BAD_RESPONSE)
                    return
                if "fail" in self.options:
                    self.fail(int(self.options["fail"]))
                    return
                self.relay.answered(self)
                continue
            if kind == START_TRANSFER_ACK and self.started and not payload:
                self.log("ack")
                self.pipe()
                return
            self.log("message", kind, len(payload))
            if self.expected is None and "script" in self.options:
                continue
            self.fail(REASON_INVALID)
            return

    def start(self):
        self.started = True
        self.log("start")
        tail = binascii.unhexlify(self.options.get("after_start", ""))
        self.send(message(START_TRANSFER) + tail)
        self.start_sent.set()

    def pipe(self):
        target = self.partner if self.partner is not None else self
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            # The partner reads relay messages until its START_TRANSFER.
            target.start_sent.wait()
            self.piped += len(data)
            with target.send_lock:
                try:
                    target.sock.sendall(data)
                except OSError:
                    break
        with target.send_lock:
            try:
                target.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass


class Relay:
    def __init__(self, config):
        self.sessions = config.get("sessions", {})
        self.log = Log(config.get("log"))
        self.lock = threading.Lock()
        # Per session: the clients that answered and wait for a peer.
        self.waiting = {}
        self.start_gap = float(config.get("start_gap", 0))

    def give_up(self, conn):
        """Marks a client that no peer joined in time; False once started."""
        with self.lock:
            if conn.started:
                return False
            conn.timed_out = True
            waiting = self.waiting.get(conn.session, [])
            if conn in waiting:
                waiting.remove(conn)
            return True

    def answered(self, conn):
        pair = None
        with self.lock:
            if conn.timed_out:
                return
            if conn.options.get("solo"):
                conn.started = True
                pair = [conn]
            elif not conn.options.get("hold"):
                waiting = self.waiting.setdefault(conn.session, [])
                if waiting:
                    peer = waiting.pop(0)
                    peer.partner, conn.partner = conn, peer
                    peer.started = conn.started = True
                    pair = [peer, conn]
                else:
                    waiting.append(conn)
            else:
                self.waiting.setdefault(conn.session, []).append(conn)
        for i, c in enumerate(pair or []):
            if i:
                time.sleep(self.start_gap)
            c.start()

    def forget(self, conn):
        with self.lock:
            waiting = self.waiting.get(conn.session, [])
            if conn in waiting:
                waiting.remove(conn)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        config = json.load(f)
    relay = Relay(config)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((config.get("host", "127.0.0.1"), int(config.get("port", 0))))
    listener.listen(64)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    sys.stdout.write("listening %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    number = 0
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        number += 1
        relay.log.write("accept %d" % number)
        conn = Conn(relay, sock, number)
        threading.Thread(target=conn.run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
