#!/usr/bin/env python3
"""Turns the JSON files of one bench/run (bench/out/) into bench/results.md."""

import json
import os
import sys



def presence_scale_section(j):
    """Scenario 7 from the JSON of bench/presence-scale."""
    out = []
    w = out.append

    def us(v):
        return "n/a" if v is None or v < 0 else (f"{v:,.1f}" if v < 100 else f"{v:,.0f}")

    def ratio(a, b):
        return "n/a" if a is None or b is None or a <= 0 or b <= 0 else f"{b / a:,.1f}×"

    w("## 7. Presence at scale (manager level)")
    w("")
    w("`bench/presence-scale`: the connection manager with connections that only count their writes")
    w("and an in-process friend lookup (ring graph, each friend named once), so no descriptor and no")
    w("backend take part. *indexed* is the current manager, *before* the one of commit 0e4f9d5 (every")
    w("registration walks all registered users, every unregistration all lists), built into the same")
    w("binary and run in the same process. With N users registered, one user is unregistered and")
    w("registered again (until its fetch task has finished), for sample users spread over the ring;")
    w("times are the relay thread's CPU time per operation (the machine is shared), median / p99.")
    w("Writes per operation (presence notifications) are the same for both.")
    w("")
    cells = j["cells"]
    by = {}
    for c in cells:
        by[(c["users"], c["friends"], c["code"])] = c
    keys = []
    for c in cells:
        k = (c["users"], c["friends"])
        if k not in keys:
            keys.append(k)
    w("| users | friends | registration µs, indexed | before | unregistration µs, indexed | before | "
      "writes reg / unreg | heap B per list entry, indexed / before |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for users, friends in keys:
        if (users, friends, "both") in by:
            note = by[(users, friends, "both")]["note"]
            w(f"| {users:,} | {friends} | {note} | | | | | |")
            continue
        a = by.get((users, friends, "indexed"))
        b = by.get((users, friends, "baseline"))

        def pair(c, p50, p99):
            return "not run" if c is None else f"{us(c[p50])} / {us(c[p99])}"

        wr = f"{a['writes_per_reg']:.0f} / {a['writes_per_unreg']:.0f}" if a else "n/a"
        mem = (f"{a['bytes_per_entry']:.0f} / " if a else "n/a / ") + \
              (f"{b['bytes_per_entry']:.0f}" if b else "n/a")
        w(f"| {users:,} | {friends} | {pair(a, 'reg_p50_us', 'reg_p99_us')} | "
          f"{pair(b, 'reg_p50_us', 'reg_p99_us')} | {pair(a, 'unreg_p50_us', 'unreg_p99_us')} | "
          f"{pair(b, 'unreg_p50_us', 'unreg_p99_us')} | {wr} | {mem} |")
    w("")
    most = max((c["samples"] for c in cells), default=0)
    few = [f"{c['users']:,} users × {c['friends']}: {c['samples']}" for c in cells
           if c["code"] == "baseline" and 0 < c["samples"] < most]
    if few:
        w("The manager before the index stops sampling after its time budget per size (its p99 is then")
        w(f"close to its largest sample): samples {', '.join(few)}; the others {most}.")
        w("")
    w("A skipped size holds more list entries than fit in this machine's memory with either")
    w("manager. The indexed manager's operations do not walk the tables; what grows from 1k to 1M")
    w("users is the cost of its random memory accesses (at 1k the whole")
    w("state sits in the core's cache, at 1M it is gigabytes: cache and TLB misses).")
    w("")
    lo = [by.get((u, 10, "indexed")) for u, f in keys if f == 10]
    lo = [c for c in lo if c]
    if len(lo) >= 2:
        first, last = lo[0], lo[-1]
        w(f"Indexed, 10 friends, {last['users']:,} against {first['users']:,} users: registration "
          f"{ratio(first['reg_p50_us'], last['reg_p50_us'])}, unregistration "
          f"{ratio(first['unreg_p50_us'], last['unreg_p50_us'])} (medians).")
        w("")
    paired = j.get("paired", [])
    if paired:
        w("Paired: two managers of the sizes named, built by a storm each, sampled in turn (25")
        w("samples of one, then 25 of the other), so that a drift in the machine's speed moves both")
        w("alike; medians of the CPU time per operation.")
        w("")
        w("| friends | users | registration µs | ratio | unregistration µs | ratio | samples each |")
        w("|---:|---:|---:|---:|---:|---:|---:|")
        for p in paired:
            r, u = p["reg_p50_us"], p["unreg_p50_us"]
            w(f"| {p['friends']} | {p['small']:,} / {p['large']:,} | {us(r[0])} / {us(r[1])} | "
              f"{r[1] / r[0]:.2f}× | {us(u[0])} / {us(u[1])} | {u[1] / u[0]:.2f}× | {p['samples']} |")
        w("")
    storms = j.get("storms", [])
    if storms:
        w("Reconnect storm: every registration of N users started at once on an empty manager, until")
        w("all registrations and fetch tasks have finished. The manager before the index visits N²/2")
        w("table entries in a storm, so it runs at a smaller N only, beside the indexed one at that N.")
        w("")
        w("| users | friends | indexed s (CPU s) | before s (CPU s) |")
        w("|---:|---:|---:|---:|")
        sk = []
        for c in storms:
            if (c["users"], c["friends"]) not in sk:
                sk.append((c["users"], c["friends"]))
        for users, friends in sk:
            cs = {c["code"]: c for c in storms if c["users"] == users and c["friends"] == friends}

            def st(c):
                return "not run" if c is None else f"{c['storm_s']:,.2f} ({c['storm_cpu_s']:,.2f})"

            w(f"| {users:,} | {friends} | {st(cs.get('indexed'))} | {st(cs.get('baseline'))} |")
        w("")
    return out


if len(sys.argv) == 3 and sys.argv[1] == "--presence-scale":
    with open(sys.argv[2]) as f:
        print("\n".join(presence_scale_section(json.load(f))))
    sys.exit(0)

out = sys.argv[1]


def load(name):
    path = os.path.join(out, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def num(v, fmt="{:,.0f}"):
    if v is None or (isinstance(v, (int, float)) and v < 0):
        return "n/a"
    return fmt.format(v)


def ms(us):
    return num(None if us is None else us / 1000.0, "{:,.2f}")


machine = {}
with open(os.path.join(out, "machine.txt")) as f:
    for line in f:
        k, _, v = line.partition(":")
        machine[k.strip()] = v.strip()

lines = []
w = lines.append
w("# Benchmark results")
w("")
w("Written by `bench/run`" + (" (QUICK=1: short trial run)" if machine.get("quick") == "1" else "")
  + ". Every figure comes from one run on one machine; compare the ratios, which hold on a noisy")
w("machine better than the absolute numbers.")
w("")
w("| machine | |")
w("|---|---|")
for k in ("nproc", "cpu", "memory", "kernel", "date", "commit"):
    w(f"| {k} | {machine.get(k, '?')} |")
w("")

# ---- 1 ----
s1 = load("s1.json")
modes = {m["mode"]: m for m in (s1 or {}).get("modes", [])}
fresh = modes.get("fresh", {}).get("calls_per_s")
raw = modes.get("raw", {}).get("calls_per_s")
w("## 1. Floor: one connection to the backend")
w("")
w("| what | calls/s | p50 ms | p99 ms | client CPU µs/call |")
w("|---|---:|---:|---:|---:|")
names = {
    "raw": "TCP connect + HTTP/2 preface + SETTINGS exchange + close",
    "resolve": "the same after resolving `localhost`",
    "fresh": "**fresh-connection call** (`servegrpc::SendMessageClient`: nghttp2, own gRPC layer)",
    "sync": "gRPC C++ fresh channel per call, synchronous stub (reference)",
    "reused": "gRPC C++, one channel for all calls (no set-up; reference)",
}
for key in ("raw", "resolve", "fresh", "sync", "reused"):
    m = modes.get(key)
    if not m:
        continue
    w(f"| {names[key]} | {num(m['calls_per_s'])} | {ms(m['p50_us'])} | {ms(m['p99_us'])} | "
      f"{num(m['cpu_us_per_call'])} |")
w("")
if fresh and raw:
    w(f"The fresh-connection call runs at **{fresh / raw:.2f}×** the raw floor.")
    w("")

# ---- 2 ----
w("## 2. Store path: delivered and stored")
w("")
w("Closed loop: each sender keeps 4 messages in flight, so with many pairs the latency is mostly")
w("the queue in front of the lock (Little's law); the rate is what counts here. Messages/s are")
w("counted on arrival after a warm-up. Stores: as the backend counted them (one sync marker per")
w("sender included).")
w("")
w("Each load runs twice in a row: receipts off, then on (`RECEIPTS=on`, every message with an")
w("`\"id\"`, its receipt awaited and checked to say delivered and stored). Lost: messages not")
w("received, and with receipts on also receipts that did not come.")
w("")
w("| pairs | receipts | msg/s | ratio to fresh call | p50 ms | p90 ms | p99 ms | max ms | "
  "relay CPU µs/msg | lost | stores | set-up s |")
w("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
costs = []
for p in (1, 16, 256):
    for name, on in ((f"s2-{p}", False), (f"s2-{p}-receipts", True)):
        j = load(f"{name}.json")
        b = load(f"{name}.backend.json") or {}
        if not j:
            continue
        ratio = j["msgs_per_s"] / fresh if fresh else None
        lost = j["lost"] + j.get("receipts_lost", 0)
        w(f"| {p} | {'on' if on else 'off'} | {num(j['msgs_per_s'])} | {num(ratio, '{:.2f}')} | "
          f"{ms(j['p50_us'])} | {ms(j['p90_us'])} | {ms(j['p99_us'])} | {ms(j['max_us'])} | "
          f"{num(j['server_cpu_us_per_msg'])} | {lost} | {num(b.get('stores'))} | "
          f"{num(j['setup_s'], '{:.1f}')} |")
    off_j, on_j = load(f"s2-{p}.json"), load(f"s2-{p}-receipts.json")
    if off_j and on_j and off_j["msgs_per_s"]:
        costs.append(f"{p} pairs {100 * (1 - on_j['msgs_per_s'] / off_j['msgs_per_s']):+.1f} %")
w("")
if costs:
    w("Rate lost with receipts on (negative: faster): " + ", ".join(costs) + ".")
    w("")
w("Latency against offered rate (16 pairs), ![plot](latency-vs-rate.png):")
w("")
w("| offered msg/s | achieved msg/s | p50 ms | p90 ms | p99 ms | max ms |")
w("|---:|---:|---:|---:|---:|---:|")
sweep = os.path.join(out, "sweep.dat")
if os.path.exists(sweep):
    with open(sweep) as f:
        for line in f:
            v = line.split()
            if len(v) >= 6:
                w(f"| {v[0]} | {float(v[1]):,.0f} | {float(v[2]):.2f} | {float(v[3]):.2f} | "
                  f"{float(v[4]):.2f} | {float(v[5]):.2f} |")
w("")

# ---- 3 ----
off = load("s3-offline.json")
echo = load("s3-echo.json")
w("## 3. Relay path without store, against Beast alone")
w("")
w("16 senders writing as fast as the server reads. \"Not found\": the receivers are offline, so")
w("the relay decodes, logs and looks up each message but neither writes nor stores it. Echo: a plain")
w("Beast WebSocket server (one thread) that sends every frame back.")
if off:
    w(f"The load generator ran on {off.get('threads', 1)} thread(s) for the relay, so that it sends "
      "faster than the relay reads, and on one for the echo server, which falls behind even that.")
w("")
w("| server | msg/s | server CPU µs/msg |")
w("|---|---:|---:|")
if off:
    w(f"| relay, receiver not found | {num(off['msgs_per_s'])} | "
      f"{num(off['server_cpu_us_per_msg'], '{:.1f}')} |")
if echo:
    w(f"| Beast echo | {num(echo['msgs_per_s'])} | {num(echo['server_cpu_us_per_msg'], '{:.1f}')} |")
if off and echo and echo["msgs_per_s"]:
    w("")
    w(f"Ratio relay/echo: **{off['msgs_per_s'] / echo['msgs_per_s']:.2f}** in messages/s; "
      f"CPU per message {off['server_cpu_us_per_msg'] / max(echo['server_cpu_us_per_msg'], 1e-9):.2f}×"
      " Beast's (the echo writes every frame back, the relay writes nothing here).")
w("")

# ---- 4 and 5 ----
s45 = load("s45.json")
w("## 4 and 5. Idle connections and presence")
w("")
w("One ladder: users `u0`, `u1`, ... of the bench backend's ring graph (10 friends each, and")
w("itself) connect in batches of 50; at each checkpoint the relay's RSS is read from")
w("/proc/<pid>/status, then one more user connects and is timed from its 101 to its first")
w("presence list, with the backend lookups its registration made.")
w("")
if s45:
    cps = s45["checkpoints"]
    w("| users online | relay RSS MiB | bytes/connection | registration ms (last 500) | "
      "101 → first presence ms | lookups |")
    w("|---:|---:|---:|---:|---:|---:|")
    for c in cps:
        tag = " (time limit)" if c.get("at_time_limit") else ""
        rss = c["rss_bytes"] / 1048576.0 if c["rss_bytes"] >= 0 else None
        w(f"| {c['connections']}{tag} | {num(rss, '{:.1f}')} | {num(c['bytes_per_connection'])} | "
          f"{num(c['registration_ms'], '{:.2f}')} | {num(c['presence_ms'], '{:.2f}')} | "
          f"{num(c['lookups'])} |")
    w("")
    if s45.get("time_limit_reached"):
        last = cps[-1]["connections"] if cps else 0
        w(f"The time limit stopped the ladder at {last} users.")
        w("")
    looks = [c["lookups"] for c in cps if c["lookups"] >= 0 and c["connections"] > 0]
    if looks:
        w(f"Backend lookups per registration: {', '.join(str(x) for x in looks)} with 100 or more"
          " users online (the walk asks for the new user's friend list once, the fetch task once"
          " more).")
        w("")

# ---- 6 ----
s6 = load("s6.json")
b6 = load("s6.backend.json") or {}
w("## 6. Sustained store path")
w("")
if s6:
    w("| offered msg/s | achieved msg/s | seconds | p50 ms | p99 ms | max ms | lost | failed calls | "
      "error lines | TIME_WAIT to the backend (max) | relay alive |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    tw = 0
    twf = os.path.join(out, "s6-timewait.dat")
    if os.path.exists(twf):
        with open(twf) as f:
            vals = [int(l.split()[1]) for l in f if len(l.split()) == 2]
            tw = max(vals) if vals else 0
    w(f"| {num(s6['offered_rate'])} | {num(s6['msgs_per_s'])} | {s6['seconds']:.0f} | "
      f"{ms(s6['p50_us'])} | {ms(s6['p99_us'])} | {ms(s6['max_us'])} | {s6['lost']} | "
      f"{b6.get('failed_calls', 'n/a')} | {b6.get('error_lines', 'n/a')} | {tw} | "
      f"{b6.get('relay_alive', 'n/a')} |")
    w("")

# ---- 7 ----
s7 = load("s7.json")
if s7:
    lines += presence_scale_section(s7)

problems = []
failures = os.path.join(out, "failures.txt")
if os.path.exists(failures):
    with open(failures) as f:
        problems += [line.strip() for line in f if line.strip()]
for name in sorted(os.listdir(out)):
    if name.endswith(".json") and not name.endswith(".backend.json") and name != "s1.json":
        j = load(name)
        if j and not j.get("ok", True):
            problems.append(f"{name}: {j.get('first_error') or 'not ok'}")
# The last bench/side-by-side run, when there is one (it compares two relay builds).
side = os.path.join(out, "side-by-side.md")
if os.path.exists(side):
    with open(side) as f:
        lines += f.read().rstrip("\n").split("\n")
    w("")
if problems:
    w("## Failures")
    w("")
    for p in problems:
        w(f"- {p}")
    w("")

print("\n".join(lines))
