#!/usr/bin/env python3
"""The fake cloud's STUN and TURN server, with a STUN codec of its own.

Written from RFC 5389 (messages, XOR addresses, MESSAGE-INTEGRITY), RFC 5766
(Allocate, Refresh, ChannelBind, ChannelData, Data indications) and RFC 7635
(ACCESS-TOKEN), limited to what the server's client uses:

  Binding      answered with XOR-MAPPED-ADDRESS and a MESSAGE-INTEGRITY keyed
               with the raw password (--password); a request must verify
               under it.
  Allocate     REQUESTED-TRANSPORT 17; USERNAME, ACCESS-TOKEN and
  Refresh      MESSAGE-INTEGRITY checked against --user, --token and
  ChannelBind  --mac-key (raw bytes, hexadecimal); one relayed UDP socket per
               allocation; LIFETIME 0 releases it.
  ChannelData  both ways once a channel is bound; peers without a channel
               (but with a permission, which ChannelBind installs) reach the
               client as Data indications.

Every request is logged as one JSON line to --log (method, class, source,
the attributes that matter, the answer). Answers may be changed per method
by --mode METHOD=MODE, or by lines of the same form in the --control file,
which is read again before every request:
  normal        answer as above
  silent        do not answer
  error:CODE    answer an error response with that code (and a MAC)
  badmac        answer as normal but with one bit of the MAC flipped
The port it listens on is written to --port-file once it is ready.

  stunturn.py --port-file F --log F [--host 127.0.0.1] [--port 0]
              [--user U] [--token HEX] [--mac-key HEX] [--password P]
              [--lifetime SECS] [--mode METHOD=MODE]... [--control F]
"""

import argparse
import hashlib
import hmac
import json
import os
import select
import socket
import struct
import sys
import time

MAGIC = 0x2112A442

BINDING, ALLOCATE, REFRESH, SEND, DATA, CREATE_PERMISSION, CHANNEL_BIND = 1, 3, 4, 6, 7, 8, 9
METHOD_NAMES = {BINDING: "Binding", ALLOCATE: "Allocate", REFRESH: "Refresh", SEND: "Send",
                DATA: "Data", CREATE_PERMISSION: "CreatePermission",
                CHANNEL_BIND: "ChannelBind"}
REQUEST, INDICATION, SUCCESS, ERROR = 0, 1, 2, 3
CLASS_NAMES = ["request", "indication", "success", "error"]

A_USERNAME = 0x0006
A_MESSAGE_INTEGRITY = 0x0008
A_ERROR_CODE = 0x0009
A_CHANNEL_NUMBER = 0x000C
A_LIFETIME = 0x000D
A_XOR_PEER_ADDRESS = 0x0012
A_DATA = 0x0013
A_XOR_RELAYED_ADDRESS = 0x0016
A_REQUESTED_TRANSPORT = 0x0019
A_ACCESS_TOKEN = 0x001B
A_XOR_MAPPED_ADDRESS = 0x0020
A_SOFTWARE = 0x8022

REASONS = {400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           437: "Allocation Mismatch", 441: "Wrong Credentials",
           442: "Unsupported Transport Protocol", 500: "Server Error"}


class StunError(Exception):
    pass


class Message:
    """One STUN message: method, class, transaction id and an ordered list of
    (type, value bytes) pairs. `mac_ok` tells, after decode, whether a
    MESSAGE-INTEGRITY was present and verified."""

    def __init__(self, method, cls, tid, attrs=None):
        self.method = method
        self.cls = cls
        self.tid = tid
        self.attrs = attrs if attrs is not None else []
        self.mac_ok = False
        self.has_mac = False

    def get(self, atype):
        for t, v in self.attrs:
            if t == atype:
                return v
        return None


def message_type(method, cls):
    return ((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2)
            | ((cls & 1) << 4) | ((cls & 2) << 7))


