#!/usr/bin/env python3
"""Chaos episodes against the real daemon and ferrolane-cc over TLS.

Each episode starts a fresh control centre and gateway in a private mount
and network namespace, hammers the gateway with concurrent registrations,
heartbeats and unregistrations over a few agents and MACs while the centre
and the router scripts misbehave and the gateway is stopped (SIGTERM) or
killed (SIGKILL) and started again, then turns every fault off, waits for
quiet, stops and starts the gateway once more in order and checks what the
registry, the state files, the router and the centre's ledger hold.

    chaos.py [--episodes N] [--seed S] [--build DIR]

What is checked once every fault is off and the gateway has been stopped
and started in order: the running and the persistent state file parse and
equal the registry, and the restart brings the registry back unchanged; an
orderly stop leaves no instance of a device running and no redirect; no two
devices share a slot, port, lease or agent; every registered device with a
lease has its instance on its port and its redirect, and every redirect and
instance belongs to a registered device; every device's lease is live at
the centre under its agent and MAC; every lease the centre holds belongs to
a device. `check_world` says which exceptions a kill or a misbehaving centre
make legitimate. The gateway must never exit unasked, must answer after the
faults end, and must end within its 10 s shutdown budget on every SIGTERM.

Episode i runs with seed S+i; `--seed X --episodes 1` replays episode X:
the same operations, fault settings and signal moments, in the same order
per worker (thread interleavings and the scripts' own draws still vary).
Exit status 0 when no episode broke an invariant, 1 otherwise.
"""

import argparse
import http.client
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
ETC = "/etc/ferrolane"
TMP_STATE = "/tmp/ferrolane"
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
PORT = 18080
SHUTDOWN_BUDGET = 10.0
# Signal delivery, the last log flush and process exit on a busy machine
# come on top of the daemon's own budget.
SHUTDOWN_SLACK = 3.0

AGENTS = [(f"chaos-key-{i}", f"chaos-secret-{i}", f"agent-{i}") for i in range(4)]
# Known to the centre only: registers as a dynamic agent.
DYNAMIC = ("chaos-dyn-key", "chaos-dyn-secret", "agent-dyn")
MACS = [f"02:00:00:00:00:{i:02x}" for i in range(7)]
MAX_DEVICES = 5

CENTRE_FAULTS = ["fail", "garbage", "drop", "stall", "lost"]
MAX_STALL_SECONDS = 11  # beyond the gateway's 10 s client limit
SCRIPT_FAULTS = [
    ("start-redsocks.sh", "fail"), ("start-redsocks.sh", "hang"), ("start-redsocks.sh", "slow"),
    ("add-device-proxy.sh", "fail"), ("add-device-proxy.sh", "hang"), ("add-device-proxy.sh", "slow"),
    ("check-redsocks-alive.sh", "fail"), ("*", "slow"),
]
HANG_SECONDS = 12
with open("/proc/stat") as _f:
    BOOT_TIME = next(int(line.split()[1]) for line in _f if line.startswith("btime "))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# The supervision loop's intervals are built in: its first proxy sweep comes
# 40 s after start-up and takes a few seconds of probes. Some episodes end
# with a phase that lets one sweep run.
SWEEP_UPTIME = 52
SWEEP_SHARE = 0.15


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def enter_namespace():
    """Re-runs this script in private mount and network namespaces with
    overlays over /etc and /tmp; returns once inside."""
    if os.environ.get("FL_CHAOS_INSIDE") == "1":
        return
    if os.environ.get("FL_EXEC_PREFIX"):
        # Under an emulator the episodes measure the emulator, not the gateway.
        print("skip: cross build")
        sys.exit(77)
    if os.geteuid() != 0:
        print("skip: needs root")
        sys.exit(77)
    for tool in ("unshare", "mount", "ip", "openssl"):
        if shutil.which(tool) is None:
            print(f"skip: {tool} not installed")
            sys.exit(77)
    env = dict(os.environ, FL_CHAOS_INSIDE="1")
    os.execvpe("unshare", ["unshare", "-m", "-n", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:], env)


