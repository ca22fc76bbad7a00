#!/usr/bin/env python3
"""The coordinator of bench/million, run by it inside a private network namespace.

Starts Redis, the bench backend, R relays in cluster mode (127.0.0.<k+1>:8001, metrics on
:9464 of the same address) and R client processes (bench/million-client, the k-th holding the
users u<k>, u<k+R>, ... on relay k), then climbs the ladder, measuring at each step what the
relays, the kernel and Redis hold per connection; then a message round, a reconnect storm
without and with MAX_PENDING_REGISTRATIONS, and one relay alone up to its descriptor limit.
Writes bench/out/million.{json,md,png}.
"""

import argparse
import json
import math
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys
import time
import urllib.request

PAGE = os.sysconf("SC_PAGE_SIZE")


def log(*a):
    print("==", *a, file=sys.stderr, flush=True)


def mem_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def swap_used():
    total = free = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("SwapTotal:"):
                total = int(line.split()[1])
            if line.startswith("SwapFree:"):
                free = int(line.split()[1])
    return (total - free) * 1024


def rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def slab():
    """Bytes per slab cache (whole slabs, as the kernel holds them)."""
    out = {}
    with open("/proc/slabinfo") as f:
        for line in f.readlines()[2:]:
            p = line.split()
            name, objsize, pages_per_slab = p[0], int(p[3]), int(p[5])
            num_slabs = int(p[p.index("slabdata") + 2])
            out[name] = num_slabs * pages_per_slab * PAGE
    return out


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            p = f.read().rsplit(")", 1)[1].split()
        return (int(p[11]) + int(p[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError):
        return 0.0


def listening(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_port(host, port, proc, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        if listening(host, port):
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def scrape(host, port=9464):
    try:
        with urllib.request.urlopen(f"http://{host}:{port}/metrics", timeout=5) as r:
            text = r.read().decode()
    except OSError:
        return {}
    out = {}
    for line in text.splitlines():
        if not line or line[0] == "#":
            continue
        k, v = line.rsplit(" ", 1)
        out[k] = float(v)
    return out


BUCKETS = [0.00001, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
           0.1, 0.25, 0.5, 1.0, 10.0]


def lock_wait(m):
    """Cumulative counts per bucket bound, sum and count of the manager's lock wait."""
    name = "relay_manager_lock_wait_seconds"
    counts = []
    for b in BUCKETS:
        counts.append(m.get(f'{name}_bucket{{le="{b:g}"}}', 0.0))
    counts.append(m.get(f'{name}_bucket{{le="+Inf"}}', 0.0))
    return counts, m.get(f"{name}_sum", 0.0), m.get(f"{name}_count", 0.0)


def peak_bucket(before, after):
    """The smallest bound that every lock wait between two scrapes fits under."""
    d = [a - b for a, b in zip(after, before)]
    total = d[-1]
    if total <= 0:
        return 0.0
    for bound, c in zip(BUCKETS + [math.inf], d):
        if c >= total:
            return bound
    return math.inf


class Redis:
    def __init__(self, port):
        self.port = port

    def cmd(self, *args):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            req = f"*{len(args)}\r\n" + "".join(f"${len(str(a))}\r\n{a}\r\n" for a in args)
            s.sendall(req.encode())
            data = b""
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
                if data.startswith(b"$"):
                    n = int(data[1:data.index(b"\r\n")])
                    if len(data) >= data.index(b"\r\n") + 2 + n + 2:
                        break
                elif data.endswith(b"\r\n"):
                    break
            return data.decode(errors="replace")

    def info(self, section):
        out = {}
        for line in self.cmd("INFO", section).splitlines():
            if ":" in line:
                k, v = line.split(":", 1)
                out[k] = v
        return out


class Clients:
    """The client processes, each driven over its standard input, answering one JSON line."""

    def __init__(self, binary, relays, window, out):
        self.procs = []
        n = len(relays)
        for k, host in enumerate(relays):
            p = subprocess.Popen(
                [binary, "--relay", host, "--first", str(k), "--stride", str(n), "--window",
                 str(window), "--source-group", str(k)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=open(f"{out}/million-client-{k}.log", "w"), text=True, bufsize=1)
            self.procs.append(p)

    def all(self, command, timeout):
        return self.some(range(len(self.procs)), command, timeout)

    def some(self, which, command, timeout):
        """`command` to the processes `which` (indices, one per relay); their answers."""
        procs = [self.procs[i] for i in which]
        for p in procs:
            p.stdin.write(command + "\n")
            p.stdin.flush()
        answers = [None] * len(procs)
        end = time.time() + timeout
        fds = {p.stdout.fileno(): i for i, p in enumerate(procs)}
        while any(a is None for a in answers) and time.time() < end:
            waiting = [p.stdout for i, p in enumerate(procs) if answers[i] is None]
            ready, _, _ = select.select(waiting, [], [], 1.0)
            for f in ready:
                line = f.readline()
                i = fds[f.fileno()]
                answers[i] = json.loads(line) if line else {"error": "client ended"}
        return answers

    def stop(self):
        for p in self.procs:
            try:
                p.stdin.write("quit\n")
                p.stdin.flush()
            except OSError:
                pass
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()

    def rss(self):
        return sum(rss(p.pid) for p in self.procs)


def combine(answers, prefix="reg_"):
    """Registration figures over processes: weighted mean, median of the p50s, worst p99."""
    ok = [a for a in answers if a and "new" in a and a["new"] > 0]
    if not ok:
        return {}
    n = sum(a["new"] for a in ok)
    mean = sum(a[prefix + "mean_us"] * a["new"] for a in ok) / n
    p50s = sorted(a[prefix + "p50_us"] for a in ok)
    return {"mean_us": mean, "p50_us": p50s[len(p50s) // 2],
            "p99_us": max(a[prefix + "p99_us"] for a in ok),
            "max_us": max(a[prefix + "max_us"] for a in ok)}


class Bench:
    def __init__(self, a):
        self.a = a
        self.out = a.out
        self.relays = []  # (host, Popen)
        self.redis = None
        self.redis_proc = None
        self.backend = None
        self.clients = None
        self.results = {"steps": [], "single": [], "notes": list(a.note)}
        self.lock_before = None
        self.last_cpu = (0.0, 0.0)
        self.last_conns = 0

    # ---- processes ----

    def start_redis(self):
        self.redis_proc = subprocess.Popen(
            ["redis-server", "--port", str(self.a.redis_port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", "/tmp", "--maxclients", "10000"],
            stdout=open(f"{self.out}/million-redis.log", "w"), stderr=subprocess.STDOUT)
        if not wait_port("127.0.0.1", self.a.redis_port, self.redis_proc):
            sys.exit("redis-server did not start")
        self.redis = Redis(self.a.redis_port)

    def start_backend(self, users):
        self.backend_log = f"{self.out}/million-backend.log"
        self.backend = subprocess.Popen(
            [f"{self.a.bin}/backend", "--port", "5001", "--users", str(users), "--friends", "10"],
            stdout=open(self.backend_log, "w"), stderr=subprocess.STDOUT)
        if not wait_port("127.0.0.1", 5001, self.backend):
            sys.exit("bench backend did not start")

    def backend_counts(self):
        self.backend.send_signal(signal.SIGUSR1)
        time.sleep(0.3)
        last = None
        with open(self.backend_log) as f:
            for line in f:
                if line.startswith("counts"):
                    last = line
        m = re.match(r"counts lookups=(\d+) stores=(\d+)", last or "")
        return (int(m.group(1)), int(m.group(2))) if m else (0, 0)

    def start_relays(self, count, cluster=True, extra=None, tag="r", which=None):
        """Relays 0..count-1, or only those `which` (replacing them, the others running on)."""
        if which is None:
            self.relays = [None] * count
            which = range(count)
        for k in which:
            host = f"127.0.0.{k + 1}"
            env = dict(os.environ, LISTEN_ADDR=f"{host}:8001", METRICS_ADDR=f"{host}:9464")
            if cluster:
                env["CLUSTER_REDIS"] = f"127.0.0.1:{self.a.redis_port}"
            env.update(extra or {})
            p = subprocess.Popen([self.a.relay], env=env,
                                 stdout=open(f"{self.out}/million-{tag}{k}.stdout.log", "w"),
                                 stderr=open(f"{self.out}/million-{tag}{k}.log", "w"))
            self.relays[k] = (host, p)
        for k in which:
            host, p = self.relays[k]
            if not wait_port(host, 8001, p, 60):
                sys.exit(f"relay {host} did not start (see {self.out}/million-*.log)")

    def stop_relays(self, sig=signal.SIGTERM, timeout=30, which=None):
        chosen = [self.relays[k] for k in which] if which is not None else self.relays
        for _, p in chosen:
            p.send_signal(sig)
        for _, p in chosen:
            try:
                p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def relay_rss(self):
        return sum(rss(p.pid) for _, p in self.relays)

    def relays_alive(self):
        return all(p.poll() is None for _, p in self.relays)

    def scrape_all(self):
        return [scrape(h) for h, _ in self.relays]

    def lock_totals(self):
        counts = [0.0] * (len(BUCKETS) + 1)
        s = c = 0.0
        for m in self.scrape_all():
            cs, ss, cc = lock_wait(m)
            counts = [x + y for x, y in zip(counts, cs)]
            s += ss
            c += cc
        return counts, s, c

    def stop_all(self):
        if self.clients:
            self.clients.stop()
        self.stop_relays(signal.SIGKILL)
        for p in (self.backend, self.redis_proc):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()

    # ---- the ladder ----

    def measure(self, step, answers, base, t_step):
        slab_now = slab()
        rinfo = self.redis.info("memory") if self.redis else {}
        keys = 0
        if self.redis:
            m = re.search(r"keys=(\d+)", self.redis.cmd("INFO", "keyspace"))
            keys = int(m.group(1)) if m else 0
        conns = sum(a.get("users", 0) for a in answers if a)
        with_presence = sum(a.get("stats", {}).get("with_presence", 0) for a in answers if a)
        relay_bytes = self.relay_rss() - base["relay_rss"]
        relay_cpu = sum(cpu_seconds(p.pid) for _, p in self.relays)
        redis_cpu = 0.0
        if self.redis:
            ci = self.redis.info("cpu")
            redis_cpu = float(ci.get("used_cpu_user", 0)) + float(ci.get("used_cpu_sys", 0))
        new = conns - self.last_conns
        cpu = {"relay_cpu_us_per_registration":
               (relay_cpu - self.last_cpu[0]) * 1e6 / new if new > 0 else 0,
               "redis_cpu_us_per_registration":
               (redis_cpu - self.last_cpu[1]) * 1e6 / new if new > 0 else 0}
        self.last_cpu = (relay_cpu, redis_cpu)
        self.last_conns = conns
        slab_delta = {k: v - base["slab"].get(k, 0) for k, v in slab_now.items()}
        top = sorted(slab_delta.items(), key=lambda kv: -kv[1])[:8]
        row = {
            "connections": conns,
            "with_presence": with_presence,
            "relays": len(self.relays),
            "relay_bytes_per_conn": relay_bytes / conns if conns else 0,
            "slab_bytes_per_conn": sum(max(0, v) for v in slab_delta.values()) / conns
            if conns else 0,
            "slab_top": {k: v / conns for k, v in top} if conns else {},
            "memavail_bytes_per_conn": (base["memavail"] - mem_available()) / conns
            if conns else 0,
            "client_bytes_per_conn": (self.clients.rss() - base["client_rss"]) / conns
            if conns else 0,
            "redis_bytes_per_user": (int(rinfo.get("used_memory", "0")) - base["redis"]) / conns
            if conns and rinfo else 0,
            "redis_keys": keys,
            "registration": combine(answers),
            "step_seconds": time.time() - t_step,
            "connect_errors": sum(a.get("stats", {}).get("connect_errors", 0)
                                  for a in answers if a),
            "refused_503": sum(a.get("stats", {}).get("refused_503", 0) for a in answers if a),
            **cpu,
        }
        log(f"step {step}: {conns} connections ({with_presence} with presence), relay "
            f"{row['relay_bytes_per_conn']:.0f} B/conn, slab {row['slab_bytes_per_conn']:.0f} "
            f"B/conn, redis {row['redis_bytes_per_user']:.0f} B/user, registration mean "
            f"{row['registration'].get('mean_us', 0) / 1000:.2f} ms, {row['step_seconds']:.0f} s")
        return row

    def baseline(self):
        time.sleep(1)
        self.last_conns = 0
        self.last_cpu = (sum(cpu_seconds(p.pid) for _, p in self.relays),
                         float(self.redis.info("cpu").get("used_cpu_user", 0)) +
                         float(self.redis.info("cpu").get("used_cpu_sys", 0))
                         if self.redis else 0.0)
        return {"relay_rss": self.relay_rss(), "slab": slab(), "memavail": mem_available(),
                "client_rss": self.clients.rss() if self.clients else 0,
                "redis": int(self.redis.info("memory").get("used_memory", "0"))
                if self.redis else 0}

    def enough_memory(self, now, target):
        need = (target - now) * self.a.bytes_per_conn
        left = mem_available() - need
        if left < self.a.reserve_gib * (1 << 30) or swap_used() > (256 << 20):
            note = (f"stopped before {target}: MemAvailable {mem_available() >> 20} MiB, the "
                    f"step needs ~{need >> 20} MiB more and {self.a.reserve_gib} GiB stay free")
            log(note)
            self.results["notes"].append(note)
            return False
        return True

    def ladder(self, steps, per_relay):
        top = max(steps)
        count = max(1, math.ceil(top / per_relay))
        self.results["relays"] = count
        self.results["per_relay_cap"] = per_relay
        log(f"cluster: {count} relays for {top} users (at most {per_relay} each)")
        # With the bound from the start: the ladder's registrations (`window` at a time per
        # relay) stay far below it, the first storm meets it, and the drain asks for delays.
        self.start_relays(count, extra={"MAX_PENDING_REGISTRATIONS": str(self.a.bound)})
        time.sleep(1.5)  # joined and heartbeating
        self.clients = Clients(f"{self.a.bin}/million-client", [h for h, _ in self.relays],
                               self.a.window, self.out)
        base = self.baseline()
        self.results["baseline"] = {"relay_rss": base["relay_rss"], "memavail": base["memavail"],
                                    "redis": base["redis"]}
        now = 0
        rate = None  # connections per second of the last step
        for step in sorted(steps):
            if not self.enough_memory(now, step):
                break
            if rate and (step - now) / rate * 1.3 > self.time_left() - self.a.after_ladder:
                note = (f"stopped before {step}: at {rate:.0f} registrations/s it would not end "
                        "before the run's deadline")
                log(note)
                self.results["notes"].append(note)
                break
            t = time.time()
            answers = self.clients.all(f"connect {step}", self.a.step_timeout)
            if any(a is None for a in answers):
                self.results["notes"].append(f"step {step}: a client did not finish in time")
            row = self.measure(step, answers, base, t)
            self.results["steps"].append(row)
            rate = (row["connections"] - now) / max(1e-3, row["step_seconds"])
            now = row["connections"]
            if not self.relays_alive():
                self.results["notes"].append(f"a relay died at step {step}")
                return False
            if row["with_presence"] < step * 0.99:
                self.results["notes"].append(f"step {step}: only {row['with_presence']} users "
                                             "with presence")
                break
        return True

    def round(self, pairs):
        online = self.results["steps"][-1]["connections"]
        count = len(self.relays)
        rng = random.Random(1)
        chosen = []
        while len(chosen) < pairs and online > 1:
            s, r = rng.randrange(online), rng.randrange(online)
            # Across relays; one relay alone has only pairs of its own.
            if s != r and (count == 1 or s % count != r % count):
                chosen.append((s, r))
        path = f"{self.out}/million-pairs.txt"
        with open(path, "w") as f:
            for s, r in chosen:
                f.write(f"{s} {r}\n")
        _, stores0 = self.backend_counts()
        sent = sum(a.get("sent", 0) for a in self.clients.all(f"send {path}", 30) if a)
        end = time.time() + 15
        got = []
        while time.time() < end:
            got = self.clients.all("received", 10)
            if sum(a.get("received", 0) for a in got if a) >= sent:
                break
            time.sleep(0.5)
        time.sleep(1)
        _, stores1 = self.backend_counts()
        rec = [a for a in got if a and a.get("received")]
        n = sum(a["received"] for a in rec)
        res = {"pairs": len(chosen), "sent": sent, "delivered": n, "stored": stores1 - stores0,
               "mean_us": sum(a["mean_us"] * a["received"] for a in rec) / n if n else 0,
               "p50_us": sorted(a["p50_us"] for a in rec)[len(rec) // 2] if rec else 0,
               "max_us": max((a["max_us"] for a in rec), default=0)}
        log(f"round: {res}")
        self.results["round"] = res

    def storm(self, name, sample):
        """Every connection of the clients of relays `sample` reset and made again at once; the
        other relays' users stay connected."""
        lock0 = self.lock_totals()
        peak_waiting = 0
        procs = [self.clients.procs[k] for k in sample]
        # The storm's answers come when every user has its presence again; meanwhile the
        # relays' gauges are read from a second thread of control: this one, between selects.
        for p in procs:
            p.stdin.write("storm\n")
            p.stdin.flush()
        t0 = time.time()
        answers = [None] * len(procs)
        fds = {p.stdout.fileno(): i for i, p in enumerate(procs)}
        while any(a is None for a in answers) and time.time() - t0 < self.a.step_timeout:
            waiting = [p.stdout for i, p in enumerate(procs) if answers[i] is None]
            ready, _, _ = select.select(waiting, [], [], 0.5)
            for f in ready:
                line = f.readline()
                answers[fds[f.fileno()]] = json.loads(line) if line else {}
            w = [m.get("relay_registrations_waiting", 0) for m in self.scrape_all()]
            peak_waiting = max(peak_waiting, max(w, default=0))
        lock1 = self.lock_totals()
        ok = [a for a in answers if a and "start_ns" in a]
        res = {"name": name, "processes_done": len(ok), "processes": len(answers),
               "relays_stormed": len(sample), "relays": len(self.relays)}
        if ok:
            start = min(a["start_ns"] for a in ok)
            res["seconds"] = (max(a["last_presence_ns"] for a in ok) - start) / 1e9
            res["refused_503"] = sum(a["stats"]["refused_503"] for a in ok)
            res["connect_errors"] = sum(a["stats"]["connect_errors"] for a in ok)
            res["users"] = sum(a["stats"]["users"] for a in ok)
            res["with_presence"] = sum(a["stats"]["with_presence"] for a in ok)
        res["peak_waiting_per_relay"] = peak_waiting
        res["lock_wait_peak_bucket_s"] = peak_bucket(lock0[0], lock1[0])
        dc = lock1[2] - lock0[2]
        res["lock_wait_mean_s"] = (lock1[1] - lock0[1]) / dc if dc else 0
        res["lock_waits"] = dc
        log(f"storm {name}: {res}")
        self.results.setdefault("storms", []).append(res)

    def restart_without_bound(self, bound, sample):
        """Drains the relays `sample` (started with the bound: each client is asked to come
        back after a spread delay) and starts them again without it; times until every one of
        their users has presence again."""
        t0 = time.time()
        self.stop_relays(signal.SIGTERM, 40, which=sample)
        down = time.time() - t0
        codes = [self.relays[k][1].returncode for k in sample]
        self.start_relays(len(self.relays), tag="again", which=sample)
        t1 = time.time()
        t1m = time.monotonic()
        settle = self.clients.some(sample, f"settle {self.a.step_timeout}", self.a.step_timeout + 30)
        ok = [a for a in settle if a]
        res = {"bound": bound, "drain_s": down, "start_s": t1 - t0 - down,
               "relays_restarted": len(sample), "relays": len(self.relays),
               "drains_cut_short": sum(1 for c in codes if c != 0),
               "back_s": max((a["last_presence_ns"] for a in ok), default=0) / 1e9 - t1m,
               "with_presence": sum(a["stats"]["with_presence"] for a in ok),
               "users": sum(a["stats"]["users"] for a in ok),
               "asked_delays": sum(a["stats"]["asked_delays"] for a in ok)}
        log(f"restart after a drain with MAX_PENDING_REGISTRATIONS={bound}: {res}")
        self.results["restart"] = res

    def phase_seconds(self, sample):
        """A storm phase's estimate: its users at the ladder's registration rate, and half as
        long again (a storm has no window, but every relay's lock is busy at once)."""
        steps = self.results["steps"]
        rate = steps[-1]["connections"] / max(1.0, sum(r["step_seconds"] for r in steps))
        per_relay = steps[-1]["connections"] / len(self.relays)
        return len(sample) * per_relay / max(rate, 1.0) * 1.5

    def storm_sample(self):
        """The relays whose users the storms re-register: all when the three phases fit the
        time left, else as many as fit (the first k; each relay still gets all of its users at
        once, so a relay's figures are those of the full storm), stated in the results."""
        count = len(self.relays)
        everyone = list(range(count))
        budget = (self.time_left() - 120) / 3
        if self.phase_seconds(everyone) <= budget:
            k = count
        else:
            k = int(budget / max(self.phase_seconds([0]), 1e-3))
            k = max(0, min(count, k))
        asked = self.a.storm_relays and self.a.storm_relays < k
        if asked:
            k = self.a.storm_relays
        per_relay = self.results["steps"][-1]["connections"] / count
        self.results["storm_sample"] = {
            "relays": k, "of": count, "users": round(k * per_relay),
            "phase_estimate_s": round(self.phase_seconds(everyone[:k]) if k else 0),
            "why": "all relays" if k == count else
                   f"STORM_RELAYS={k}" if asked else
                   f"the three storm phases on all {count} relays would take "
                   f"~{self.phase_seconds(everyone) * 3:.0f} s, more than the "
                   f"{max(0, self.time_left()):.0f} s left before DEADLINE"}
        log(f"storm sample: {self.results['storm_sample']}")
        return everyone[:k]

    def time_left(self):
        return self.a.deadline - time.time() if self.a.deadline else math.inf

    def single(self, steps):
        """One relay alone (no cluster) up to its descriptor limit."""
        self.start_relays(1, cluster=False, tag="single")
        self.clients = Clients(f"{self.a.bin}/million-client", [self.relays[0][0]],
                               self.a.window, self.out)
        redis, self.redis = self.redis, None
        base = self.baseline()
        for step in sorted(steps):
            if not self.enough_memory(0, step):
                break
            t = time.time()
            answers = self.clients.all(f"connect {step}", self.a.step_timeout)
            self.results["single"].append(self.measure(step, answers, base, t))
            if not self.relays_alive():
                self.results["notes"].append(f"the single relay died at {step}")
                break
        self.clients.stop()
        self.clients = None
        self.stop_relays()
        self.redis = redis


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", default="10000,100000,250000,500000,1000000")
    ap.add_argument("--single-steps", default="1000,5000,10000,15000,19000")
    ap.add_argument("--per-relay", type=int, default=19000)
    ap.add_argument("--window", type=int, default=32)
    ap.add_argument("--pairs", type=int, default=1000)
    ap.add_argument("--bound", type=int, default=500)
    ap.add_argument("--bytes-per-conn", type=int, default=14000)
    ap.add_argument("--reserve-gib", type=float, default=3)
    ap.add_argument("--step-timeout", type=float, default=900)
    ap.add_argument("--redis-port", type=int, default=6399)
    ap.add_argument("--no-storm", action="store_true")
    ap.add_argument("--storm-relays", type=int, default=0,
                    help="storm the users of at most this many relays (0: as time allows)")
    ap.add_argument("--deadline", type=float, default=0, help="epoch seconds: end by then")
    ap.add_argument("--after-ladder", type=float, default=300,
                    help="seconds kept for what follows the ladder")
    ap.add_argument("--no-single", action="store_true")
    ap.add_argument("--note", action="append", default=[])
    ap.add_argument("--relay", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    # A stop from outside still stops what the run started (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))
    steps = [int(x) for x in a.steps.split(",")]
    b = Bench(a)
    b.results["machine"] = {
        "nproc": os.cpu_count(), "memory_gib": round(os.sysconf("SC_PHYS_PAGES") * PAGE / 2**30, 1),
        "kernel": os.uname().release, "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}
    t0 = time.time()
    try:
        b.start_redis()
        b.start_backend(max(steps))
        # First, as it is short: the one relay's slope beside the cluster's.
        if not a.no_single:
            b.single([int(x) for x in a.single_steps.split(",")])
        ok = b.ladder(steps, a.per_relay)
        if ok and b.results["steps"]:
            b.round(a.pairs)
            top = b.results["steps"][-1]
            sample = b.storm_sample()
            unbounded = False  # the sample's relays, once restarted without the bound
            for what in ("storm-bound", "restart", "storm"):
                if a.no_storm:
                    break
                if not sample or b.time_left() < b.phase_seconds(sample) + 60:
                    b.results["notes"].append(f"left out for the deadline: {what}")
                    continue
                if what == "storm-bound":
                    b.storm(f"MAX_PENDING_REGISTRATIONS={a.bound}", sample)
                elif what == "restart":
                    b.restart_without_bound(a.bound, sample)
                    unbounded = True
                else:
                    b.storm("without a bound" if unbounded
                            else f"again with MAX_PENDING_REGISTRATIONS={a.bound} (no restart)",
                            sample)
        if b.clients:
            b.clients.stop()
            b.clients = None
        b.stop_relays()
    finally:
        b.stop_all()
        b.results["seconds"] = time.time() - t0
        with open(f"{a.out}/million.json", "w") as f:
            json.dump(b.results, f, indent=1)


if __name__ == "__main__":
    main()
