#!/usr/bin/env python3
"""A stand-in for uhttpd with LuCI's page route and rpcd's ubus endpoint.

Serves the app's views (htdocs), a page per node of the app's menu.d file
that loads the stand-in runtime, and /ubus/: JSON-RPC "call" requests, one
or a batch, each checked against the session and the app's acl.d file and
answered by running the app's exec plugin as rpcd does ("list", then
"call METHOD" with the arguments on standard input). Every ubus call is
appended, as JSON, to the call log.

Sessions: GET /login?user=NAME sets the sysauth cookie; users are "root"
(read and write on every ACL group) and "viewer" (read only).
"""
import argparse
import http.cookies
import http.server
import json
import os
import secrets
import subprocess
import sys
import threading
import urllib.parse

USERS = {"root": {"read": ["*"], "write": ["*"]}, "viewer": {"read": ["*"], "write": []}}

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{title} - LuCI</title>
<style>
body {{ font-family: sans-serif; margin: 0; background: #f4f5f7; color: #222; font-size: 14px; }}
header {{ background: #1f3a5f; color: #fff; padding: 10px 20px; font-size: 18px; }}
nav {{ background: #fff; border-bottom: 1px solid #ddd; padding: 0 20px; }}
nav a {{ display: inline-block; padding: 10px 14px; color: #1f3a5f; text-decoration: none; }}
nav a.active {{ border-bottom: 3px solid #1f3a5f; font-weight: bold; }}
main {{ padding: 10px 20px; }}
table.table {{ border-collapse: collapse; background: #fff; width: 100%; margin-bottom: 12px; }}
.td, .th {{ border-bottom: 1px solid #e4e4e4; padding: 6px 8px; text-align: left; }}
.th {{ background: #eef1f5; }}
.btn {{ padding: 4px 10px; margin: 2px; border: 1px solid #888; border-radius: 3px; background: #fff; cursor: pointer; }}
.alert-message {{ padding: 8px 12px; margin: 6px 0; border-radius: 3px; background: #e8f0fe; }}
.alert-message.error {{ background: #fde8e8; }} .alert-message.warning {{ background: #fff4d6; }}
.fl-health-healthy, .fl-proxied {{ color: #17773a; }} .fl-health-degraded {{ color: #a36200; }}
.fl-health-critical {{ color: #b00020; }}
.cbi-value {{ margin: 4px 0; }} .cbi-value-title {{ display: inline-block; width: 120px; }}
#modal {{ display: none; position: fixed; inset: 0; background: rgba(0,0,0,.4); }}
.modal {{ background: #fff; margin: 80px auto; padding: 16px; width: 480px; border-radius: 4px; }}
pre {{ background: #fff; padding: 8px; overflow: auto; max-height: 240px; font-size: 12px; }}
</style>
<script>window.LUCI_ENV = {env};</script>
<script src="/luci-static/resources/luci.js"></script>
</head><body>
<header>OpenWrt · LuCI</header>
<nav>{tabs}</nav>
<main><div id="notifications"></div><div id="view">Loading view…</div></main>
<div id="modal"></div>
</body></html>
"""


class State:
    def __init__(self, args):
        self.app = args.app
        self.runtime = args.runtime
        self.plugin = os.path.join(args.app, "root/usr/libexec/rpcd/luci.ferrolane")
        self.calls_log = args.calls
        self.manual_clock = args.manual_clock
        self.sessions = {}
        self.lock = threading.Lock()
        with open(os.path.join(args.app, "root/usr/share/luci/menu.d/luci-app-ferrolane.json")) as f:
            self.menu = json.load(f)
        with open(os.path.join(args.app, "root/usr/share/rpcd/acl.d/luci-app-ferrolane.json")) as f:
            self.acl = json.load(f)
        self.methods = None

    def grants(self, user, level):
        """(object, method) pairs the user's ACL groups grant at this level."""
        out = set()
        allowed = USERS[user][level]
        for group, levels in self.acl.items():
            if "*" not in allowed and group not in allowed:
                continue
            for obj, methods in levels.get(level, {}).get("ubus", {}).items():
                for m in methods:
                    out.add((obj, m))
        return out

    def permitted(self, user, obj, method):
        g = self.grants(user, "read") | self.grants(user, "write")
        return (obj, method) in g or (obj, "*") in g

    def plugin_methods(self):
        if self.methods is None:
            out = subprocess.run([self.plugin, "list"], capture_output=True, timeout=30, check=True)
            self.methods = json.loads(out.stdout)
        return self.methods


def jsonrpc_error(rid, code, message):
    return {"jsonrpc": "2.0", "id": rid, "error": {"code": code, "message": message}}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, fmt, *args):
        sys.stderr.write("standin: " + (fmt % args) + "\n")

    def send(self, status, body, ctype="text/html; charset=utf-8", headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def session(self):
        c = http.cookies.SimpleCookie(self.headers.get("Cookie", ""))
        sid = c["sysauth"].value if "sysauth" in c else ""
        with self.state.lock:
            return sid, self.state.sessions.get(sid)

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        st = self.state
        if url.path == "/login":
            user = urllib.parse.parse_qs(url.query).get("user", [""])[0]
            if user not in USERS:
                return self.send(403, "no such user")
            sid = secrets.token_hex(16)
            with st.lock:
                st.sessions[sid] = user
            return self.send(200, "logged in as " + user, headers=[("Set-Cookie", "sysauth=%s; Path=/" % sid)])
        if url.path == "/luci-static/resources/luci.js":
            with open(st.runtime, "rb") as f:
                return self.send(200, f.read(), "application/javascript")
        if url.path.startswith("/luci-static/resources/view/"):
            rel = os.path.normpath(url.path[len("/luci-static/"):])
            path = os.path.join(st.app, "htdocs/luci-static", rel)
            if rel.startswith("..") or not os.path.isfile(path):
                return self.send(404, "not found")
            with open(path, "rb") as f:
                return self.send(200, f.read(), "application/javascript")
        if url.path.startswith("/cgi-bin/luci/"):
            return self.page(url.path[len("/cgi-bin/luci/"):].strip("/"))
        self.send(404, "not found")

    def page(self, node):
        sid, user = self.session()
        if user is None:
            return self.send(403, "login required")
        st = self.state
        entry = st.menu.get(node)
        if entry is None:
            return self.send(404, "no such page")
        if entry["action"]["type"] == "firstchild":
            kids = sorted((v.get("order", 0), k) for k, v in st.menu.items() if k.startswith(node + "/"))
            return self.send(302, "", headers=[("Location", "/cgi-bin/luci/" + kids[0][1])])
        parent = node.rsplit("/", 1)[0]
        acl = st.menu.get(parent, {}).get("depends", {}).get("acl", [])
        if not all(g in st.acl and ("*" in USERS[user]["read"] or g in USERS[user]["read"]) for g in acl):
            return self.send(403, "access denied")
        tabs = "".join('<a href="/cgi-bin/luci/%s"%s>%s</a>' % (k, ' class="active"' if k == node else "", v["title"])
                       for _, k, v in sorted((v.get("order", 0), k, v) for k, v in st.menu.items()
                                             if k.startswith(parent + "/")))
        env = {"sessionid": sid, "ubuspath": "/ubus/", "resource": "/luci-static/resources",
               "viewpath": entry["action"]["path"], "manualClock": st.manual_clock}
        self.send(200, PAGE.format(title=entry["title"], env=json.dumps(env), tabs=tabs))

    def do_POST(self):
        if self.path.rstrip("/") != "/ubus":
            return self.send(404, "not found")
        length = int(self.headers.get("Content-Length", "0"))
        try:
            req = json.loads(self.rfile.read(length))
        except ValueError:
            return self.send(400, json.dumps(jsonrpc_error(None, -32700, "Parse error")), "application/json")
        batch = req if isinstance(req, list) else [req]
        replies = [self.call(r) for r in batch]
        with open(self.state.calls_log, "a") as f:
            f.write(json.dumps({"batch": len(batch), "calls": [r.get("params", [None] * 3)[1:3] for r in batch]}) + "\n")
        self.send(200, json.dumps(replies if isinstance(req, list) else replies[0]), "application/json")

    def call(self, r):
        rid = r.get("id")
        params = r.get("params") or []
        if r.get("method") != "call" or len(params) < 3:
            return jsonrpc_error(rid, -32600, "Invalid request")
        sid, obj, method = params[0], params[1], params[2]
        args = params[3] if len(params) > 3 else {}
        st = self.state
        with st.lock:
            user = st.sessions.get(sid)
        # rpcd's session check on every call, then the ACL.
        if user is None or not st.permitted(user, obj, method):
            return jsonrpc_error(rid, -32002, "Access denied")
        if obj != "luci.ferrolane":
            return jsonrpc_error(rid, -32000, "Object not found")
        if method not in st.plugin_methods():
            return jsonrpc_error(rid, -32601, "Method not found")
        out = subprocess.run([st.plugin, "call", method], input=json.dumps(args).encode(),
                             capture_output=True, timeout=30)
        try:
            reply = json.loads(out.stdout)
        except ValueError:
            reply = None
        if out.returncode != 0 or not isinstance(reply, dict):
            sys.stderr.write("standin: plugin %s failed: %r %r\n" % (method, out.stdout, out.stderr))
            return {"jsonrpc": "2.0", "id": rid, "result": [9]}
        return {"jsonrpc": "2.0", "id": rid, "result": [0, reply]}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--app", required=True)
    p.add_argument("--runtime", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--calls", required=True)
    p.add_argument("--manual-clock", action="store_true")
    args = p.parse_args()
    Handler.state = State(args)
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
