#!/usr/bin/env bash
# Usage: smoke.sh RELAY BENCH_BACKEND LOADGEN
# Starts the bench backend on 5001 and the relay on 8001, runs the load generator for a few
# hundred messages and one presence probe, and fails if anything is lost or the relay dies.
# Exits 77 (skipped) when a port is taken or the relay binary is still a stub that exits at once.
set -u
relay=$1 backend=$2 loadgen=$3
work=$(mktemp -d)
pids=()

cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  for f in "$work"/*.log; do
    echo "--- $(basename "$f") (last lines)"
    tail -n 20 "$f"
  done
  exit 1
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits up to 10 s for port $1, while process $2 is alive.
wait_port() {
  local i
  for i in $(seq 100); do
    listening "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The load generator is a test peer, not the relay: a gRPC C++ program whose gRPC and abseil
# libraries come without ThreadSanitizer instrumentation, so TSan would report races inside those
# libraries in its process. In the TSan tree its reports are off; the relay and the bench backend
# (nghttp2 and Asio, no gRPC library) keep the TSAN_OPTIONS the test was started with. Other trees
# ignore the variable.
peer_tsan=report_bugs=0

listening 8001 && skip "port 8001 is in use"
listening 5001 && skip "port 5001 is in use"

"$backend" --port 5001 --users 1000 --friends 4 >"$work/backend.log" 2>&1 &
backend_pid=$!
pids+=("$backend_pid")
wait_port 5001 "$backend_pid" || skip "the bench backend could not listen on 5001"

"$relay" >"$work/relay-stdout.log" 2>"$work/relay.log" &
relay_pid=$!
pids+=("$relay_pid")
if ! wait_port 8001 "$relay_pid"; then
  if ! kill -0 "$relay_pid" 2>/dev/null; then
    wait "$relay_pid"
    rc=$?
    grep -q "failed to listen" "$work/relay.log" && skip "the relay could not listen on 8001"
    [ "$rc" -eq 0 ] && skip "the relay binary exits at once (not built yet)"
    fail "the relay exited with status $rc"
  fi
  fail "the relay does not listen on 8001 after 10 s"
fi

# Chat: 4 pairs x 100 messages, each checked byte for byte and in order; none may be lost.
TSAN_OPTIONS=$peer_tsan "$loadgen" --pairs 4 --messages 100 --duration 60 --window 4 --quiet \
  --setup-timeout 60 --drain-timeout 30 --json "$work/chat.json" >"$work/loadgen.log" 2>&1 ||
  fail "the chat run lost or garbled messages"
grep -q '"lost": 0,' "$work/chat.json" || fail "lost messages"
grep -q '"received": 400,' "$work/chat.json" || fail "not all 400 messages were received"

# Receivers offline: 2 senders x 100 messages, all "not found"; each sender's marker must return.
TSAN_OPTIONS=$peer_tsan "$loadgen" --pairs 2 --messages 100 --duration 60 --receivers-offline \
  --quiet --prefix off \
  --setup-timeout 60 --drain-timeout 30 >>"$work/loadgen.log" 2>&1 ||
  fail "the receivers-offline run did not complete"

# Presence: users u0..u2 online, then u3 must get its first presence list.
TSAN_OPTIONS=$peer_tsan "$loadgen" --mode idle --checkpoints 0,3 --batch 3 --presence --time-limit 60 --quiet \
  --setup-timeout 60 --json "$work/idle.json" >>"$work/loadgen.log" 2>&1 ||
  fail "a presence probe got no presence list"

kill -0 "$relay_pid" 2>/dev/null || fail "the relay died"

# The backend's own count: every relayed message stored there, and the lookups made.
kill -USR1 "$backend_pid"
counts=
for _ in $(seq 50); do
  counts=$(grep -o 'lookups=[0-9]* stores=[0-9]*' "$work/backend.log" | tail -n1)
  [ -n "$counts" ] && break
  sleep 0.1
done
[ -n "$counts" ] || fail "the bench backend printed no counts on SIGUSR1"
lookups=${counts#lookups=}
lookups=${lookups%% *}
stores=${counts##*stores=}
[ "$stores" -ge 400 ] || fail "the bench backend counted $stores stores, not the 400 relayed"
[ "$lookups" -gt 0 ] || fail "the bench backend counted no lookups"

# It stops on SIGTERM with status 0: in the sanitizer trees a leak or a race in it fails here.
kill -TERM "$backend_pid"
wait "$backend_pid"
rc=$?
pids=("$relay_pid")
[ "$rc" -eq 0 ] || fail "the bench backend exited with status $rc on SIGTERM"
echo "bench smoke: 400 messages relayed and checked, 200 not found, presence probes answered," \
  "backend: $lookups lookups, $stores stores"
exit 0
