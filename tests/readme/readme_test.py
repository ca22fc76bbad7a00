#!/usr/bin/env python3
"""Runs the README's examples as a reader would and checks what each says it prints.

A shell block marked for this test has the line `<!-- example: ... -->` just above its fence;
what follows `example:` names what the reader is assumed to have running already
(`make run`, which stands for the demo backend on 5001 and the relay on 8001, or `nothing`).
Each `# → TEXT` line in the block is an outcome: TEXT must appear in what the block prints.

Each block runs with bash, on its own, in private network and PID namespaces (so the fixed
ports are its own, and nothing it started outlives it), in a fresh folder that holds the checkout's files with build/ pointing at the tree
under test, with the PATH of a fresh Debian machine; everything it started is then stopped.

Usage: readme_test.py TOP BUILD_DIR. Exit 77 (skipped) when namespaces cannot be made."""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

top, build = sys.argv[1], sys.argv[2]
README = os.path.join(top, "README.md")
DEBIAN_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BLOCK_SECONDS = 90
ANSI = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|[78])")
# What `make run` leaves running, for the blocks that assume it.
MAKE_RUN = """
mkdir -p demo-data
build/demo-backend --db demo-data/demo-backend.db --seed tools/demo-backend/demo-graph.txt \
  >demo-backend.log 2>&1 &
until (exec 3<>/dev/tcp/127.0.0.1/5001) 2>/dev/null; do sleep 0.05; done
TRUSTED_ORIGINS=http://127.0.0.1:8080 build/chat-relay >relay.log 2>&1 &
until (exec 3<>/dev/tcp/127.0.0.1/8001) 2>/dev/null; do sleep 0.05; done
"""


def die_with_parent():
    """In the child before exec: a runner killed (CTest's time-out) takes the example along."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Example:
    def __init__(self, line, assumes, text):
        self.line, self.assumes, self.text = line, assumes, text
        self.outcomes = [m.group(1).strip() for m in re.finditer(r"^\s*# → (.+)$", text, re.M)]


def examples(readme):
    lines = open(readme, encoding="utf-8").read().split("\n")
    found = []
    for i, line in enumerate(lines):
        m = re.fullmatch(r"<!-- example: (.+) -->", line.strip())
        if not m:
            continue
        if i + 1 >= len(lines) or lines[i + 1].strip() != "```sh":
            sys.exit(f"README.md:{i + 1}: an example mark must stand just above a ```sh fence")
        end = next(j for j in range(i + 2, len(lines)) if lines[j].strip() == "```")
        found.append(Example(i + 1, m.group(1).strip(), "\n".join(lines[i + 2:end]) + "\n"))
    return found


def folder_for(work):
    """The checkout's top-level entries as links, build/ the tree under test, no demo-data/."""
    for name in os.listdir(top):
        if name in (".git", "demo-data") or name.startswith("build"):
            continue
        os.symlink(os.path.join(top, name), os.path.join(work, name))
    os.symlink(os.path.abspath(build), os.path.join(work, "build"))


def run(example):
    with tempfile.TemporaryDirectory() as work:
        folder_for(work)
        with open(os.path.join(work, "example.sh"), "w") as f:
            f.write(example.text)
        before = {"make run": MAKE_RUN, "nothing": ""}.get(example.assumes)
        if before is None:
            return [f"assumes {example.assumes!r}: only `make run` or `nothing` are known"]
        script = "ip link set lo up\n" + before + "bash example.sh </dev/null\n"
        env = {"PATH": DEBIAN_PATH, "HOME": work, "LANG": "C.UTF-8", "TERM": "dumb"}
        # The sanitizer trees' options (suppressions, halt on error) still hold.
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        # Output to a file: what the example leaves running keeps a pipe open after it ends.
        log_path = os.path.join(work, "output.log")
        with open(log_path, "wb") as log:
            # A PID namespace too: once its first process is killed, the kernel ends every
            # other one in it, even one that left the process group.
            p = subprocess.Popen(["unshare", "-n", "-p", "-f", "--kill-child", "bash", "-c", script],
                                 cwd=work, env=env,
                                 stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                                 preexec_fn=die_with_parent)
            try:
                p.wait(timeout=BLOCK_SECONDS)
                timed_out = False
            except subprocess.TimeoutExpired:
                timed_out = True
            # Whatever the example left running goes with its process group.
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        with open(log_path, "rb") as log:
            out = log.read()
        text = ANSI.sub("", out.decode(errors="replace"))
        faults = []
        if timed_out:
            faults.append(f"did not end within {BLOCK_SECONDS} s")
        for bad in ("command not found", "No such file or directory"):
            if bad in text:
                faults.append(f"printed {bad!r}")
        faults += [f"does not print {o!r}" for o in example.outcomes if o not in text]
        if faults:
            faults.append("its output:\n" + text)
        return faults


def main():
    if shutil.which("unshare") is None or os.geteuid() != 0:
        print("needs root for private network namespaces")
        return 77
    found = examples(README)
    if not found:
        print("FAIL: README.md marks no example")
        return 1
    failed = 0
    for ex in found:
        faults = [] if ex.outcomes else ["states no outcome (a `# → ...` line)"]
        faults = faults or run(ex)
        first = ex.text.strip().split("\n")[0]
        print(f"{'FAIL' if faults else 'ok  '} README.md:{ex.line} ({first})")
        for fault in faults:
            print("     " + fault.replace("\n", "\n     "))
        failed += bool(faults)
    print(f"{len(found) - failed} of {len(found)} examples as the README says")
    return 1 if failed else 0


sys.exit(main())
