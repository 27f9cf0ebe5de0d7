#!/usr/bin/env python3
"""The fake cloud of libs/hosted with the cloud directory added: the same
command line, control socket and scripted answers (see fakecloud.py), and
these routes on every server, each server standing for one directory node:

  POST   .../directory/1.0/servers           register with a join token
  POST   .../directory/1.0/servers/ID        renew (Basic ID:SECRET)
  GET    .../directory/1.0/servers/ID        read the entry
  DELETE .../directory/1.0/servers/ID        unregister: 204, 404 unknown
  GET    .../directory/1.0/servers/ID/ready  {"changes": "pending"} as often
                                             as "pending" says, then "none"
  POST   .../directory/1.0/servers/ID/code   a one-time code: {"code": C,
                                             "expiry": ISO-8601, 10 min on}

A request for a known server without its Basic credentials gets 401, an
unknown server 404. Refusals carry {"errors": [{"code": ...}]}.

Control operations:
  {"op": "directory_set", "tokens": {TOKEN: TEAMID}, "groups": [NAME...],
   "renew_secs": N, "pending": K, "refresh_required": BOOL,
   "team_without_id": BOOL}
      (each optional) the join tokens, the groups a team has (others are
      not added: 201 with the Warning 299 "NotAllGroupsAdded"), the renewal
      period, the propagation checks answered "pending", whether answers
      ask for a principal refresh, and whether their team leaves its
      optional "_id" out
  {"op": "directory_servers"} -> {"servers": {ID: {"name", "team",
      "groups", "secret", "principal"}}}
  {"op": "directory_delete", "id": ID}  the server is gone from the table
  {"op": "directory_codes"} -> {"codes": [[ID, CODE]...]} the one-time codes
      handed out, in order
  {"op": "date_skew", "secs": N}  every "Date" header runs N s ahead
"""

import base64
import datetime
import email.utils
import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "hosted", "test", "fakecloud"))

import fakecloud  # noqa: E402

_lock = threading.Lock()
_config = {}
_servers = {}
_counter = [0]
_skew = [0]
_codes = []


def _reset():
    with _lock:
        _config.clear()
        _config.update({"tokens": {}, "groups": None, "renew_secs": 86400, "pending": 0,
                        "refresh_required": False, "team_without_id": False})
        _servers.clear()
        _codes.clear()
        _skew[0] = 0


def _now():
    return time.time() + _skew[0]


def _iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S.000Z")


def _json(status, obj, headers=None):
    a = {"status": status, "body_text": json.dumps(obj), "content_type": "application/json"}
    if headers:
        a["headers"] = headers
    return a


def _errors(status, *codes, field=None):
    errs = [{"code": c} for c in codes]
    if field:
        errs.append({"code": "Invalid", "field": field})
    return _json(status, {"errors": errs})


def _body(request):
    try:
        return json.loads(request.body.decode() or "{}")
    except ValueError:
        return None


def _registration(sid, s, with_password):
    out = {
        "serverId": sid,
        "name": s["name"],
        "serverSecret": s["secret"],
        "principalName": s["principal"],
        "renewFrom": _iso(_now() + _config["renew_secs"]),
        "team": {"_id": s["team"], "name": "Team " + s["team"], "rootId": "root-" + s["team"],
                 "plan": {"maxServers": 10, "maxTechnicians": 2, "maxViewersPerTeam": 2147483647,
                          "maxOdaViewersPerTeam": 3, "_active": True},
                 "_expandedRoles": ["server"], "_restrictedReasons": []},
    }
    if _config["team_without_id"]:
        del out["team"]["_id"]
    if with_password:
        out["principalPassword"] = s["password"]
    if _config["refresh_required"]:
        out["principalRefreshRequired"] = True
    return out


def _known(request, sid):
    """(server, None) when the request carries the server's credentials,
    else (None, the refusal)."""
    s = _servers.get(sid)
    if s is None:
        return None, _errors(404, "NotFound")
    want = "Basic " + base64.b64encode(("%s:%s" % (sid, s["secret"])).encode()).decode()
    if request.header("Authorization") != want:
        return None, _errors(401, "Unauthorized")
    return s, None


