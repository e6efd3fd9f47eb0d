#!/usr/bin/env bash
# The harness as a shell check calls it: the server EXE with the SITE folder,
# started in a namespace of its own; one page, one greeting and one missing
# file fetched there, each held to the bytes the harness says they are, and
# the not-found line found on the console; then the server is killed, and its
# namespace, still there, refuses the next connect. Exits 77 (skipped) where no
# namespace can be made, as the harness does.
#
#   tests/harness/cli-test.sh EXE SITE
set -euo pipefail
harness_dir=$(cd "$(dirname "$0")" && pwd)
harness=(/usr/bin/python3 "$harness_dir")
exe=$1 site=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/pellmoor-harness-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

# What runs inside the namespace, beside the server.
check() {
  local harness=(/usr/bin/python3 "$harness_dir")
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
export work site harness_dir
status=0
"${harness[@]}" serve --server "$exe" --site "$site" --console "$work/console" -- bash -c check ||
  status=$?
[ "$status" = 0 ] || exit "$status"
grep -qF "$("${harness[@]}" expected not-found data/missing.html)" "$work/console" ||
  { echo "FAIL: no not-found line on the console: $(cat "$work/console")"; exit 1; }
cmp -s <(head -c "$(wc -c < <("${harness[@]}" expected start-output))" "$work/console") \
  <("${harness[@]}" expected start-output) || { echo "FAIL: the console does not start with the banner"; exit 1; }
echo "harness command-line test passed"
