#!/usr/bin/env python3
"""Slow readers beside a chat load: N clients that never read and one that drains in bursts,
each sent records by a flooder, for a bounded time. Run beside bench/loadgen's pairs to see
what slow clients cost everybody else (the loadgen reports the pairs' latency).

  slow_readers.py --port 8001 --stalled 5 --bursty 1 --duration 20 --json out.json
"""
import argparse
import base64
import json
import os
import socket
import struct
import threading
import time


def connect(port, user, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws/{user} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("no answer")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(head[:40])
    return s


def frame(text):
    payload = text.encode()
    mask = os.urandom(4)
    n = len(payload)
    hdr = bytes([0x81])
    if n < 126:
        hdr += bytes([0x80 | n])
    elif n < 65536:
        hdr += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        hdr += bytes([0x80 | 127]) + struct.pack("!Q", n)
    masked = bytes(b ^ mask[i & 3] for i, b in enumerate(payload)) if n < 4096 else \
        (int.from_bytes(payload, "big") ^ int.from_bytes((mask * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
    return hdr + mask + masked


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=8001)
    ap.add_argument("--stalled", type=int, default=5)
    ap.add_argument("--bursty", type=int, default=1)
    ap.add_argument("--duration", type=float, default=20)
    ap.add_argument("--rate", type=float, default=20, help="records/s to each slow client")
    ap.add_argument("--size", type=int, default=16384, help="content bytes per record")
    ap.add_argument("--drain-every", type=float, default=8)
    ap.add_argument("--json", default="")
    a = ap.parse_args()

    stalled = [connect(a.port, f"stall{i}", 4096) for i in range(a.stalled)]
    bursty = [connect(a.port, f"burst{i}") for i in range(a.bursty)]
    flood = connect(a.port, "slowflood")
    targets = [f"stall{i}" for i in range(a.stalled)] + [f"burst{i}" for i in range(a.bursty)]
    stop = time.monotonic() + a.duration
    t_start = time.time()
    got = [0] * a.bursty

    def drain(k, s):
        s.setblocking(False)
        while time.monotonic() < stop:
            time.sleep(a.drain_every)
            try:
                while True:
                    b = s.recv(1 << 20)
                    if not b:
                        return
                    got[k] += len(b)
            except BlockingIOError:
                pass

    threads = [threading.Thread(target=drain, args=(k, s), daemon=True) for k, s in enumerate(bursty)]
    for t in threads:
        t.start()
    content = "z" * a.size
    sent = 0
    period = 1.0 / a.rate
    next_at = time.monotonic()
    flood.settimeout(30)
    while time.monotonic() < stop:
        for user in targets:
            flood.sendall(frame(json.dumps({"sender": "slowflood", "recever": user, "content": content})))
            sent += 1
        next_at += period
        time.sleep(max(0, next_at - time.monotonic()))
    for t in threads:
        t.join(timeout=15)
    # When the relay closed the stalled ones shows in its log (their FIN waits behind the bytes
    # they never read).
    result = {"records_sent": sent, "bursty_bytes": got, "started": t_start}
    print(json.dumps(result))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(result, f)


if __name__ == "__main__":
    main()