class World:
    """The namespace's files: overlays, the test CA, scripts and config."""

    def __init__(self, build):
        self.build = build
        self.bin = os.path.join(build, "ferrolane")
        self.cc = os.path.join(build, "ferrolane-cc")
        for b in (self.bin, self.cc):
            if not os.access(b, os.X_OK):
                print(f"FAIL: {b} not built")
                sys.exit(1)
        sh("ip", "link", "set", "lo", "up")
        self.work = tempfile.mkdtemp(prefix="fl-chaos.", dir="/var/tmp")
        for d, target in (("etc", "/etc"), ("tmp", "/tmp")):
            up, wk = os.path.join(self.work, d + "-upper"), os.path.join(self.work, d + "-work")
            os.makedirs(up)
            os.makedirs(wk)
            sh("mount", "-t", "overlay", "overlay", "-o", f"lowerdir={target},upperdir={up},workdir={wk}", target)
        self.dir = os.path.join(self.work, "run")
        self.state = os.path.join(self.work, "router")
        os.makedirs(self.dir)
        self.make_tls()
        with open(os.path.join(HERE, "fake-script.sh")) as f:
            self.fake = f.read().replace("@STATE@", self.state)
        self.failures = os.path.join(build, "chaos-failures")

    def cleanup(self):
        for m in (BUNDLE, "/tmp", "/etc"):
            subprocess.run(["umount", m], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.work, ignore_errors=True)

    def make_tls(self):
        d = self.dir
        run = lambda *a: sh(*a, cwd=d)
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-days", "2", "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=Ferrolane Chaos CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(d, "server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.crt")
        shutil.copy(os.path.join(d, "ca.crt"), os.path.join(d, "bundle.pem"))
        sh("mount", "--bind", os.path.join(d, "bundle.pem"), BUNDLE)
        agents = [{"api_key": k, "api_secret": s, "agent_id": a, "agent_name": a} for k, s, a in AGENTS + [DYNAMIC]]
        with open(os.path.join(d, "agents.json"), "w") as f:
            json.dump({"agents": agents}, f)
        pool = [{"host": f"192.0.2.{i}", "port": 1080, "user": f"u{i}", "pass": f"chaos-pass-{i}",
                 "province": "Zhejiang", "city": "Hangzhou", "public_ip": f"198.51.100.{i}"} for i in range(1, 5)]
        with open(os.path.join(d, "pool.json"), "w") as f:
            json.dump(pool, f)

    def reset(self):
        """A clean gateway and router for the next episode."""
        for p in (ETC, TMP_STATE, self.state):
            shutil.rmtree(p, ignore_errors=True)
        for sub in ("inst", "redir", "run"):
            os.makedirs(os.path.join(self.state, sub))
        os.makedirs(os.path.join(ETC, "scripts"))
        for s in sorted(os.listdir(os.path.join(SRC, "scripts", "router"))):
            if s.endswith(".sh") and s != "lib.sh":
                p = os.path.join(ETC, "scripts", s)
                with open(p, "w") as f:
                    f.write(self.fake)
                os.chmod(p, 0o755)
        allowed = "".join(f"  - api_key: {k}\n    api_secret: {s}\n    agent_id: {a}\n    agent_name: {a}\n"
                          for k, s, a in AGENTS)
        with open(os.path.join(ETC, "config.yaml"), "w") as f:
            f.write(f"gateway_name: chaos-gw\nnetwork:\n  lan_interface: lo\n  gateway_ip: 127.0.0.1\n"
                    f"  upstream_interface: lo\n  max_devices: {MAX_DEVICES}\n"
                    f"control_center:\n  api_url: https://127.0.0.1:{{CCPORT}}\n"
                    f"state:\n  file: {ETC}/state.json\nallowed_agents:\n{allowed}")
        for f in ("calls.log",):
            open(os.path.join(self.state, f), "w").close()

    def set_script_faults(self, lines):
        with open(os.path.join(self.state, "script-faults"), "w") as f:
            f.write("".join(line + "\n" for line in lines))

    def scripts_running(self):
        # A script killed outright leaves its pid file behind, and with
        # thousands of processes a minute the pid soon names another
        # process: only one started before its file was written counts.
        run = os.path.join(self.state, "run")
        alive = 0
        for p in os.listdir(run):
            try:
                written = os.stat(os.path.join(run, p)).st_mtime
                with open(f"/proc/{int(p)}/stat") as f:
                    ticks = int(f.read().rpartition(")")[2].split()[19])
            except (OSError, ValueError):
                continue
            # Two seconds of slack: the boot time is in whole seconds, and
            # the wall clock may have been set since the boot.
            if BOOT_TIME + ticks / CLOCK_TICKS <= written + 2:
                alive += 1
        return alive

    def router(self):
        def read(sub):
            out = {}
            d = os.path.join(self.state, sub)
            for n in os.listdir(d):
                try:
                    with open(os.path.join(d, n)) as f:
                        out[n] = int(f.read().strip() or 0)
                except (OSError, ValueError):
                    out[n] = -1
            return out
        return read("inst"), read("redir")


