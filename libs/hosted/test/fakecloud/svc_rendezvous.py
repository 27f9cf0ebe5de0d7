"""The fake cloud's Rendezvous service, loaded by fakecloud.py with every
other svc_*.py here.

A server's long poll, POST PREFIX/1.6/peer, is held until an action is
queued for that server, a test releases it, a newer poll of the same server
replaces it (the older one is cut), or the poll's time runs out
(its "rns/poll-timeout-secs", or "hold_ms" when set). A reply carries at
most one complete-offer action of each kind (the others wait for the next
poll), except for actions queued raw with "rdv_queue". The reply is
{"rns/actions": [...], "rns/poll-timeout-secs": N} with N the poll's own
value unless "poll_timeout" is set. Every poll's body is kept, and the
completed offers in it ("rns/offer" and "rns/data-relay-offer" with
"rns/partial" false) are captured by their "rns/complete-correlation-id".

A server is known by its id: the user name of the poll's Basic
credentials, else its Bearer token; "server" may be left out of every
message below while one server polls a prefix.

Viewer side, plain JSON over HTTP on the same servers, no credentials (the
BED values in the fake's JSON form, see fakecloud.py):

  POST PREFIX/viewer/connect   {"server": ID, "turn": bool, "bandwidth": N,
                                "data_relay": bool}
      queues a complete-offer action for the server (with "rns/turn-offer"
      when "turn" is set, holding "stn/transfer-bandwidth" when given; a
      complete-data-relay-offer action instead with "data_relay") and
      answers {"id": N}, the complete-correlation-id of the exchange.
  GET  PREFIX/viewer/offer/N?wait_ms=W
      the server's completed offer of exchange N as {"offer": MAP}; 404 while
      there is none (after waiting up to W ms for it).
  POST PREFIX/viewer/answer/N  {"from": PRINCIPAL, "offer": MAP,
                                "user": USER, "conditions": [TEXT...],
                                "correlation_id": ID}
      queues the viewer's peer-to-peer-connect-action quoting the
      correlation id of the server's offer N (or "correlation_id").
  POST PREFIX/viewer/relay/N   {"from": PRINCIPAL, "channel": MAP,
                                "application_data": {"$bytes": B64},
                                "user": USER, "conditions": [...],
                                "correlation_id": ID}
      queues a data-relay-connect-action: "channel" is the
      "rly/channel-end-address" map (host, port, secret and session id of the
      relay channel); N names the server's offer whose correlation id it
      quotes: a data-relay offer when the exchange has one, else the
      peer-to-peer one.
  USER is {"name": TEXT, "email": TEXT, "anonymous": bool,
  "principal_display_name": TEXT}, each optional; it becomes the
  "connection-broker/common/user-data" attribute, and "conditions" (such as
  ["vessin"]) the "security/principal/conditions" attribute.

Control operations (the same viewer operations under "rdv_connect",
"rdv_offer", "rdv_answer" and "rdv_relay", with "id" for N), and:

  {"op": "rdv_set", "prefix": P, "poll_timeout": N, "hold_ms": MS,
   "manual": bool}   with "manual" a held poll is answered only when released
                      (or when its time runs out), so that actions queued
                      one by one go out in one reply
  {"op": "rdv_queue", "prefix": P, "server": ID, "actions": [ACTION...],
   "release": bool}   queues raw actions; with "release" the held poll is
                      answered at once even without actions
  {"op": "rdv_release", "prefix": P, "server": ID, "reply": ANSWER}
      answers the held polls now: with the queued actions, or with ANSWER
      (an answer of the "script" op: a status, or a bad body)
  {"op": "rdv_refresh", "prefix": P, "server": ID, "parameters":
   {NAME: VALUE...}}  queues a refresh action whose application data is the
                      BED map {"any/parameters": [{"any/name", "any/value"}]}
  {"op": "rdv_end_connection", "prefix": P, "server": ID, "viewer_id": V,
   "server_id": S}   the same for the action "end-connection" (either id may
                      be left out)
  {"op": "rdv_state", "prefix": P} -> {"held": N, "polls": [BODY...],
   "offers": {N: MAP}, "servers": [ID...]}
"""

