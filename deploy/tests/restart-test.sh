#!/usr/bin/env bash
# The service's restart: the packaged server (from build folder $1) serves a
# client, is killed, and is started again through the unit's start path in
# the same network namespace. The server's side of the served connection sits
# in TIME_WAIT for about a minute, so port 80 cannot be bound at once; the
# pre-start wait must hold the start back until it can, so that the next GET
# is answered. This test therefore waits out one TIME_WAIT, about a minute.
source "$(dirname "$0")/lib.sh"
# One namespace for both starts, on purpose: the restart must meet the first
# run's TIME_WAIT, as it does on a real machine.
begin_package_test "$@"
work="$WORK" root="$ROOT"
expected="$SOURCE_DIR/default-site/index.html"

start_like_unit "$root" "$work/first.log"
# The server closes first, so TIME_WAIT lands on its side, as with any client.
client get / >"$work/first.answer"
same_bytes "$work/first.answer" "$expected" "GET / before the kill"
kill -9 "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
[ -n "$(ss -Htan state time-wait 'sport = :80')" ] || fail "no TIME_WAIT on port 80 after serving"
if "${AS_SERVICE[@]}" "$root/usr/lib/pellmoor/pellmoor-wait-port" 80 0 2>/dev/null; then
  fail "port 80 was bindable right after serving; the restart would not be tested"
fi
note "killed after serving; port 80 is in TIME_WAIT"

started=$SECONDS
start_like_unit "$root" "$work/second.log"
note "restarted through the unit's start path after $((SECONDS - started)) s"
client get / >"$work/second.answer"
same_bytes "$work/second.answer" "$expected" "GET / after the restart"
echo "restart test passed"
