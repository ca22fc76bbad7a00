#!/usr/bin/env python3
"""The soak's report from what bench/soak/run left in <out>: the clients' counters (soak.json),
the relay's log (relay.log) and its samples (samples.txt, end.txt). Prints Markdown; exits 1 when
a check fails."""
import json
import re
import sys
from collections import Counter
from pathlib import Path

out = Path(sys.argv[1])
soak = json.loads((out / "soak.json").read_text())
samples = [list(map(int, l.split())) for l in (out / "samples.txt").read_text().split("\n") if l]
end = list(map(int, (out / "end.txt").read_text().split()))

STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
kinds = Counter()
accepted = not_found = write_failed = store_failed = 0
with open(out / "relay.log", "rb") as log:
    for raw in log:
        line = STAMP.sub("", raw.decode("utf-8", "replace").rstrip("\n"))
        if line.startswith("Received message form "):
            accepted += 1
            continue
        if line.startswith("Recever "):
            not_found += 1
            kind = "Recever %s not found"
        elif line.startswith("Error Sening message to "):
            write_failed += 1
            kind = "Error Sening message to %s : " + line.split(" : ", 1)[-1]
        elif line.startswith("error Saving message to gRPC "):
            store_failed += 1
            kind = "error Saving message to gRPC %s :" + line.split(" :", 1)[-1]
        elif line.startswith("WebSocket error for user "):
            kind = "WebSocket error for user %s : " + line.split(" : ", 1)[-1]
        elif line.startswith("Error notifiying "):
            kind = "Error notifiying %s about %s : " + line.split(" : ", 1)[-1]
        else:
            kind = line[:80]
        kinds[re.sub(r"\d+", "N", kind)] += 1

stores = soak["backend_stores"]
delivered = stores - write_failed  # a store follows every write, whether it went out or not
checks = []


def check(ok, text):
    checks.append(("ok" if ok else "FAILED", text))


check(accepted == stores + not_found + store_failed,
      f"every accepted message stored or logged as failed: {accepted} accepted = {stores} stored"
      f" + {not_found} receiver not found + {store_failed} store failures")
check(soak["received"] <= delivered,
      f"clients received no more than the relay wrote: {soak['received']} <= {delivered}")
check(soak["corrupt"] == 0 and soak["duplicates"] == 0 and soak["foreign"] == 0,
      f"every record whole, for its receiver, once: {soak['corrupt']} unreadable,"
      f" {soak['duplicates']} repeated, {soak['foreign']} for another user")
start, loaded_from = samples[0], samples[min(len(samples) - 1, max(1, len(samples) // 4))]
loaded_to = samples[-1]
check(end[2] <= start[2], f"descriptors back to the baseline: {start[2]} at start, {end[2]} at end")
rss_move = loaded_to[1] - loaded_from[1]
check(abs(rss_move) <= max(0.10 * loaded_from[1], 8 * 1024),
      f"RSS flat under load: {loaded_from[1] / 1024:.1f} MiB at {loaded_from[0]} s,"
      f" {loaded_to[1] / 1024:.1f} MiB at {loaded_to[0]} s ({rss_move / 1024:+.1f} MiB)")

print(f"## Soak: {soak['clients']} clients, {soak['seconds']} s\n")
print("| | count |\n|---|---|")
for k, v in [("sessions (connect + handshake)", soak["sessions"]),
             ("connect failures", soak["connect_failures"]),
             ("messages sent by clients", soak["sent"]),
             ("messages accepted by the relay (logged)", accepted),
             ("messages stored by the backend", stores),
             ("receiver not found", not_found),
             ("writes to receivers failed (logged)", write_failed),
             ("store failures (logged)", store_failed),
             ("messages received by clients", soak["received"]),
             ("written, not read (receiver left first)", delivered - soak["received"]),
             ("presence lists received", soak["presence"]),
             ("pings sent", soak["pings"]),
             ("leaves with close frame / without", f"{soak['clean_leaves']} / {soak['abrupt_leaves']}"),
             ("backend lookups", soak["backend_lookups"])]:
    print(f"| {k} | {v} |")
print("\n| relay | start | peak | end of load | after clients left |\n|---|---|---|---|---|")
print(f"| RSS (MiB) | {start[1] / 1024:.1f} | {max(s[1] for s in samples) / 1024:.1f} |"
      f" {loaded_to[1] / 1024:.1f} | {end[1] / 1024:.1f} |")
print(f"| open descriptors | {start[2]} | {max(s[2] for s in samples)} | {loaded_to[2]} | {end[2]} |")
print(f"| threads | {start[3]} | {max(s[3] for s in samples)} | {loaded_to[3]} | {end[3]} |")
print("\nRelay log lines other than \"Received message form\", by kind:\n")
print("| kind | lines |\n|---|---|")
for k, v in kinds.most_common():
    print(f"| `{k}` | {v} |")
print("\nHow client sessions ended (client side):\n")
print("| ending | sessions |\n|---|---|")
for k, v in sorted(soak["endings"].items(), key=lambda kv: -kv[1]):
    print(f"| {k} | {v} |")
print("\nChecks:\n")
for status, text in checks:
    print(f"- {status}: {text}")
sys.exit(0 if all(s == "ok" for s, _ in checks) else 1)