import base64
import json
import sys
import threading
import time

import bed

_cond = threading.Condition()


def _to_json(v):
    # The codec of the fake itself, whichever program started it.
    main = sys.modules.get("fakecloud") or sys.modules["__main__"]
    return main.to_json(v)


def _server_id(req):
    auth = req.header("Authorization") or ""
    kind, _, value = auth.partition(" ")
    if kind.lower() == "basic":
        try:
            return base64.b64decode(value).decode("utf-8", "replace").partition(":")[0]
        except ValueError:
            return value
    if kind.lower() == "bearer":
        return value
    return auth


class _Table:
    """One prefix: its servers' queues and captured offers."""

    def __init__(self):
        self.queues = {}  # server id -> [actions in JSON form]
        self.release = {}  # server id -> answer to give the held poll, or True
        self.held = {}  # server id -> count of polls held now
        self.polls = []  # every poll body in JSON form, with its server
        self.offers = {}  # complete-correlation-id -> {"p2p": MAP, "relay": MAP}
        self.exchanges = {}  # complete-correlation-id -> server id
        self.next_id = 1000
        self.poll_timeout = None
        self.hold_ms = None
        self.manual = False
        self.generation = {}  # server id -> number of its latest poll

    def server(self, msg):
        sid = msg.get("server")
        if sid is not None:
            return sid
        known = set(self.queues) | set(self.held) | {p["server"] for p in self.polls}
        if len(known) == 1:
            return known.pop()
        raise ValueError("name the server: %d servers poll here" % len(known))

    def queue(self, sid, actions, release=False):
        self.queues.setdefault(sid, []).extend(actions)
        if release:
            self.release[sid] = True
        _cond.notify_all()


def _user_attributes(msg):
    attrs = []
    user = msg.get("user")
    if user is not None:
        data = {"/type": "connection-broker/common/user-data"}
        for field, key in (("anonymous", "cnn/user-anonymous"), ("email", "cnn/user-email"),
                           ("name", "cnn/user-name"),
                           ("principal_display_name", "cnn/principal-display-name")):
            if field in user:
                data[key] = user[field]
        attrs.append(data)
    if "conditions" in msg:
        attrs.append({"/type": "security/principal/conditions",
                      "scy/conditions": list(msg["conditions"])})
    return attrs


class _Split:
    def __init__(self, taken, leftover):
        self.taken, self.leftover = taken, leftover


_COMPLETE = ("rendezvous/peer/complete-offer-action",
             "rendezvous/peer/complete-data-relay-offer-action")


def _one_complete_offer_each(actions):
    """As the service answers: at most one complete-offer action of each
    kind per reply, so that viewers asking at the same moment are served one
    after the other; the rest waits for the next poll. Actions queued raw
    (rdv_queue) go out as they are."""
    taken, leftover, seen = [], [], set()
    for a in actions:
        kind = a.get("/type") if isinstance(a, dict) and not a.get("_raw") else None
        if kind in _COMPLETE and (kind in seen or leftover):
            leftover.append(a)
            continue
        if kind in _COMPLETE:
            seen.add(kind)
        if leftover:
            leftover.append(a)
        elif isinstance(a, dict) and "_raw" in a:
            taken.append({k: v for k, v in a.items() if k != "_raw"})
        else:
            taken.append(a)
    return _Split(taken, leftover)


