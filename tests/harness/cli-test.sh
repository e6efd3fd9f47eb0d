#!/usr/bin/env bash
# The harness as a shell check calls it: the server EXE with the SITE folder,
# started in a namespace of its own; one page, one greeting and one missing
# file fetched there, each held to the bytes the harness says they are, and
# the not-found line found on the console; then the server is killed, and its
# namespace, still there, refuses the next connect. Without a command, serve
# holds the namespace after its server is killed, until SIGTERM. Exits 77 (skipped) where no
# namespace can be made, as the harness does.
#
#   tests/harness/cli-test.sh EXE SITE
set -euo pipefail
harness_dir=$(cd "$(dirname "$0")" && pwd)
source "$harness_dir/lib.sh"
harness=("${HARNESS[@]}")
exe=$1 site=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/pellmoor-harness-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

# What runs inside the namespace, beside the server.
check() {
  local harness=("$PYTHON" "$harness_dir")
  "${harness[@]}" get / >"$work/page"
  cmp -s "$work/page" "$site/index.html" || { echo "FAIL: GET / is not the site's index.html"; return 1; }
  "${harness[@]}" post World >"$work/greeting"
  cmp -s "$work/greeting" <("${harness[@]}" expected greeting World) || { echo "FAIL: POST gave another page"; return 1; }
  "${harness[@]}" get /missing.html >"$work/missing"
  [ ! -s "$work/missing" ] || { echo "FAIL: a missing file got bytes"; return 1; }
  [ "$PELLMOOR_DATA" = "$PELLMOOR_FOLDER/data" ] && [ -d "/proc/$PELLMOOR_PID" ] && [ -d "/proc/$PELLMOOR_NETNS_PID" ] ||
    { echo "FAIL: the server's folder or process ids are not handed over"; return 1; }
  # The namespace outlives the server: a stopped server's port refuses.
  kill -9 "$PELLMOOR_PID"
  if "${harness[@]}" get / 2>"$work/refused" || ! grep -q "refused" "$work/refused"; then
    echo "FAIL: after the server was killed, a connect was not refused: $(cat "$work/refused")"
    return 1
  fi
}
export -f check
export work site harness_dir PYTHON
status=0
"${harness[@]}" serve --server "$exe" --site "$site" --console "$work/console" -- bash -c check ||
  status=$?
[ "$status" = 0 ] || exit "$status"
grep -qF "$("${harness[@]}" expected not-found data/missing.html)" "$work/console" ||
  { echo "FAIL: no not-found line on the console: $(cat "$work/console")"; exit 1; }
cmp -s <(head -c "$(wc -c < <("${harness[@]}" expected start-output))" "$work/console") \
  <("${harness[@]}" expected start-output) || { echo "FAIL: the console does not start with the banner"; exit 1; }

# Without a command: the four lines, then the namespace is held after the
# server is killed (a veth end could still go in) until SIGTERM, which ends
# the holder too.
"${harness[@]}" serve --server "$exe" --site "$site" --ready-file "$work/ready" >"$work/lines" 2>"$work/said" &
serving=$!
if ! serve_ready "$work/ready" "$serving" 150; then
  kill -TERM "$serving" 2>/dev/null || true
  echo "FAIL: serve without a command: $(cat "$work/lines" "$work/said")"
  exit 1
fi
[ "$(grep -c '^PELLMOOR_' "$work/lines")" -eq 4 ] ||
  { kill -TERM "$serving" || true; echo "FAIL: serve did not print the four PELLMOOR_ lines: $(cat "$work/lines")"; exit 1; }
server_pid=$PELLMOOR_PID
holder_pid=$PELLMOOR_NETNS_PID
kill -9 "$server_pid"
# Once serve says it saw its server end, the namespace must still be there.
deadline=$((SECONDS + 30))
until grep -q "the server ended" "$work/said"; do
  [ "$SECONDS" -lt "$deadline" ] ||
    { kill -TERM "$serving" || true; echo "FAIL: serve did not see its server end in 30 s: $(cat "$work/said")"; exit 1; }
  sleep 0.1
done
if ! kill -0 "$serving" 2>/dev/null || ! nsenter -t "$holder_pid" -n true; then
  kill -TERM "$serving" 2>/dev/null || true
  echo "FAIL: serve without a command let the namespace go when its server ended"
  exit 1
fi
kill -TERM "$serving"
status=0
wait "$serving" || status=$?
[ "$status" = 0 ] || { echo "FAIL: serve without a command exited $status on SIGTERM"; exit 1; }
deadline=$((SECONDS + 10))
while [ -d "/proc/$holder_pid" ]; do
  [ "$SECONDS" -lt "$deadline" ] || { echo "FAIL: the namespace's holder outlived serve by 10 s"; exit 1; }
  sleep 0.1
done
echo "harness command-line test passed"