class Centre:
    def __init__(self, world, seed):
        self.world = world
        d = world.dir
        self.fault_file = os.path.join(d, "cc-faults")
        self.set_faults([])
        port_file = os.path.join(d, "cc.port")
        if os.path.exists(port_file):
            os.remove(port_file)
        self.log = open(os.path.join(d, "cc.log"), "w")
        self.proc = subprocess.Popen(
            [world.cc, "-listen", "127.0.0.1", "-port", "0", "-port-file", port_file,
             "-cert", os.path.join(d, "server.crt"), "-key", os.path.join(d, "server.key"),
             "-agents", os.path.join(d, "agents.json"), "-pool", os.path.join(d, "pool.json"),
             "-fault-file", self.fault_file, "-fault-seed", str(seed & 0x7fffffff)],
            stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(400):
            if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
                break
            time.sleep(0.025)
        with open(port_file) as f:
            self.port = int(f.read())

    def set_faults(self, lines):
        with open(self.fault_file, "w") as f:
            f.write("".join(line + "\n" for line in lines))

    def mark(self, what):
        """A line in the centre's log, to tell which leases came before it."""
        self.log.write(f"[chaos] {what}\n")
        self.log.flush()

    def explained(self):
        """Leases that the centre's log shows may legitimately outlive their
        device, each with its reasons in the order they arose."""
        why = {}
        granted, released = set(), set()
        with open(os.path.join(self.world.dir, "cc.log")) as f:
            for line in f:
                if line.startswith("[chaos] SIGKILL"):
                    recorded = set(line.strip().partition("recorded=")[2].split(","))
                    for lid in granted - recorded:
                        why.setdefault(lid, []).append("granted, not yet recorded at a SIGKILL")
                    for lid in released & recorded:
                        why.setdefault(lid, []).append("released, still recorded at a SIGKILL")
                    continue
                ids = re.findall(r"(?:lease|replacement)=(px-[0-9a-f]+)", line)
                fault = re.search(r"fault=(\w+)", line)
                fault = fault.group(1) if fault else None
                if "/api/proxy/acquire" in line or "/api/proxy/report-fault" in line:
                    granted.update(ids)
                if re.search(r"/api/proxy/(release|report-fault) 200 code=0 ", line):
                    released.add(ids[0])
                # An answer the gateway never had: one the centre lost or
                # stalled, or one to a peer already gone. The centre logs the
                # peer as ":-1" when the connection was gone by the time it
                # had read the request's head, before it acted on it: the
                # gateway had given the request up (killed, or cancelled by
                # its own shutdown while the request waited for one of the
                # centre's busy threads).
                unheard = fault if fault in ("lost", "stall") else None
                if fault is None and line.startswith("[cc] :-1 "):
                    unheard = "lost, the gateway had hung up"
                if unheard:
                    for lid in ids:
                        why.setdefault(lid, []).append(f"answer {unheard}")
                    if re.search(r"/api/proxy/report-fault 200 code=0 ", line):
                        why.setdefault(ids[0], []).append(f"ended by a fault report, answer {unheard}")
                elif fault and "/api/proxy/release" in line:
                    for lid in ids:
                        why.setdefault(lid, []).append(f"release refused ({fault})")
        return why

    def ledger(self):
        import ssl
        ctx = ssl.create_default_context(cafile=os.path.join(self.world.dir, "ca.crt"))
        c = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10, context=ctx)
        c.request("GET", "/api/ledger")
        return json.loads(c.getresponse().read())

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=15)  # a stalled request holds it up to its stall
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Gateway:
    def __init__(self, world):
        self.world = world
        self.proc = None
        self.log = open(os.path.join(world.dir, "gw.log"), "w")
        self.unexpected = []  # how the process ended when nobody asked it to

    def start(self):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([self.world.bin, "-config", f"{ETC}/config.yaml", "-port", str(PORT)],
                                     stdout=self.log, stderr=subprocess.STDOUT)

    def alive(self):
        if self.proc is None:
            return False
        if self.proc.poll() is not None:
            self.unexpected.append(f"gateway exited on its own with status {self.proc.returncode}")
            self.proc = None
            return False
        return True

    def wait_ready(self, seconds=20):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if not self.alive():
                return False
            if request("GET", "/status", timeout=2)[0] == 200:
                return True
            time.sleep(0.05)
        return False

    def term(self):
        """SIGTERM; the seconds until exit and the exit status."""
        self.alive()
        if self.proc is None:
            return 0.0, None
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=SHUTDOWN_BUDGET + 30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = "hung"
            self.proc.wait()
        self.proc = None
        return time.monotonic() - t0, rc

    def kill(self):
        self.alive()
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None


