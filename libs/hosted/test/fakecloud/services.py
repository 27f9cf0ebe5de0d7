"""The cloud services the fake plays, each a few routes and control
operations over tables that a test fills. Scripted answers still come first,
so a test can make any service fail once.

  bootstrap servers   GET BASE/N: the configuration numbered N of BASE on one
                      server; {"op": "bootstrap_set", "server": S,
                      "path": BASE, "configs": {"N": ANSWER, ...}};
                      {"op": "bootstrap_order", ...}: the order the client
                      should try them in (below)
  Discovery           GET or PUT PREFIX/1.6/service/NAME: the reply of NAME
                      (a BED map in JSON form) or a status; with "auth" set
                      a request without that Authorization value gets 401,
                      one with another value 403. A PUT's
                      "dsy/exclude-service-uris" are kept.
                      {"op": "discovery_set", "prefix": PREFIX,
                       "services": {NAME: {BED map} | STATUS},
                       "auth": VALUE (optional)}
                      {"op": "discovery_excludes"} -> {"excludes":
                       [{"prefix", "name", "uris"}...]}
  region servers      GET .../region on server S: {"any/name": NAME} after
                      DELAY ms; {"op": "region_set", "server": S,
                      "name": NAME, "delay_ms": DELAY}
  audit sink          PUT .../1.6/audit: STATUS (200), or the next of
                      STATUSES, after DELAY ms; the log holds the events,
                      and the sink counts the audit requests it held at
                      once; {"op": "audit_set", "status": STATUS,
                      "statuses": [STATUS...], "delay_ms": DELAY} (each
                      optional) -> {"max_in_flight": N}

A new service: a function register(add_route, control, state) below, called
from register_all, that also hands state.resets the function emptying its
tables.
"""

import threading

_lock = threading.Lock()


def _bootstrap(add_route, control, state):
    tables = {}  # (server, base) -> {number: answer}

    def serve(req, m):
        with _lock:
            configs = tables.get((req.server, m.group("base")))
            if configs is None:
                return None
            return dict(configs.get(m.group("n"), {"status": 404}))

    def set_op(msg):
        with _lock:
            key = (msg.get("server", 0), msg["path"])
            tables.setdefault(key, {}).update(msg.get("configs", {}))
        return {"ok": True}

    add_route("GET", r"(?P<base>.*)/(?P<n>[0-9]+)", serve)
    control["bootstrap_set"] = set_op
    control["bootstrap_order"] = _bootstrap_order
    state.resets.append(tables.clear)


# ---------------------------------------------------------------------------
# The client's seeded order of bootstrap URLs, worked out here on its own so
# that a test compares the client's attempts against an independent reading.
#
#   {"op": "bootstrap_order", "mode": "sequence", "seed_text": TEXT,
#    "uris": [BASE...], "config_count": N} -> {"order": [URL...]}
#       the numbered URLs of a first configuration in the order tried
#   {"op": "bootstrap_order", "mode": "info", "seed_text": HOST, "uris": [...],
#    "config_count": N, "preferred": URL (optional), "max": M}
#       one random configuration of each server, the preferred URL first

_M64 = (1 << 64) - 1


def _fnv1a_signed(text):
    h = 0xCBF29CE484222325
    for b in text.encode():
        if b >= 0x80:
            b -= 0x100
        h = ((h ^ (b & _M64)) * 0x100000001B3) & _M64
    return h


class _Pcg32:
    def __init__(self, seed, inc):
        self.state, self.inc = 0, inc | 1
        self.next()
        self.state = (self.state + seed) & _M64
        self.next()

    def next(self):
        old = self.state
        self.state = (old * 0x5851F42D4C957F2D + self.inc) & _M64
        x = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        rot = old >> 59
        return ((x >> rot) | (x << ((32 - rot) & 31))) & 0xFFFFFFFF


class _SeededBytes:
    """Two generators with the fixed increments 1 and 3; each pair of draws
    gives eight bytes, the first draw's little-endian, then the second's."""

    def __init__(self, seed):
        self.a, self.b = _Pcg32(seed, 1), _Pcg32(seed, 3)
        self.buf = b""

    def u32(self):  # big-endian
        if len(self.buf) < 4:
            self.buf += self.a.next().to_bytes(4, "little") + self.b.next().to_bytes(4, "little")
        v, self.buf = int.from_bytes(self.buf[:4], "big"), self.buf[4:]
        return v

    def below(self, n):
        threshold = ((1 << 32) - n) % n
        for _ in range(9):
            v = self.u32()
            if v >= threshold:
                break
        return v % n


