#!/usr/bin/env bash
# The demo runner when its stand-in gateway's port is taken: it must not start the
# launcher (which would talk to whatever holds the port), must say so in one line naming
# the port, and the session bus it starts must not write to the terminal.
#   demo_test.sh <source root> <build dir> <port>
set -uo pipefail
ROOT=$1 BUILD=$2 PORT=$3
WORK=$(mktemp -d /tmp/rrz-demo-XXXXXX)
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# Hold the port (when another program already listens there, it is taken all the same).
python3 -c '
import socket, sys, time
port = int(sys.argv[1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", port)); s.listen(1)
except OSError:
    socket.create_connection(("127.0.0.1", port), timeout=5).close()
print("held", flush=True)
time.sleep(120)' "$PORT" >"$WORK/holder.txt" &
holder=$!
for _ in $(seq 100); do grep -q held "$WORK/holder.txt" && break; sleep 0.1; done
grep -q held "$WORK/holder.txt" || { echo "FAIL: could not take port $PORT for the test"; exit 1; }

# A display is named so the runner starts none; the session bus is left to the runner.
rc=0
env -u DBUS_SESSION_BUS_ADDRESS -u RERADUZ_DEMO_INNER DISPLAY=:nothing RERADUZ_DEMO_BUILD="$BUILD" \
  timeout 120 "$ROOT/scripts/run-demo" >"$WORK/out.txt" 2>"$WORK/err.txt" || rc=$?
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[ "$rc" = 1 ] || fail "the runner ended with status $rc, expected 1"
grep -q "Demo keys" "$WORK/out.txt" && fail "the runner went on to start the launcher"
[ "$(wc -l <"$WORK/err.txt")" = 1 ] || fail "standard error is not one line"
grep -q "could not listen on port $PORT" "$WORK/err.txt" || fail "no line naming port $PORT"
echo "-- stdout:"; cat "$WORK/out.txt"
echo "-- stderr:"; cat "$WORK/err.txt"
[ $failures = 0 ] && echo "demo runner test passed"
exit $((failures > 0))