def split_type(t):
    method = (t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0F80)
    cls = ((t >> 4) & 1) | ((t >> 7) & 2)
    return method, cls


def pad4(n):
    return (4 - n % 4) % 4


def encode(msg, key=None, spoil_mac=False):
    """The message with MESSAGE-INTEGRITY last when a key is given."""
    body = b""
    for t, v in msg.attrs:
        body += struct.pack("!HH", t, len(v)) + v + b"\0" * pad4(len(v))
    head = struct.pack("!HHI", message_type(msg.method, msg.cls), len(body), MAGIC) + msg.tid
    if key is None:
        return head + body
    # The length counts the MESSAGE-INTEGRITY attribute (24 bytes).
    head = struct.pack("!HHI", message_type(msg.method, msg.cls), len(body) + 24, MAGIC) + msg.tid
    mac = bytearray(hmac.new(key, head + body, hashlib.sha1).digest())
    if spoil_mac:
        mac[0] ^= 0x01
    return head + body + struct.pack("!HH", A_MESSAGE_INTEGRITY, 20) + bytes(mac)


def decode(data, key=None):
    """Raises StunError for anything that is not a well-formed message.
    Attributes after MESSAGE-INTEGRITY are ignored."""
    if len(data) < 20:
        raise StunError("short")
    t, length, cookie = struct.unpack("!HHI", data[:8])
    if t & 0xC000:
        raise StunError("not STUN")
    if cookie != MAGIC or length % 4 or length != len(data) - 20:
        raise StunError("bad header")
    method, cls = split_type(t)
    msg = Message(method, cls, bytes(data[8:20]))
    pos = 20
    while pos < len(data):
        if pos + 4 > len(data):
            raise StunError("cut attribute")
        atype, alen = struct.unpack("!HH", data[pos:pos + 4])
        end = pos + 4 + alen
        if end + pad4(alen) > len(data):
            raise StunError("attribute past the end")
        value = bytes(data[pos + 4:end])
        if atype == A_MESSAGE_INTEGRITY:
            if alen != 20:
                raise StunError("bad MESSAGE-INTEGRITY")
            msg.has_mac = True
            if key is not None:
                # The header as it was, its length counting up to this
                # attribute's end.
                signed = bytearray(data[:pos])
                struct.pack_into("!H", signed, 2, pos + 24 - 20)
                want = hmac.new(key, bytes(signed), hashlib.sha1).digest()
                msg.mac_ok = hmac.compare_digest(want, value)
            msg.attrs.append((atype, value))
            break
        msg.attrs.append((atype, value))
        pos = end + pad4(alen)
    return msg


def xor_address(value_or_addr, tid, decode_it):
    """XOR address value <-> (host text, port)."""
    mask = struct.pack("!I", MAGIC) + tid
    if decode_it:
        v = value_or_addr
        if len(v) < 4:
            raise StunError("short address")
        family = v[1]
        port = struct.unpack("!H", v[2:4])[0] ^ (MAGIC >> 16)
        if family == 1 and len(v) == 8:
            raw = bytes(a ^ b for a, b in zip(v[4:8], mask[:4]))
            return socket.inet_ntop(socket.AF_INET, raw), port
        if family == 2 and len(v) == 20:
            raw = bytes(a ^ b for a, b in zip(v[4:20], mask))
            return socket.inet_ntop(socket.AF_INET6, raw), port
        raise StunError("bad address family")
    host, port = value_or_addr[0], value_or_addr[1]
    if ":" in host:
        raw = socket.inet_pton(socket.AF_INET6, host)
        family = 2
    else:
        raw = socket.inet_pton(socket.AF_INET, host)
        family = 1
    xored = bytes(a ^ b for a, b in zip(raw, mask))
    return struct.pack("!BBH", 0, family, port ^ (MAGIC >> 16)) + xored