def request(method, path, body=None, timeout=25):
    try:
        c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
        c.request(method, path, body=json.dumps(body) if body is not None else None,
                  headers={"Content-Type": "application/json"} if body is not None else {})
        r = c.getresponse()
        data = r.read()
        try:
            return r.status, json.loads(data)
        except ValueError:
            return r.status, None
    except (OSError, http.client.HTTPException):
        return 0, None


def plan_ops(rng, n):
    """A worker's operations, fixed by the episode's seed."""
    ops = []
    for _ in range(n):
        kind = rng.choices(["register", "heartbeat", "unregister", "devices"], [5, 3, 3, 1])[0]
        key, secret, agent = rng.choice(AGENTS + [DYNAMIC])
        body = {"api_key": key, "api_secret": secret}
        mac = rng.choice(MACS)
        body["mac"] = mac.upper() if rng.random() < 0.5 else mac
        if kind == "register" and (key, secret, agent) == DYNAMIC:
            body["agent_id"] = agent
        if rng.random() < 0.05:
            body["api_secret"] = "wrong"
        ops.append((kind, body, rng.uniform(0, 0.15)))
    return ops


def run_ops(ops, stop):
    for kind, body, pause in ops:
        if stop.is_set():
            return
        if kind == "devices":
            request("GET", "/devices")
        else:
            request("POST", "/" + kind, body)
        time.sleep(pause)


def registry():
    status, body = request("GET", "/devices", timeout=10)
    if status != 200 or not body:
        return None
    return {d["mac"]: d for d in body["result"]}


def read_state(path):
    """The state file as {MAC: (proxy_id, port, slot, agent_id)}, or an error text."""
    try:
        with open(path) as f:
            data = json.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as e:
        return f"{path} does not parse: {e}"
    out = {}
    for mac, d in data.items():
        pc = d.get("ProxyConfig") or {}
        cred = d.get("Credential") or {}
        out[mac] = (pc.get("proxy_id"), d.get("redsocks_port"), d.get("slot"), cred.get("agent_id"))
    return out


def summary(reg):
    return {m: (d.get("proxy_id"), d.get("redsocks_port"), d.get("agent_id")) for m, d in reg.items()}


