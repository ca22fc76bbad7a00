#!/usr/bin/env python3
"""bench/million's report: the markdown section and the plot from bench/out/million.json.

  million-report.py OUT                  prints the section, writes OUT/million.png
  million-report.py OUT --publish FILE   puts the section into FILE between its markers
"""

import json
import subprocess
import sys

BEGIN = "<!-- bench/million: begin -->"
END = "<!-- bench/million: end -->"


def ms(us):
    return f"{us / 1000:.1f}" if us else "-"


def ladder_table(rows, title):
    out = [f"**{title}**", "",
           "| connections | relays | relay B/conn | kernel slab B/conn | MemAvailable drop B/conn "
           "| clients B/conn | Redis B/user | registration ms mean / p50 / p99 | step s "
           "| relays' CPU µs/registration | Redis CPU µs/registration |",
           "|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|"]
    for r in rows:
        reg = r.get("registration", {})
        redis = f"{r['redis_bytes_per_user']:.0f}" if r.get("redis_keys") else "-"
        out.append(
            f"| {r['connections']:,} | {r['relays']} | {r['relay_bytes_per_conn']:.0f} "
            f"| {r['slab_bytes_per_conn']:.0f} | {r['memavail_bytes_per_conn']:.0f} "
            f"| {r['client_bytes_per_conn']:.0f} | {redis} "
            f"| {ms(reg.get('mean_us'))} / {ms(reg.get('p50_us'))} / {ms(reg.get('p99_us'))} "
            f"| {r['step_seconds']:.0f} | {r.get('relay_cpu_us_per_registration', 0):.0f} "
            f"| {r.get('redis_cpu_us_per_registration', 0):.0f} |")
    return out


def slab_table(rows):
    if not rows:
        return []
    top = rows[-1]
    caches = list(top["slab_top"].keys())
    out = [f"Kernel slab per connection by cache (both ends in one kernel; the largest at "
           f"{top['connections']:,}; the whole machine's slab, so other work on it shows too):",
           "", "| connections | " + " | ".join(caches) + " |",
           "|---:|" + "---:|" * len(caches)]
    for r in rows:
        out.append(f"| {r['connections']:,} | " +
                   " | ".join(f"{r['slab_top'].get(c, 0):.0f}" for c in caches) + " |")
    return out


