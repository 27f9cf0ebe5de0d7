"""The fake cloud's TURN reservation service, loaded by fakecloud.py with
every other svc_*.py here.

  POST PREFIX/1.6/turn   a BED map with "rns/complete-correlation-id"
                         (integer), optional "rns/region-name" and
                         "stn/transfer-bandwidth". Answered with
                         {"rns/turn-params": PARAMS} and, when a bandwidth is
                         set, "stn/transfer-bandwidth" (the smaller of the
                         asked and the set one); 400 for a body without an
                         integer id, 409 for an id not among the open ones
                         (when they are set), STATUS when one is set.
  {"op": "turn_set", "prefix": PREFIX, "params": {BED map in JSON form},
   "correlation_ids": [ID...] (optional), "bandwidth": N (optional),
   "status": STATUS (optional)}
"""

import threading

_lock = threading.Lock()


def register(add_route, control, state):
    prefixes = {}  # prefix -> the reservation table

    def serve(req, m):
        with _lock:
            table = prefixes.get(m.group("prefix"))
        if table is None:
            return None
        if table.get("status"):
            return {"status": table["status"]}
        body = req.bed if isinstance(req.bed, dict) else {}
        cid = body.get("rns/complete-correlation-id")
        if not isinstance(cid, int) or isinstance(cid, bool):
            return {"status": 400}
        open_ids = table.get("correlation_ids")
        if open_ids is not None and cid not in open_ids:
            return {"status": 409}
        reply = {"rns/turn-params": table["params"]}
        granted = table.get("bandwidth")
        if granted is not None:
            asked = body.get("stn/transfer-bandwidth")
            reply["stn/transfer-bandwidth"] = granted if asked is None else min(asked, granted)
        return {"status": 200, "body_bed": reply}

    def set_op(msg):
        with _lock:
            prefixes[msg.get("prefix", "")] = {
                "params": msg["params"], "correlation_ids": msg.get("correlation_ids"),
                "bandwidth": msg.get("bandwidth"), "status": msg.get("status")}
        return {"ok": True}

    add_route("POST", r"(?P<prefix>.*)/1\.6/turn", serve)
    control["turn_set"] = set_op
    state.resets.append(prefixes.clear)