class Episode:
    def __init__(self, world, seed):
        self.world = world
        self.seed = seed
        self.rng = random.Random(seed)
        self.violations = []
        self.kills = self.terms = self.restarts = self.sweeps = 0
        self.tolerated = {}
        self.faults = {}  # injected faults seen, by "centre MODE" and "SCRIPT MODE"

    def count_faults(self):
        with open(os.path.join(self.world.dir, "cc.log")) as f:
            for m in re.findall(r"fault=(\w+)", f.read()):
                self.faults[f"centre {m}"] = self.faults.get(f"centre {m}", 0) + 1
        with open(os.path.join(self.world.state, "calls.log")) as f:
            for line in f:
                if line.startswith("FAULT "):
                    k = " ".join(line.split()[1:3])
                    self.faults[k] = self.faults.get(k, 0) + 1

    def violation(self, what):
        self.violations.append(what)

    def tolerate(self, what, n):
        if n:
            self.tolerated[what] = self.tolerated.get(what, 0) + n

    def timed_term(self, gw, when):
        secs, rc = gw.term()
        self.terms += 1
        if rc == "hung":
            self.violation(f"SIGTERM {when}: still running after {SHUTDOWN_BUDGET + 30:.0f}s")
        elif rc is not None and rc != 0:
            self.violation(f"SIGTERM {when}: exit status {rc}")
        if secs > SHUTDOWN_BUDGET + SHUTDOWN_SLACK:
            self.violation(f"SIGTERM {when}: took {secs:.1f}s, budget {SHUTDOWN_BUDGET:.0f}s")

    def run(self):
        w, rng = self.world, self.rng
        w.reset()
        cc = Centre(w, self.seed)
        with open(f"{ETC}/config.yaml") as f:
            text = f.read().replace("{CCPORT}", str(cc.port))
        with open(f"{ETC}/config.yaml", "w") as f:
            f.write(text)
        gw = Gateway(w)
        try:
            gw.start()
            if not gw.wait_ready():
                self.violation("gateway did not come up")
                return
            phases = rng.randint(2, 3)
            sweep = rng.random() < SWEEP_SHARE
            for phase in range(phases):
                self.phase(gw, cc, phase, sweep=sweep and phase == phases - 1)
            self.quiesce(gw, cc)
            self.check(gw, cc)
        finally:
            gw.kill()
            cc.stop()
            self.violations.extend(gw.unexpected)
            self.count_faults()

    def phase(self, gw, cc, phase, sweep=False):
        rng, w = self.rng, self.world
        centre = []
        if rng.random() < 0.6:
            for mode in rng.sample(CENTRE_FAULTS, rng.randint(1, 2)):
                stall = rng.choice([300, 2000, MAX_STALL_SECONDS * 1000]) if mode == "stall" else ""
                centre.append(f"{mode} {rng.randint(5, 30)} {stall}".strip())
        scripts = []
        if rng.random() < 0.5:
            for name, mode in rng.sample(SCRIPT_FAULTS, rng.randint(1, 2)):
                secs = HANG_SECONDS if mode == "hang" else round(rng.uniform(0.1, 1.5), 2)
                scripts.append(f"{name} {mode} {rng.randint(5, 30)} {secs}")
        cc.set_faults(centre)
        w.set_script_faults(scripts)
        workers = rng.randint(3, 6)
        plans = [plan_ops(rng, rng.randint(6, 14)) for _ in range(workers)]
        # A stop or a kill at a random moment of the phase, then a start.
        signal_kind = rng.choices(["none", "term", "kill"], [3, 3, 4])[0]
        signal_at = rng.uniform(0.05, 2.0)
        if sweep:
            signal_kind = "none"
        print(f"  seed {self.seed} phase {phase}: workers={workers} centre={centre} scripts={scripts} "
              f"signal={signal_kind}@{signal_at:.2f}s{' sweep' if sweep else ''}", flush=True)
        stop = threading.Event()
        threads = [threading.Thread(target=run_ops, args=(p, stop), daemon=True) for p in plans]
        for t in threads:
            t.start()
        if signal_kind != "none":
            time.sleep(signal_at)
            if not gw.alive():
                self.violation("gateway died before the signal")
            elif signal_kind == "kill":
                gw.kill()
                # The leases the restart will know of.
                recorded = read_state(f"{TMP_STATE}/state.json")
                recorded = sorted(p for p, *_ in recorded.values() if p) if isinstance(recorded, dict) else []
                cc.mark("SIGKILL recorded=" + ",".join(recorded))
                self.kills += 1
            else:
                self.timed_term(gw, "during load")
            gw.start()
            self.restarts += 1
            if not gw.wait_ready(40):
                self.violation(f"gateway did not come back after {signal_kind}")
        for t in threads:
            t.join(120)
            if t.is_alive():
                stop.set()
        if sweep:
            # The proxy sweep probes the leased endpoints, which this
            # namespace cannot reach, and replaces or drops every lease.
            time.sleep(max(0.0, SWEEP_UPTIME - (time.monotonic() - gw.started)))
            self.settle()
            with open(os.path.join(w.dir, "gw.log")) as f:
                self.sweeps += "[sweepProxies]" in f.read()
        if not gw.alive():
            self.violation("gateway died during the phase")
            gw.start()
            gw.wait_ready(40)

    def settle(self, window=3.0, limit=60.0):
        """Waits until the gateway has run no script, made no centre request
        and changed no device for a while: a sweep still replacing leases
        would change the registry between the checks below. A request the
        centre stalls writes its line only when the stall ends, so one in
        progress counts as activity however long it is quiet."""
        w = self.world

        def stalls_pending():
            with open(os.path.join(w.dir, "cc.log")) as f:
                text = f.read()
            return text.count(" stalls for ") > text.count(" fault=stall")

        def activity():
            sizes = tuple(os.path.getsize(f) if os.path.exists(f) else 0
                          for f in (os.path.join(w.state, "calls.log"), os.path.join(w.dir, "cc.log")))
            return sizes, summary(registry() or {}), w.scripts_running() or stalls_pending()

        end = time.monotonic() + limit
        last, since = None, time.monotonic()
        while time.monotonic() < end:
            now = activity()
            if now != last or now[2]:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= window:
                return
            time.sleep(0.25)

    def quiesce(self, gw, cc):
        cc.set_faults([])
        self.world.set_script_faults([])
        end = time.monotonic() + HANG_SECONDS + 15
        while self.world.scripts_running() and time.monotonic() < end:
            time.sleep(0.1)
        if self.world.scripts_running():
            self.violation("router scripts still running long after every fault was turned off")
        if not gw.wait_ready(15):
            self.violation("gateway does not answer /status after quiescence (hung)")

    def check(self, gw, cc):
        w = self.world
        before = registry()
        if before is None:
            self.violation("no /devices answer after quiescence")
            return
        # The running copy is written behind each change; give the last write a moment.
        want = summary(before)
        for _ in range(40):
            running = read_state(f"{TMP_STATE}/state.json")
            if isinstance(running, dict) and {m: (p, port, a) for m, (p, port, _, a) in running.items()} == want:
                break
            time.sleep(0.05)
        if isinstance(running, str):
            self.violation(running)
        elif {m: (p, port, a) for m, (p, port, _, a) in running.items()} != want:
            self.violation(f"running state file {running} differs from the registry {want}")

        # An orderly stop keeps every record and lease and stops every instance.
        self.timed_term(gw, "at the end")
        persisted = read_state(f"{ETC}/state.json")
        if isinstance(persisted, str):
            self.violation(persisted)
            persisted = {}
        elif {m: (p, port, a) for m, (p, port, _, a) in persisted.items()} != want:
            self.violation(f"persistent state file {persisted} differs from the registry {want}")
        slots = [s for (_, _, s, _) in persisted.values()]
        if len(set(slots)) != len(slots):
            self.violation(f"two devices share a slot: {persisted}")
        inst, redir = w.router()
        for mac, (pid, port, agent) in want.items():
            if pid in inst:
                self.violation(f"instance {pid} of {mac} still runs after SIGTERM")
        if redir:
            self.violation(f"redirects left after SIGTERM: {sorted(redir)}")

        gw.start()
        self.restarts += 1
        if not gw.wait_ready(40):
            self.violation("gateway did not come back after the final SIGTERM")
            return
        after = registry() or {}
        if summary(after) != want:
            self.violation(f"restart restored {summary(after)}, not {want}")
        ledger = cc.ledger()
        held = {d.get("proxy_id") for d in after.values()}
        if any(l["lease_id"] not in held and l["lease_id"] not in cc.explained() for l in ledger["leases"]):
            # A release stalled at the centre is still carried out, and only
            # then logged, when its stall ends, even after the gateway that
            # sent it stopped waiting: let the longest stall end first.
            time.sleep(MAX_STALL_SECONDS + 1)
            ledger = cc.ledger()
        self.check_world(after, ledger, cc.explained())

    def check_world(self, reg, ledger, explained):
        def why(lid, prefix=""):
            return next((r for r in explained.get(lid, []) if r.startswith(prefix)), None)

        inst, redir = self.world.router()
        ports, pids, agents = {}, {}, {}
        for mac, d in reg.items():
            pid, port, agent = d.get("proxy_id"), d.get("redsocks_port"), d.get("agent_id")
            for seen, k, what in ((ports, port, "port"), (pids, pid, "proxy"), (agents, agent, "agent")):
                if k is None:
                    continue
                if k in seen:
                    self.violation(f"{mac} and {seen[k]} share {what} {k}")
                seen[k] = mac
            if not pid:
                # The proxy sweep drops a lease it cannot replace; the device
                # waits, unredirected, for a later sweep to find it one.
                if mac in redir:
                    self.violation(f"{mac} holds no lease but is redirected to port {redir[mac]}")
                else:
                    self.tolerate("devices waiting for a lease after a proxy sweep", 1)
                continue
            if inst.get(pid) != port:
                self.violation(f"{mac}: instance {pid} on port {inst.get(pid)}, registry says {port}")
            if redir.get(mac) != port:
                self.violation(f"{mac}: redirected to {redir.get(mac)}, registry says port {port}")
        for mac in redir:
            if mac not in reg:
                self.violation(f"{mac} redirected but not registered")
        ports_used = {}
        for pid, port in inst.items():
            if port in ports_used:
                self.violation(f"instances {pid} and {ports_used[port]} listen on one port {port}")
            ports_used[port] = pid
        stranded = [pid for pid in inst if pid not in pids]

        leases = {l["lease_id"]: l for l in ledger["leases"]}
        for mac, d in reg.items():
            if not d.get("proxy_id"):
                continue  # waiting for a lease, checked above
            l = leases.get(d.get("proxy_id"))
            if l is None and why(d.get("proxy_id"), "released"):
                # The device was being torn down when the gateway was killed;
                # it comes back holding a lease the centre has ended.
                self.tolerate(f"lost leases ({why(d.get('proxy_id'), 'released')})", 1)
            elif l is None and why(d.get("proxy_id"), "ended by a fault report"):
                # The centre replaced the lease but the gateway never learnt
                # it: the device keeps it until its renewal is refused and
                # the fallback leases a new one.
                self.tolerate(f"ended leases still held ({why(d.get('proxy_id'), 'ended by a fault report')})", 1)
            elif l is None:
                self.violation(f"{mac} holds lease {d.get('proxy_id')} that the centre does not know (lost)")
            elif l["session_id"] != mac or l["agent_id"] != d.get("agent_id"):
                self.violation(f"{mac}: lease {l['lease_id']} belongs to {l['agent_id']}/{l['session_id']}")
        orphans = [lid for lid in leases if lid not in pids]
        # What an unclean episode may legitimately leave behind, each a
        # lease the gateway no longer names; the centre's lease lifetime is
        # the backstop for all of them:
        # - a SIGKILL between a change of the registry and the write of the
        #   running state file that follows it, or in the middle of a
        #   registration: the restart does not know those devices, so their
        #   leases stay at the centre (their instances it stops);
        # - a release that the centre refused or whose connection broke:
        #   unregistration and undo go on without it by design;
        # - a lease granted, or replaced, whose answer never arrived or came
        #   after the gateway stopped waiting: the gateway cannot release what
        #   it never learnt.
        # Any other lease held by no device is a leak.
        for lid in orphans:
            if why(lid):
                self.tolerate(f"orphan leases ({why(lid)})", 1)
            else:
                self.violation(f"lease {lid} of {leases[lid]['agent_id']}/{leases[lid]['session_id']} "
                               "held at the centre by no registered device (leaked)")
        # Every start stops the instances a killed gateway left behind.
        for pid in stranded:
            self.violation(f"instance {pid} runs for no registered device")


