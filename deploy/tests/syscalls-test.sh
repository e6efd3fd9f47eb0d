#!/usr/bin/env bash
# The unit's system-call filter against what the packaged programs (from build
# folder $1) really call: the pre-start wait and the server run under strace
# as the unit starts them, serve a page, a greeting, a missing file and a
# client that resets, and every call they made must pass the filter.
source "$(dirname "$0")/lib.sh"
begin_package_test "$@"
work="$WORK" root="$ROOT"
unit="$root/usr/lib/systemd/system/pellmoor.service"

# strace follows setpriv into the program; the calls setpriv itself makes
# before it starts the program are left out of the check.
trace_as_service() {
  strace -f -qq -o "$1" "${IN_ROOT_VIEW[@]}" "${AS_SERVICE[@]}" "${@:2}"
}
program_calls() {
  awk '/execve\(".*\/usr\/lib\/pellmoor\// { started = 1 } started' "$1" >"$1.program"
}

# shellcheck disable=SC2046 # the unit's command lines split on blanks, as systemd splits them
trace_as_service "$work/pre.trace" $(unit_command "$root" ExecStartPre) || fail "ExecStartPre failed"
# shellcheck disable=SC2046
trace_as_service "$work/server.trace" $(unit_command "$root" ExecStart) >"$work/console.log" &
STARTED_PIDS+=("$!")
wait_listening 30
client get / >/dev/null
client post Trace >/dev/null
client get /missing.html >/dev/null
client reset
client get / >/dev/null
server="$(ss -Hltnp 'sport = :80' | sed -n 's/.*pid=\([0-9]*\).*/\1/p')"
[ -n "$server" ] || fail "no server process found on port 80"
kill -9 "$server"
{ wait; } 2>/dev/null || true
program_calls "$work/pre.trace"
program_calls "$work/server.trace"
"$PYTHON" "$TESTS_DIR/syscalls.py" "$unit" "$work/pre.trace.program" "$work/server.trace.program"
echo "system-call filter test passed"
