# The parts of a long test script (scripts/test-windows.sh, scripts/test-arm.sh):
# each part is named, timed and counted, a part that cannot run is skipped
# outside CI and fails in it (tests/harness/lib.sh's in_ci), and finish_parts
# sums up and fails the script when any part failed. Sourced, not run.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/harness/lib.sh"
failed=()
skipped=()
costs=()

# part NAME COMMAND...: runs the command as the part NAME.
part() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name =="
  "$@" || status=$?
  costs+=("$name: $((SECONDS - start)) s")
  echo "== $name: $([ "$status" = 0 ] && echo passed || echo "FAILED ($status)") in $((SECONDS - start)) s =="
  [ "$status" = 0 ] || failed+=("$name")
}

# missing NAME WHY: the part NAME cannot run here.
missing() {
  echo "== $1: skipped: $2 =="
  if in_ci; then failed+=("$1 (missing: $2)"); else skipped+=("$1"); fi
}

# finish_parts WHAT: says what each part cost and how WHAT ended; exits 1 if a
# part failed.
finish_parts() {
  printf '  %s\n' "what each part cost:" "${costs[@]}"
  [ "${#skipped[@]}" = 0 ] || echo "skipped: ${skipped[*]}"
  if [ "${#failed[@]}" != 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
  fi
  echo "$1: all passed"
}