def main():
    ap = argparse.ArgumentParser(description="chaos episodes against the real gateway")
    ap.add_argument("--episodes", type=int, default=3)
    ap.add_argument("--seed", type=int, default=None, help="seed of the first episode (default: from the clock)")
    ap.add_argument("--build", default=os.environ.get("FL_BINARY_DIR", os.path.join(SRC, "build")))
    args = ap.parse_args()
    enter_namespace()
    # Stopped from outside: end the episode's processes and mounts first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    base = args.seed if args.seed is not None else int(time.time()) % 1000000 * 1000
    world = World(os.path.abspath(args.build))
    try:
        return run_episodes(world, args, base)
    finally:
        world.cleanup()


def run_episodes(world, args, base):
    totals = {"violations": 0, "kills": 0, "terms": 0, "restarts": 0, "sweeps": 0}
    tolerated, faults = {}, {}
    bad_seeds = []
    t0 = time.monotonic()
    for i in range(args.episodes):
        seed = base + i
        ep = Episode(world, seed)
        e0 = time.monotonic()
        try:
            ep.run()
        except Exception as e:  # a broken episode is a finding, not the end of the run
            ep.violation(f"driver error: {type(e).__name__}: {e}")
        for k in ("kills", "terms", "restarts", "sweeps"):
            totals[k] += getattr(ep, k)
        for k, n in ep.tolerated.items():
            tolerated[k] = tolerated.get(k, 0) + n
        for k, n in ep.faults.items():
            faults[k] = faults.get(k, 0) + n
        extra = "".join(f"; {k}: {n}" for k, n in sorted(ep.tolerated.items()))
        verdict = "ok" if not ep.violations else f"{len(ep.violations)} VIOLATIONS"
        print(f"episode {i + 1}/{args.episodes} seed {seed}: {verdict} kills={ep.kills} terms={ep.terms} "
              f"restarts={ep.restarts} sweeps={ep.sweeps}{extra} {time.monotonic() - e0:.1f}s", flush=True)
        if ep.violations:
            totals["violations"] += len(ep.violations)
            bad_seeds.append(seed)
            for v in ep.violations:
                print(f"  VIOLATION seed {seed}: {v}", flush=True)
            keep = os.path.join(world.failures, f"seed-{seed}")
            os.makedirs(keep, exist_ok=True)
            for f in ("gw.log", "cc.log"):
                shutil.copy(os.path.join(world.dir, f), keep)
            shutil.copy(os.path.join(world.state, "calls.log"), keep)
            print(f"  logs kept in {keep}", flush=True)
    secs = time.monotonic() - t0
    print(f"chaos: episodes={args.episodes} violations={totals['violations']} kills={totals['kills']} "
          f"terms={totals['terms']} restarts={totals['restarts']} sweeps={totals['sweeps']} seconds={secs:.0f} first_seed={base}"
          + "".join(f"; {k}: {n}" for k, n in sorted(tolerated.items())), flush=True)
    print("faults injected: " + ", ".join(f"{k} {n}" for k, n in sorted(faults.items())), flush=True)
    if bad_seeds:
        print("replay: " + " ".join(f"--seed {s} --episodes 1" for s in bad_seeds), flush=True)
    return 1 if bad_seeds else 0


if __name__ == "__main__":
    sys.exit(main())
