#!/usr/bin/env bash
# The deployment examples an operator copies: the systemd unit passes systemd's own checks and
# has the keys a relay needs, the env file lists every setting of the README's table (and only
# those, commented out), as does chat-relay --help, and HAProxy takes its example config.
# Usage: deploy_test.sh TOP RELAY_BINARY
set -uo pipefail
top=$1 relay=$(realpath "$2")
unit=$top/deploy/chat-relay.service env_file=$top/deploy/chat-relay.env
failed=0
fail() { echo "FAIL: $*"; failed=1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# systemd checks the unit as it would load it; the binary must exist for that, so the copy
# names the one under test.
if command -v systemd-analyze >/dev/null; then
  sed "s|^ExecStart=/usr/local/bin/chat-relay|ExecStart=$relay|" "$unit" >"$tmp/chat-relay.service"
  said=$(systemd-analyze verify --man=no "$tmp/chat-relay.service" 2>&1) ||
    fail "systemd-analyze verify failed: $said"
  [ -z "$said" ] || fail "systemd-analyze verify warns: $said"
  # The sandboxing: systemd's exposure score, 0 (locked down) to 10; 2 is "OK" and below.
  said=$(systemd-analyze security --offline=true --threshold=20 "$tmp/chat-relay.service" 2>&1) ||
    fail "systemd-analyze security puts the unit above 2.0: $(echo "$said" | tail -1)"
else
  echo "systemd-analyze is not here: checking the unit's keys only"
fi
key() { grep -E "^$1=" "$unit" | tail -1 | cut -d= -f2-; }
[ "$(key EnvironmentFile)" = /etc/chat-relay/chat-relay.env ] || fail "EnvironmentFile"
[ "$(key Restart)" = on-failure ] || fail "Restart=on-failure"
[ "$(key KillSignal)" = SIGTERM ] || fail "KillSignal=SIGTERM"
[[ "$(key LimitNOFILE)" =~ ^[0-9]+$ ]] || fail "LimitNOFILE"
stop=$(key TimeoutStopSec)
# Longer than the drain's 10 s, so that SIGKILL never cuts a drain short.
[[ "$stop" =~ ^([0-9]+)s?$ ]] && [ "${BASH_REMATCH[1]}" -gt 10 ] || fail "TimeoutStopSec=$stop"
[ "$(key ExecStart)" = /usr/local/bin/chat-relay ] || fail "ExecStart"

# The settings, three ways: the README's table, the env file, --help.
readme=$(grep -oE '^\| `[A-Z][A-Z0-9_]*` \|' "$top/README.md" | tr -d '|` ' | sort -u)
listed=$(grep -oE '^#[A-Z][A-Z0-9_]*=' "$env_file" | tr -d '#=' | sort -u)
[ -n "$readme" ] || fail "no settings table in README.md"
[ "$readme" = "$listed" ] ||
  fail "the env file's settings differ from README.md's table: $(diff <(echo "$readme") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
set_lines=$(grep -vE '^\s*(#|$)' "$env_file")
[ -z "$set_lines" ] || fail "the env file sets something: $set_lines"
help=$("$relay" --help)
for name in $readme; do
  grep -q "^  $name " <<<"$help" || fail "chat-relay --help does not list $name"
done

if command -v haproxy >/dev/null; then
  said=$(haproxy -c -f "$top/deploy/haproxy-relays.cfg" 2>&1) || fail "haproxy -c: $said"
else
  fail "haproxy is missing (scripts/install-deps brings it)"
fi

[ $failed = 0 ] && echo ok
exit $failed