def register(add_route, control, state):
    tables = {}

    def table(prefix):
        return tables.setdefault(prefix, _Table())

    def capture(t, sid, body):
        entry = {"server": sid, "body": _to_json(body) if isinstance(body, dict) else None}
        t.polls.append(entry)
        if not isinstance(body, dict):
            return
        for key, kind in (("rns/offer", "p2p"), ("rns/data-relay-offer", "relay")):
            offer = body.get(key)
            if isinstance(offer, dict) and offer.get("rns/partial") is False:
                cid = offer.get("rns/complete-correlation-id")
                t.offers.setdefault(cid, {})[kind] = _to_json(offer)
        _cond.notify_all()

    def poll(req, m):
        sid = _server_id(req)
        body = req.bed if isinstance(req.bed, dict) else None
        asked = body.get("rns/poll-timeout-secs") if body else None
        with _cond:
            t = table(m.group("prefix"))
            capture(t, sid, body)
            secs = asked if isinstance(asked, int) and not isinstance(asked, bool) else 30
            hold = t.hold_ms / 1000.0 if t.hold_ms is not None else float(secs)
            deadline = time.monotonic() + hold
            t.held[sid] = t.held.get(sid, 0) + 1
            mine = t.generation[sid] = t.generation.get(sid, 0) + 1
            try:
                while True:
                    if t.generation.get(sid) != mine:
                        # A newer poll of the same server: the client gave
                        # this one up.
                        return {"cut": True}
                    if (t.queues.get(sid) and not t.manual) or sid in t.release or \
                            state.stopping.is_set():
                        break
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    _cond.wait(min(left, 0.2))
            finally:
                t.held[sid] -= 1
            if tables.get(m.group("prefix")) is not t:
                return {"status": 503}  # cleared meanwhile
            answer = t.release.pop(sid, None)
            if isinstance(answer, dict):
                return answer
            actions = _one_complete_offer_each(t.queues.pop(sid, []))
            if actions.leftover:
                t.queues[sid] = actions.leftover
            actions = actions.taken
            timeout = t.poll_timeout if t.poll_timeout is not None else secs
        reply = {"rns/poll-timeout-secs": timeout}
        if actions:
            reply["rns/actions"] = actions
        return {"status": 200, "body_bed": reply}

    # -- the viewer's side, shared by the HTTP API and the control socket

    def connect(prefix, msg):
        with _cond:
            t = table(prefix)
            sid = t.server(msg)
            cid = t.next_id
            t.next_id += 1
            t.exchanges[cid] = sid
            if msg.get("data_relay"):
                action = {"/type": "rendezvous/peer/complete-data-relay-offer-action",
                          "rns/complete-correlation-id": cid}
            else:
                action = {"/type": "rendezvous/peer/complete-offer-action",
                          "rns/complete-correlation-id": cid}
                if msg.get("turn"):
                    turn = {}
                    if "bandwidth" in msg:
                        turn["stn/transfer-bandwidth"] = msg["bandwidth"]
                    action["rns/turn-offer"] = turn
            t.queue(sid, [action])
        return {"ok": True, "id": cid}

    def offer(prefix, cid, wait_ms=0):
        deadline = time.monotonic() + wait_ms / 1000.0
        with _cond:
            t = table(prefix)
            while not t.offers.get(cid) and not state.stopping.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                _cond.wait(min(left, 0.2))
            offers = t.offers.get(cid)
        if not offers:
            return None
        return offers.get("p2p") or offers.get("relay")

    def connect_action(prefix, cid, msg, relay):
        with _cond:
            t = table(prefix)
            sid = t.exchanges.get(cid)
            if sid is None:
                sid = t.server(msg)
            offers = t.offers.get(cid, {})
            quoted = offers.get("relay" if relay and "relay" in offers else "p2p") or \
                offers.get("relay")
            correlation = msg.get("correlation_id")
            if correlation is None and quoted is not None:
                correlation = quoted.get("rns/correlation-id")
            action = {"rns/from-principal-name": msg.get("from", "viewer@fake")}
            if correlation is not None:
                action["rns/correlation-id"] = correlation
            if relay:
                action["/type"] = "data-relay/channel/data-relay-connect-action"
                action["rly/channel-end-address"] = msg.get("channel", {})
                if "application_data" in msg:
                    action["any/application-data"] = msg["application_data"]
            else:
                action["/type"] = "rendezvous/peer/peer-to-peer-connect-action"
                action["rns/offer"] = msg.get("offer", {})
            attrs = _user_attributes(msg)
            if attrs:
                action["any/attributes"] = attrs
            t.queue(sid, [action])
        return {"ok": True}

    def refresh_action(parameters):
        data = {"any/parameters": [{"any/name": k, "any/value": v}
                                   for k, v in parameters.items()]}
        return {"/type": "rendezvous/peer/refresh-rendezvous-action",
                "any/application-data": {"$bytes": base64.b64encode(bed.encode(data)).decode()}}

    # -- HTTP routes

    def json_body(req):
        try:
            return json.loads(req.body or b"{}")
        except ValueError:
            return None

    def json_answer(status, obj):
        return {"status": status, "body_text": json.dumps(obj), "content_type": "application/json"}

    def viewer(req, m):
        msg = json_body(req)
        if not isinstance(msg, dict):
            return json_answer(400, {"error": "a JSON object is expected"})
        prefix, what, cid = m.group("prefix"), m.group("what"), m.group("id")
        try:
            if what == "connect" and req.method == "POST" and cid is None:
                return json_answer(200, connect(prefix, msg))
            if cid is None:
                return None
            cid = int(cid)
            if what == "offer" and req.method == "GET":
                wait = 0
                for part in req.query.split("&"):
                    name, _, value = part.partition("=")
                    if name == "wait_ms" and value.isdigit():
                        wait = int(value)
                found = offer(prefix, cid, wait)
                if found is None:
                    return json_answer(404, {"error": "no offer yet"})
                return json_answer(200, {"offer": found})
            if what in ("answer", "relay") and req.method == "POST":
                return json_answer(200, connect_action(prefix, cid, msg, what == "relay"))
        except ValueError as e:
            return json_answer(409, {"error": str(e)})
        return None

    add_route("POST", r"(?P<prefix>.*)/1\.6/peer", poll)
    add_route("*", r"(?P<prefix>.*)/viewer/(?P<what>connect|offer|answer|relay)(?:/(?P<id>[0-9]+))?",
              viewer)

    # -- control operations

    def set_op(msg):
        with _cond:
            t = table(msg.get("prefix", ""))
            if "poll_timeout" in msg:
                t.poll_timeout = msg["poll_timeout"]
            if "hold_ms" in msg:
                t.hold_ms = msg["hold_ms"]
            if "manual" in msg:
                t.manual = msg["manual"]
        return {"ok": True}

    def queue_op(msg):
        with _cond:
            t = table(msg.get("prefix", ""))
            raw = [dict(a, _raw=True) if isinstance(a, dict) else a
                   for a in msg.get("actions", [])]
            t.queue(t.server(msg), raw, msg.get("release", False))
        return {"ok": True}

    def release_op(msg):
        with _cond:
            t = table(msg.get("prefix", ""))
            t.release[t.server(msg)] = msg.get("reply", True)
            _cond.notify_all()
        return {"ok": True}

    def refresh_op(msg):
        with _cond:
            t = table(msg.get("prefix", ""))
            t.queue(t.server(msg), [refresh_action(msg.get("parameters", {}))])
        return {"ok": True}

    def end_op(msg):
        params = {"action": "end-connection"}
        for field, name in (("viewer_id", "viewer-id"), ("server_id", "server-id")):
            if field in msg:
                params[name] = msg[field]
        return refresh_op(dict(msg, parameters=params))

    def state_op(msg):
        with _cond:
            t = table(msg.get("prefix", ""))
            return {"ok": True, "held": sum(t.held.values()), "polls": list(t.polls),
                    "offers": {str(k): v for k, v in t.offers.items()},
                    "servers": sorted(set(p["server"] for p in t.polls))}

    def viewer_op(name):
        def op(msg):
            prefix = msg.get("prefix", "")
            if name == "connect":
                return connect(prefix, msg)
            if name == "offer":
                found = offer(prefix, msg["id"], msg.get("wait_ms", 0))
                return {"ok": found is not None, "offer": found}
            return connect_action(prefix, msg["id"], msg, name == "relay")
        return op

    control["rdv_set"] = set_op
    control["rdv_queue"] = queue_op
    control["rdv_release"] = release_op
    control["rdv_refresh"] = refresh_op
    control["rdv_end_connection"] = end_op
    control["rdv_state"] = state_op
    for name in ("connect", "offer", "answer", "relay"):
        control["rdv_" + name] = viewer_op(name)

    def reset():
        with _cond:
            tables.clear()
            _cond.notify_all()

    state.resets.append(reset)