def plot(j, out):
    with open(f"{out}/million.dat", "w") as f:
        for r in j["steps"]:
            f.write(f"{r['connections']} {r['relay_bytes_per_conn']:.0f} "
                    f"{r['slab_bytes_per_conn']:.0f} "
                    f"{r.get('registration', {}).get('mean_us', 0) / 1000:.3f}\n")
    with open(f"{out}/million-single.dat", "w") as f:
        for r in j.get("single", []):
            f.write(f"{r['connections']} {r['relay_bytes_per_conn']:.0f} "
                    f"{r['slab_bytes_per_conn']:.0f} "
                    f"{r.get('registration', {}).get('mean_us', 0) / 1000:.3f}\n")
    script = f"""
set terminal pngcairo size 900,560 font ",10"
set output "{out}/million.png"
set title "bench/million: memory per connection and registration time"
set xlabel "connections"
set logscale x
set ylabel "bytes per connection"
set y2label "registration ms (101 -> first presence list)"
set ytics nomirror
set y2tics
set grid
set key top left
plot "{out}/million.dat" using 1:2 with linespoints title "relays' RSS (cluster)", \\
     "" using 1:3 with linespoints title "kernel slab", \\
     "" using 1:4 axes x1y2 with linespoints title "registration ms (cluster)", \\
     "{out}/million-single.dat" using 1:2 with linespoints title "one relay alone: RSS", \\
     "" using 1:4 axes x1y2 with linespoints title "one relay alone: registration ms"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=False)


def section(j):
    m = j.get("machine", {})
    out = [BEGIN, "## A million users on one host (bench/million)", "",
           f"{m.get('date', '?')}, {m.get('nproc', '?')} cores, {m.get('memory_gib', '?')} GiB, "
           f"kernel {m.get('kernel', '?')}; the machine shared with other work. Each connection is "
           "its own user with 10 friends (bench/backend's ring graph), users spread round-robin "
           "over the relays, so nearly every friend is on another relay; presence on. "
           "Registration time is from the 101 to the first presence list, with 32 registrations "
           "under way per client process (so it holds the wait behind up to 31 others on the "
           "same relay).", ""]
    for n in j.get("notes", []):
        out.append(f"- {n}")
    out.append("")
    out += ladder_table(j["steps"], "Cluster: relays in cluster mode over one Redis")
    out.append("")
    out += slab_table(j["steps"])
    out.append("")
    r = j.get("round")
    if r:
        out.append(
            f"**Message round** ({r['pairs']} random pairs, sender and receiver on different "
            f"relays, all sent at once): sent {r['sent']}, delivered {r['delivered']}, stored "
            f"{r['stored']}; latency mean {ms(r['mean_us'])} ms, median of the processes' p50 "
            f"{ms(r['p50_us'])} ms, max {ms(r['max_us'])} ms.")
        out.append("")
    storms = j.get("storms", [])
    sample = j.get("storm_sample")
    if storms and sample and sample["relays"] < sample["of"]:
        out += [f"The storms below ran on a sample: the users of {sample['relays']} of the "
                f"{sample['of']} relays ({sample['users']:,} users), every connection of each "
                f"of those relays at once, the other relays' users connected throughout "
                f"({sample['why']}).", ""]
    if storms:
        out += ["**Reconnect storms** (every connection reset and opened again at once):", "",
                "| storm | users | with presence again | seconds until all have presence | "
                "503s | connect errors | peak registrations waiting on one relay | lock waits | "
                "mean lock wait s | peak lock wait (bucket) s |",
                "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for s in storms:
            out.append(
                f"| {s['name']} | {s.get('users', 0):,} | {s.get('with_presence', 0):,} "
                f"| {s.get('seconds', 0):.1f} | {s.get('refused_503', 0):,} "
                f"| {s.get('connect_errors', 0):,} | {s.get('peak_waiting_per_relay', 0):.0f} "
                f"| {s.get('lock_waits', 0):.0f} | {s.get('lock_wait_mean_s', 0):.3f} "
                f"| {'> 10' if s.get('lock_wait_peak_bucket_s') == float('inf') else s.get('lock_wait_peak_bucket_s', 0)} |")
        out.append("")
    rs = j.get("restart")
    if rs:
        out.append(
            f"**Restart after a drain**: "
            f"{'every relay' if rs.get('relays_restarted', 0) == rs.get('relays', 0) else str(rs['relays_restarted']) + ' of the ' + str(rs['relays']) + ' relays'}"
            f" (MAX_PENDING_REGISTRATIONS={rs['bound']}; drains cut short: "
            f"{rs.get('drains_cut_short', 0)}) "
            f"drained, its clients told \"going away; retry after Ns\" (N 1..10 per connection, "
            f"each client adding up to 1 s); the drain took {rs['drain_s']:.1f} s, the new relays "
            f"(without the bound) {rs['start_s']:.1f} s to listen, then {rs['back_s']:.1f} s "
            f"until {rs['with_presence']:,} of {rs['users']:,} users had their presence again "
            f"({rs['asked_delays']:,} asked delays followed).")
        out.append("")
    if j.get("single"):
        out += ladder_table(j["single"], "One relay alone (no cluster), up to its descriptor "
                            "limit")
        out.append("")
    out += ["![memory and registration time against connections](million.png)", "", END]
    return "\n".join(out) + "\n"


def main():
    out = sys.argv[1]
    with open(f"{out}/million.json") as f:
        j = json.load(f)
    text = section(j)
    if len(sys.argv) > 3 and sys.argv[2] == "--publish":
        path = sys.argv[3]
        with open(path) as f:
            doc = f.read()
        if BEGIN in doc and END in doc:
            doc = doc[:doc.index(BEGIN)] + text + doc[doc.index(END) + len(END) + 1:]
        else:
            # Just below bench/run's marker, in the part its --publish keeps.
            marker = "<!-- Earlier runs and comparisons"
            at = doc.find(marker)
            if at >= 0:
                at = doc.index("\n", at) + 1
                doc = doc[:at] + "\n" + text + doc[at:]
            else:
                doc = doc + "\n" + text
        with open(path, "w") as f:
            f.write(doc)
        return
    plot(j, out)
    print(text)


if __name__ == "__main__":
    main()
