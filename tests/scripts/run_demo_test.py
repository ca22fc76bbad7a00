#!/usr/bin/env python3
"""scripts/run-demo as a user meets it: the relay killed alone leaves the demo backend and the
page server up and comes back on Enter; a Ctrl-C (SIGINT to the script's process group, as a
terminal sends it) drains the relay once and ends all three with status 0. Then through a
pseudo-terminal under make, as `make run` and `make run-relay` meet a real Ctrl-C: make too is in
the terminal's foreground group, and must end with status 0 rather than die by the SIGINT.

Usage: run_demo_test.py TOP BUILD_DIR. Exit 77 (skipped) when a port of the demo is taken."""

import os
import pty
import select
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

top, build = sys.argv[1], sys.argv[2]
PORTS = {"relay": 8001, "backend": 5001, "page": 8080}


def listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def fail(message, log):
    print(f"FAIL: {message}\n--- run-demo's output ---\n{log()}")
    sys.exit(1)


if any(listening(p) for p in PORTS.values()):
    print("a port of the demo (8001, 5001, 8080) is taken")
    sys.exit(77)

with tempfile.TemporaryDirectory() as data:
    out_path = os.path.join(data, "out.txt")
    out = open(out_path, "w")
    demo = subprocess.Popen(
        ["bash", os.path.join(top, "scripts", "run-demo"), build],
        stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT,
        env={**os.environ, "DEMO_DATA": data}, process_group=0)

    def log():
        with open(out_path, errors="replace") as f:
            return f.read()

    def wait_for(pred, what, seconds=30):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            if pred():
                return
            if demo.poll() is not None:
                fail(f"run-demo ended (status {demo.returncode}) before {what}", log)
            time.sleep(0.1)
        fail(f"no {what} within {seconds} s", log)

    try:
        wait_for(lambda: "Demo running" in log(), "URL")
        first = re.findall(r"PID \.+ (\d+)", log())
        if len(first) != 1:
            fail("one banner with the relay's PID expected", log)

        # The relay alone goes away: the other two stay, and the script says so.
        os.kill(int(first[0]), signal.SIGKILL)
        wait_for(lambda: "the relay ended" in log(), "word that the relay ended")
        if not listening(PORTS["backend"]) or not listening(PORTS["page"]):
            fail("the backend and the page server must stay up", log)
        if listening(PORTS["relay"]):
            fail("nothing should listen on 8001 once the relay is gone", log)

        # Enter starts it again.
        demo.stdin.write(b"\n")
        demo.stdin.flush()
        wait_for(lambda: len(re.findall(r"PID \.+ (\d+)", log())) == 2, "second banner")
        wait_for(lambda: listening(PORTS["relay"]), "relay on 8001 again")

        # Ctrl-C: the terminal signals the foreground process group.
        os.killpg(demo.pid, signal.SIGINT)
        try:
            status = demo.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("run-demo did not end within 30 s of Ctrl-C", log)
        text = log()
        if status != 0:
            fail(f"exit status {status}, 0 expected", log)
        if text.count("drain started") != 1 or "drain ended" not in text:
            fail("one drain of the relay expected", log)
        if "second signal" in text:
            fail("the relay got a second signal", log)
        last = text.strip().splitlines()[-1]
        if not last.startswith("run-demo: stopped (relay drained and exited with status 0"):
            fail(f"summary line expected last, got {last!r}", log)
        for name, port in PORTS.items():
            if listening(port):
                fail(f"the {name} still listens on {port}", log)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
        out.close()


def under_terminal(target, summary):
    """`make TARGET` on a pseudo-terminal, stopped by a Ctrl-C typed into it."""
    if any(listening(p) for p in PORTS.values()):
        fail(f"a port of the demo is still taken before make {target}", lambda: "")
    with tempfile.TemporaryDirectory() as data:
        # A `make test` above this must not lend its flags or jobserver to this make.
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        env["DEMO_DATA"] = data
        pid, master = pty.fork()
        if pid == 0:
            # The project's own recipe; -o: its build step is not run (the tree is built).
            os.execvpe("make", ["make", "--no-print-directory", "-C", top, "-o", "run-build",
                                f"BUILD={build}", target], env)
        text = b""

        def log():
            return text.decode(errors="replace")

        def read_until(pred, what, seconds):
            nonlocal text
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                if pred(log()):
                    return
                ready, _, _ = select.select([master], [], [], 0.1)
                if ready:
                    try:
                        chunk = os.read(master, 65536)
                    except OSError:  # EIO: every holder of the terminal has closed it
                        chunk = b""
                    if not chunk:
                        if pred(log()):
                            return
                        fail(f"make {target}: the terminal closed before {what}", log)
                    text += chunk
            fail(f"make {target}: no {what} within {seconds} s", log)

        status = None
        try:
            if target == "run":
                read_until(lambda t: "Demo running" in t, "URL", 30)
            else:
                read_until(lambda t: re.search(r"PID \.+ \d+", t) and listening(PORTS["relay"]),
                           "relay on 8001", 30)
            os.write(master, b"\x03")
            read_until(lambda t: "drain ended" in t and (not summary or summary in t),
                       "drain's end" + (" and summary" if summary else ""), 30)
            until = time.monotonic() + 30
            while True:
                done, waited = os.waitpid(pid, os.WNOHANG)
                if done:
                    status = waited
                    break
                if time.monotonic() > until:
                    fail(f"make {target} did not end within 30 s of Ctrl-C", log)
                # Keeps the terminal drained, or a writer to it would block.
                try:
                    if select.select([master], [], [], 0.1)[0]:
                        text += os.read(master, 65536)
                except OSError:  # closed by all: only the exit is left to come
                    time.sleep(0.1)
        finally:
            if status is None:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            os.close(master)
        t = log()
        if os.waitstatus_to_exitcode(status) != 0:
            fail(f"make {target} ended with {os.waitstatus_to_exitcode(status)}, 0 expected"
                 " (a negative value is the signal that ended it)", log)
        if t.count("drain started") != 1 or "second signal" in t:
            fail(f"make {target}: one drain of the relay on one signal expected", log)
        for name, port in PORTS.items():
            if listening(port):
                fail(f"make {target}: the {name} still listens on {port}", log)


under_terminal("run", "run-demo: stopped (relay drained and exited with status 0")
under_terminal("run-relay", None)
print("ok")
