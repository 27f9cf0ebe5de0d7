"""The cloud services the fake plays, each a few routes and control
operations over tables that a test fills. Scripted answers still come first,
so a test can make any service fail once.

  bootstrap servers   GET BASE/N: the configuration numbered N of BASE on one
                      server; {"op": "bootstrap_set", "server": S,
                      "path": BASE, "configs": {"N": ANSWER, ...}}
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
    # The order the client should try the servers in (bootorder.py).
    import bootorder

    control["bootstrap_order"] = bootorder.order_op
    state.resets.append(tables.clear)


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