class Allocation:
    def __init__(self, client, relay, lifetime):
        self.client = client
        self.relay = relay
        self.expires = time.monotonic() + lifetime
        self.channels = {}   # number -> (host, port)
        self.by_peer = {}    # (host, port) -> number
        self.permissions = set()  # host
        self.tid = None
        self.response = None


class Server:
    def __init__(self, args):
        self.args = args
        family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
        self.family = family
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((args.host, args.port))
        self.user = args.user.encode()
        self.token = bytes.fromhex(args.token)
        self.mac_key = bytes.fromhex(args.mac_key)
        self.password = args.password.encode()
        self.allocations = {}  # client (host, port) -> Allocation
        self.relays = {}       # relay socket -> Allocation
        self.modes = {}
        self.held = None  # answers of the request being handled
        for m in args.mode:
            self.set_mode(m)
        self.log = open(args.log, "a", buffering=1)

    def set_mode(self, text):
        text = text.strip()
        if not text or text.startswith("#"):
            return
        method, _, mode = text.partition("=")
        self.modes[method.strip()] = mode.strip()

    def mode_for(self, method):
        if self.args.control and os.path.exists(self.args.control):
            self.modes = {}
            for m in self.args.mode:
                self.set_mode(m)
            with open(self.args.control) as f:
                for line in f:
                    self.set_mode(line)
        return self.modes.get(METHOD_NAMES.get(method, str(method)), "normal")

    def write_log(self, entry):
        entry["t"] = time.monotonic()
        self.log.write(json.dumps(entry) + "\n")

    def send(self, data, dest):
        # An answer waits until its request is logged: a client that has its
        # answer may read the log at once.
        if self.held is not None:
            self.held.append((data, dest))
        else:
            self.sock.sendto(data, dest)

    # ---- requests ----

    def answer(self, req, src, key, attrs, mode, entry):
        """Sends a success response (or what the mode asks for)."""
        if mode == "silent":
            entry["answer"] = "silent"
            return
        if mode.startswith("error:"):
            self.error(req, src, int(mode[6:]), key, entry)
            return
        resp = Message(req.method, SUCCESS, req.tid, attrs)
        self.send(encode(resp, key, spoil_mac=(mode == "badmac")), src)
        entry["answer"] = "success" if mode != "badmac" else "success (bad MAC)"

    def error(self, req, src, code, key, entry):
        value = struct.pack("!HBB", 0, code // 100, code % 100) + REASONS.get(code, "Error").encode()
        resp = Message(req.method, ERROR, req.tid, [(A_ERROR_CODE, value)])
        self.send(encode(resp, key), src)
        entry["answer"] = "error %d" % code

    def authenticated(self, req, entry):
        """The TURN credentials of the reservation: user name, token, MAC."""
        user = req.get(A_USERNAME)
        token = req.get(A_ACCESS_TOKEN)
        entry["user"] = user.decode("utf-8", "replace") if user is not None else None
        entry["token_ok"] = token == self.token
        entry["mac_ok"] = req.mac_ok
        return req.mac_ok and user == self.user and token == self.token

    def handle_request(self, data, src):
        try:
            peek = decode(data)
        except StunError as e:
            self.write_log({"error": str(e), "from": "%s:%d" % src[:2]})
            return
        key = self.password if peek.method == BINDING else self.mac_key
        self.held = []
        try:
            self.answer_request(data, src, key)
        finally:
            held, self.held = self.held, None
            for data, dest in held:
                self.sock.sendto(data, dest)

    def answer_request(self, data, src, key):
        req = decode(data, key)
        entry = {"method": METHOD_NAMES.get(req.method, str(req.method)),
                 "class": CLASS_NAMES[req.cls], "from": "%s:%d" % src[:2]}
        try:
            if req.cls != REQUEST:
                entry["answer"] = "ignored"
            elif req.method == BINDING:
                self.binding(req, src, entry)
            elif req.method in (ALLOCATE, REFRESH, CHANNEL_BIND):
                mode = self.mode_for(req.method)
                if not self.authenticated(req, entry):
                    # Nothing that could be checked signs the answer.
                    self.error(req, src, 401, None if not req.mac_ok else self.mac_key, entry)
                elif req.method == ALLOCATE:
                    self.allocate(req, src, mode, entry)
                elif req.method == REFRESH:
                    self.refresh(req, src, mode, entry)
                else:
                    self.channel_bind(req, src, mode, entry)
            else:
                self.error(req, src, 400, None, entry)
        except StunError as e:
            entry["bad"] = str(e)
            self.error(req, src, 400, self.mac_key if req.mac_ok else None, entry)
        self.write_log(entry)

    def binding(self, req, src, entry):
        entry["mac_ok"] = req.mac_ok
        user = req.get(A_USERNAME)
        entry["user"] = user.decode("utf-8", "replace") if user is not None else None
        mode = self.mode_for(BINDING)
        if not req.mac_ok:
            self.error(req, src, 401, None, entry)
            return
        attrs = [(A_XOR_MAPPED_ADDRESS, xor_address(src[:2], req.tid, False))]
        self.answer(req, src, self.password, attrs, mode, entry)

    def allocate(self, req, src, mode, entry):
        transport = req.get(A_REQUESTED_TRANSPORT)
        if transport is None or len(transport) != 4:
            raise StunError("no REQUESTED-TRANSPORT")
        if transport[0] != 17:
            self.error(req, src, 442, self.mac_key, entry)
            return
        sw = req.get(A_SOFTWARE)
        entry["software"] = sw.decode("utf-8", "replace") if sw is not None else None
        if mode == "silent":
            entry["answer"] = "silent"
            return
        alloc = self.allocations.get(src)
        if alloc is not None and alloc.tid == req.tid and alloc.response:
            # A retransmission gets the answer again (RFC 5766 6.2).
            self.send(alloc.response, src)
            entry["answer"] = "success (again)"
            return
        if alloc is not None:
            self.error(req, src, 437, self.mac_key, entry)
            return
        if mode.startswith("error:"):
            self.error(req, src, int(mode[6:]), self.mac_key, entry)
            return
        relay = socket.socket(self.family, socket.SOCK_DGRAM)
        relay.bind((self.args.host, 0))
        alloc = Allocation(src, relay, self.args.lifetime)
        self.allocations[src] = alloc
        self.relays[relay] = alloc
        relayed = relay.getsockname()[:2]
        entry["relayed"] = "%s:%d" % relayed
        attrs = [(A_XOR_RELAYED_ADDRESS, xor_address(relayed, req.tid, False)),
                 (A_LIFETIME, struct.pack("!I", self.args.lifetime)),
                 (A_XOR_MAPPED_ADDRESS, xor_address(src[:2], req.tid, False))]
        alloc.tid = req.tid
        alloc.response = encode(Message(ALLOCATE, SUCCESS, req.tid, attrs), self.mac_key,
                                spoil_mac=(mode == "badmac"))
        self.send(alloc.response, src)
        entry["answer"] = "success" if mode != "badmac" else "success (bad MAC)"

    def allocation_for(self, req, src, mode, entry):
        """The client's allocation, or None once the request is answered
        (no allocation, or a mode that answers without one)."""
        alloc = self.allocations.get(src)
        if alloc is None:
            self.error(req, src, 437, self.mac_key, entry)
            return None
        if mode == "silent" or mode.startswith("error:"):
            self.answer(req, src, self.mac_key, [], mode, entry)
            return None
        return alloc

    def refresh(self, req, src, mode, entry):
        lifetime = req.get(A_LIFETIME)
        asked = struct.unpack("!I", lifetime)[0] if lifetime is not None else None
        entry["lifetime"] = asked
        alloc = self.allocation_for(req, src, mode, entry)
        if alloc is None:
            return
        granted = 0 if asked == 0 else self.args.lifetime
        if granted == 0:
            self.release(alloc)
            entry["released"] = True
        else:
            alloc.expires = time.monotonic() + granted
        self.answer(req, src, self.mac_key, [(A_LIFETIME, struct.pack("!I", granted))], mode,
                    entry)

    def channel_bind(self, req, src, mode, entry):
        number = req.get(A_CHANNEL_NUMBER)
        peer_value = req.get(A_XOR_PEER_ADDRESS)
        if number is None or len(number) != 4 or peer_value is None:
            raise StunError("ChannelBind without CHANNEL-NUMBER or XOR-PEER-ADDRESS")
        channel = struct.unpack("!H", number[:2])[0]
        peer = xor_address(peer_value, req.tid, True)
        entry["channel"] = channel
        entry["peer"] = "%s:%d" % peer
        alloc = self.allocation_for(req, src, mode, entry)
        if alloc is None:
            return
        if not 0x4000 <= channel <= 0x7FFE:
            self.error(req, src, 400, self.mac_key, entry)
            return
        # A number stays with its peer and a peer with its number.
        if alloc.channels.get(channel, peer) != peer or alloc.by_peer.get(peer, channel) != channel:
            self.error(req, src, 400, self.mac_key, entry)
            return
        alloc.channels[channel] = peer
        alloc.by_peer[peer] = channel
        alloc.permissions.add(peer[0])
        self.answer(req, src, self.mac_key, [], mode, entry)

    def release(self, alloc):
        self.allocations.pop(alloc.client, None)
        self.relays.pop(alloc.relay, None)
        alloc.relay.close()

    # ---- data ----

    def handle_channel_data(self, data, src):
        alloc = self.allocations.get(src)
        if alloc is None or len(data) < 4:
            return
        number, length = struct.unpack("!HH", data[:4])
        peer = alloc.channels.get(number)
        if peer is None or length > len(data) - 4:
            return
        alloc.relay.sendto(data[4:4 + length], peer)

    def handle_peer(self, alloc, data, peer):
        peer = peer[:2]
        if peer[0] not in alloc.permissions:
            self.write_log({"dropped": "no permission", "from": "%s:%d" % peer})
            return
        number = alloc.by_peer.get(peer)
        if number is not None:
            self.send(struct.pack("!HH", number, len(data)) + data, alloc.client)
            return
        tid = os.urandom(12)
        ind = Message(DATA, INDICATION, tid,
                      [(A_XOR_PEER_ADDRESS, xor_address(peer, tid, False)), (A_DATA, data)])
        self.send(encode(ind), alloc.client)

    def expire(self):
        now = time.monotonic()
        for alloc in list(self.allocations.values()):
            if alloc.expires < now:
                self.write_log({"expired": "%s:%d" % alloc.client[:2]})
                self.release(alloc)

    def run(self):
        port = self.sock.getsockname()[1]
        tmp = self.args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, self.args.port_file)
        while True:
            socks = [self.sock] + list(self.relays.keys())
            readable, _, _ = select.select(socks, [], [], 1.0)
            for s in readable:
                try:
                    data, src = s.recvfrom(65536)
                except OSError:
                    continue
                if s is self.sock:
                    if data and data[0] >> 6 == 1:
                        self.handle_channel_data(data, src[:2])
                    elif data:
                        self.handle_request(data, src[:2])
                else:
                    alloc = self.relays.get(s)
                    if alloc is not None:
                        self.handle_peer(alloc, data, src)
            self.expire()


def main():
    p = argparse.ArgumentParser(description="Fake STUN/TURN server")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--user", default="turn-user")
    p.add_argument("--token", default="746f6b656e")
    p.add_argument("--mac-key", default="6d61632d6b6579")
    p.add_argument("--password", default="stun-password")
    p.add_argument("--lifetime", type=int, default=600)
    p.add_argument("--mode", action="append", default=[])
    p.add_argument("--control")
    args = p.parse_args()
    Server(args).run()


if __name__ == "__main__":
    sys.exit(main())
