# The harness's shell side, for every shell check and script (deploy/tests/lib.sh,
# scripts/test-windows.sh, tests/harness/cli-test.sh): the one rule for a
# check that cannot run here, and waiting for `harness serve --ready-file`.
# Sourced, not run.

# What ctest takes for "skipped" (SKIP_RETURN_CODE), as the harness's SKIPPED.
SKIP=77

# The Python of the checks: CMake's choice (PELLMOOR_PYTHON, set on every test
# that runs Python), else python3. The harness as a command:
# "${HARNESS[@]}" serve|get|post|reset|expected ... (tests/harness/README.md).
PYTHON=${PELLMOOR_PYTHON:-python3}
HARNESS=("$PYTHON" "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)")

# CI is on when CI is "true", "1" or "yes" in any letter case: the rule of the
# harness's in_ci() and of the C++ tests' CannotRun::InCi().
in_ci() {
  case "${CI:-}" in
    [Tt][Rr][Uu][Ee] | 1 | [Yy][Ee][Ss]) return 0 ;;
    *) return 1 ;;
  esac
}

# Ends a check that cannot run here, saying why: outside CI it skips (exit 77);
# in CI a missing part is a fault, and it fails (exit 1).
cannot_run() {
  if in_ci; then
    echo "FAIL cannot run in CI: $*" >&2
    exit 1
  fi
  echo "skipped: $*"
  exit "$SKIP"
}

# Waits until `harness serve --ready-file FILE`, started in the background as
# process PID, has its server listening, for at most SECONDS by the clock; then
# sets the four PELLMOOR_ variables serve names in FILE. Returns 1, saying why,
# when serve ended first or the time ran out.
#   serve_ready FILE PID SECONDS
serve_ready() {
  local file=$1 pid=$2 seconds=$3 deadline=$((SECONDS + $3))
  until [ -f "$file" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "harness serve ended before its server listened" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "harness serve's server was not listening after $seconds s" >&2
      return 1
    fi
    sleep 0.1
  done
  # shellcheck disable=SC1090 # NAME=VALUE lines, quoted for the shell by serve
  . "$file"
}