def _shuffle(items, rng):
    for i in range(1, len(items)):
        j = rng.below(i + 1)
        items[i], items[j] = items[j], items[i]


def _bootstrap_order(msg):
    seed = _fnv1a_signed(msg.get("seed_text") or "")
    uris, count = msg["uris"], msg["config_count"]
    if msg.get("mode", "sequence") == "sequence":
        queue = ["%s/%d" % (u, n) for u in uris for n in range(count)]
        _shuffle(queue, _SeededBytes(seed))
    else:
        preferred = msg.get("preferred")
        rng = _SeededBytes(seed)
        queue = ["%s/%d" % (u, rng.below(count)) for u in uris
                 if not (preferred and preferred.startswith(u))]
        _shuffle(queue, _SeededBytes(seed))
        if preferred:
            queue.append(preferred)
        queue = queue[:msg.get("max", len(queue))]
    return {"ok": True, "order": list(reversed(queue))}


def _discovery(add_route, control, state):
    prefixes = {}  # prefix -> {"services": {...}, "auth": value or None}
    excludes = []

    def serve(req, m):
        with _lock:
            table = prefixes.get(m.group("prefix"))
            if table is None:
                return None
            auth = table.get("auth")
            if auth is not None:
                given = req.header("Authorization")
                if given is None:
                    return {"status": 401}
                if given != auth:
                    return {"status": 403}
            if req.method == "PUT" and isinstance(req.bed, dict):
                excludes.append({"prefix": m.group("prefix"), "name": m.group("name"),
                                 "uris": req.bed.get("dsy/exclude-service-uris")})
            reply = table["services"].get(m.group("name"), 204)
        if isinstance(reply, int):
            return {"status": reply}
        return {"status": 200, "body_bed": reply}

    def set_op(msg):
        with _lock:
            prefixes[msg.get("prefix", "")] = {"services": dict(msg.get("services", {})),
                                               "auth": msg.get("auth")}
        return {"ok": True}

    def excludes_op(msg):
        with _lock:
            return {"ok": True, "excludes": list(excludes)}

    add_route("*", r"(?P<prefix>.*)/1\.6/service/(?P<name>[^/]+)", serve)
    control["discovery_set"] = set_op
    control["discovery_excludes"] = excludes_op
    state.resets.append(lambda: (prefixes.clear(), excludes.clear()))


def _region(add_route, control, state):
    servers = {}  # server -> (name, delay)

    def serve(req, m):
        with _lock:
            entry = servers.get(req.server)
        if entry is None:
            return None
        return {"status": 200, "delay_ms": entry[1], "body_bed": {"any/name": entry[0]}}

    def set_op(msg):
        with _lock:
            servers[msg["server"]] = (msg["name"], msg.get("delay_ms", 0))
        return {"ok": True}

    add_route("GET", r".*/region", serve)
    control["region_set"] = set_op
    state.resets.append(servers.clear)


def _audit(add_route, control, state):
    sink = {}

    def reset():
        sink.update(status=200, statuses=[], delay_ms=0, in_flight=0, max_in_flight=0)

    def serve(req, m):
        with _lock:
            sink["in_flight"] += 1
            sink["max_in_flight"] = max(sink["max_in_flight"], sink["in_flight"])
            status = sink["statuses"].pop(0) if sink["statuses"] else sink["status"]
            delay = sink["delay_ms"]
        # Held here rather than by the answer's delay, so that the count
        # covers the wait.
        try:
            if delay:
                state.stopping.wait(delay / 1000.0)
        finally:
            with _lock:
                sink["in_flight"] -= 1
        return {"status": status}

    def set_op(msg):
        with _lock:
            for key in ("status", "statuses", "delay_ms"):
                if key in msg:
                    sink[key] = msg[key]
            return {"ok": True, "max_in_flight": sink["max_in_flight"]}

    reset()
    add_route("PUT", r".*/1\.6/audit", serve)
    control["audit_set"] = set_op
    state.resets.append(reset)


def register_all(add_route, control, state):
    for register in (_discovery, _region, _audit, _bootstrap):
        register(add_route, control, state)