def _register(request, m):
    body = _body(request)
    if body is None:
        return _errors(400, "BadJson")
    with _lock:
        team = _config["tokens"].get(body.get("token"))
        if team is None:
            return _errors(401, "InvalidToken")
        _counter[0] += 1
        sid = "srv-%d" % _counter[0]
        wanted = body.get("groupNames", [])
        known = _config["groups"]
        added = [g for g in wanted if known is None or g in known]
        s = {"name": body.get("name"), "team": team, "groups": added, "data": body.get("data"),
             "secret": "secret-%d-%s" % (_counter[0], os.urandom(4).hex()),
             "principal": "principal-%d" % _counter[0],
             "password": "pw-%d-%s" % (_counter[0], os.urandom(4).hex()),
             "ready_left": _config["pending"]}
        _servers[sid] = s
        headers = {}
        if len(added) != len(wanted):
            headers["Warning"] = '199 - "Other", 299 - "NotAllGroupsAdded"'
        return _json(201, _registration(sid, s, True), headers)


def _one(request, m):
    sid = m.group("id")
    with _lock:
        s, refused = _known(request, sid)
        if refused:
            return refused
        if request.method == "DELETE":
            del _servers[sid]
            return {"status": 204}
        if request.method == "GET":
            return _json(200, {"serverId": sid, "name": s["name"], "teamId": s["team"],
                               "serverPrincipal": s["principal"],
                               "entryId": "0123456789abcdef0123456789abcdef",
                               "data": {"groups": s["groups"]}})
        body = _body(request) or {}
        refresh = bool(body.get("refreshPrincipal"))
        if refresh:
            _counter[0] += 1
            s["principal"] = "principal-%d" % _counter[0]
            s["password"] = "pw-%d-%s" % (_counter[0], os.urandom(4).hex())
            s["ready_left"] = _config["pending"]
        if "name" in body:
            s["name"] = body["name"]
        return _json(200, _registration(sid, s, refresh))


def _ready(request, m):
    with _lock:
        s, refused = _known(request, m.group("id"))
        if refused:
            return refused
        if s["ready_left"] > 0:
            s["ready_left"] -= 1
            return _json(200, {"changes": "pending"})
        return _json(200, {"changes": "none"})


def _code(request, m):
    sid = m.group("id")
    with _lock:
        s, refused = _known(request, sid)
        if refused:
            return refused
        _counter[0] += 1
        code = "%09d" % (100000000 + _counter[0])
        _codes.append([sid, code])
        return _json(200, {"code": code, "expiry": _iso(_now() + 600)})


def _codes_list(msg):
    with _lock:
        return {"ok": True, "codes": list(_codes)}


def _set(msg):
    with _lock:
        for k in ("tokens", "groups", "renew_secs", "pending", "refresh_required",
                  "team_without_id"):
            if k in msg:
                _config[k] = msg[k]
    return {"ok": True}


def _list(msg):
    with _lock:
        return {"ok": True, "servers": {
            sid: {"name": s["name"], "team": s["team"], "groups": s["groups"],
                  "secret": s["secret"], "principal": s["principal"]}
            for sid, s in _servers.items()}}


def _delete(msg):
    with _lock:
        _servers.pop(msg.get("id"), None)
    return {"ok": True}


def _date_skew(msg):
    _skew[0] = int(msg.get("secs", 0))
    return {"ok": True}


def _date_time_string(self, timestamp=None):
    return email.utils.formatdate((timestamp or time.time()) + _skew[0], usegmt=True)


def register(add_route, control, state):
    base = r"(?:/[^/]+)*/directory/1\.0/servers"
    add_route("GET", base + r"/(?P<id>[^/]+)/ready", _ready)
    add_route("POST", base + r"/(?P<id>[^/]+)/code", _code)
    add_route("POST", base, _register)
    add_route("*", base + r"/(?P<id>[^/]+)", _one)
    control.update({"directory_set": _set, "directory_servers": _list,
                    "directory_delete": _delete, "date_skew": _date_skew,
                    "directory_codes": _codes_list})
    state.resets.append(_reset)
    _reset()


if __name__ == "__main__":
    register(fakecloud.add_route, fakecloud.CONTROL, fakecloud.STATE)
    fakecloud.Handler.date_time_string = _date_time_string
    sys.exit(fakecloud.main(sys.argv[1:]))
