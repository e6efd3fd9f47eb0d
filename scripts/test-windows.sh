#!/usr/bin/env bash
# The Windows build and its tests under Wine: installs what is missing
# (MinGW-w64, Wine), cross-builds the windows preset, runs its unit tests as
# Windows programs, makes the zip, then runs the Linux build's end-to-end
# tests against pellmoor.exe, in a network namespace of its own per start,
# as the Linux build's are. Every Windows program, unit test or server, runs
# through tests/harness/wine-launch.sh, in its one prepared prefix (the
# script tells how and why).
#
#   scripts/test-windows.sh
#
# Every part runs even when one before it failed; the exit status is 1 when
# any failed. Starting the server needs root (namespaces, mounts); without
# it the parts under Wine say they skipped, and in CI fail (in_ci,
# tests/harness/lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/parts.sh

scripts/install-deps.sh build windows

# The preset runs each test program through the launcher; the prefix is
# prepared first, once, so that the time it takes is not a test's.
unit_tests() {
  tests/harness/wine-launch.sh --prepare || return
  ctest --preset windows -j 2
}

# The zip a Windows user unpacks: pellmoor-<version>-win64.zip.
make_zip() {
  (cd build/windows && cpack >cpack.log 2>&1) || { cat build/windows/cpack.log; return 1; }
  local zips=(build/windows/pellmoor-*-win64.zip)
  [ -f "${zips[0]}" ] || { echo "cpack made no pellmoor-*-win64.zip"; return 1; }
  echo "made ${zips[0]}"
}

# The longest one end-to-end case may take, as ctest allows each case of
# the Linux build; and the harness's shell check.
case_limit=600
check_limit=300

# Runs COMMAND... under a time limit of SECONDS, as a process group of its
# own that the limit ends whole (the server's launcher with it); says so,
# naming WHAT, when the limit ended it.
limited() {
  local seconds=$1 what=$2 status=0
  shift 2
  timeout --kill-after=30 "$seconds" "$@" || status=$?
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "TIMED OUT: $what ran longer than $seconds s and was ended"
  fi
  return "$status"
}

# Runs one case of a gtest program, under the case's time limit; a case
# that skipped fails in CI.
gtest_case() {
  local program=$1 name=$2 log status=0
  log=$(mktemp)
  limited "$case_limit" "$name" "$program" --gtest_filter="$name" 2>&1 | tee "$log" || status=$?
  if [ "$status" = 0 ] && grep -q '^\[  SKIPPED \]' "$log"; then
    if in_ci; then
      echo "skipped cases fail in CI: $name"
      status=1
    else
      skipped+=("$name")
    fi
  fi
  rm -f "$log"
  return "$status"
}

# Runs every case of a gtest program that FILTER selects, each as a process
# of its own, so that a case that hangs is named and ended and the rest
# still run.
gtest_cases() {
  local program=$1 filter=$2 status=0 names name
  names=$("$program" --gtest_list_tests --gtest_filter="$filter" |
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }') || return
  [ -n "$names" ] || { echo "no case of $program matches $filter"; return 1; }
  for name in $names; do
    gtest_case "$program" "$name" || status=1
  done
  return "$status"
}

# The end-to-end rows against pellmoor.exe: the same tests as for the Linux
# build, with Wine in front. Left out, as they hold what only Linux does:
# - StoppedConsoleReader: it counts the server's threads in /proc, where the
#   launcher's process id is not the program's (the Windows build's own
#   bounded log write is tested among its unit tests);
# - Site.FileCutShortMidTransferEndsThatAnswerWithAReset: the reset is an
#   abortive close, which Windows offers only through a socket option, and
#   Pellmoor sets none; a cut file ends with an orderly close there.
end_to_end() {
  export PELLMOOR_EXECUTABLE=$root/build/windows/pellmoor.exe
  export PELLMOOR_LAUNCHER=$root/tests/harness/wine-launch.sh
  local status=0 start=$SECONDS
  tests/harness/wine-launch.sh --prepare || return
  echo "(the Wine prefix was ready in $((SECONDS - start)) s)"
  start=$SECONDS
  gtest_cases build/release/tests/e2e_tests 'StartUp.*:Site.*-Site.FileCutShortMidTransferEndsThatAnswerWithAReset' ||
    status=1
  limited "$check_limit" "the harness's shell check" tests/harness/cli-test.sh "$PELLMOOR_EXECUTABLE" default-site ||
    status=1
  echo "(the end-to-end tests under Wine took $((SECONDS - start)) s)"
  return "$status"
}

part "Windows build" sh -c 'cmake --preset windows >/dev/null && cmake --build --preset windows'
if [ "$(id -u)" != 0 ]; then
  missing "Windows unit tests under Wine" "the Wine launcher needs root for its mount and process namespaces"
elif [ -f build/windows/pellmoor.exe ]; then
  part "Windows unit tests under Wine" unit_tests
else
  missing "Windows unit tests under Wine" "no build/windows/pellmoor.exe"
fi
if [ -f build/windows/CPackConfig.cmake ]; then
  part "Windows zip" make_zip
else
  missing "Windows zip" "the windows build has no packaging (build/windows/CPackConfig.cmake)"
fi
# The Linux build's test programs drive the Windows executable.
part "Linux test programs" sh -c \
  'cmake --preset release >/dev/null && cmake --build --preset release --target e2e_tests'
if [ "$(id -u)" != 0 ]; then
  missing "end-to-end tests under Wine" "needs root for network, mount and process namespaces"
elif [ -f build/windows/pellmoor.exe ] && [ -x build/release/tests/e2e_tests ]; then
  part "end-to-end tests under Wine" end_to_end
else
  missing "end-to-end tests under Wine" "pellmoor.exe or the Linux test programs were not built"
fi

finish_parts "Windows build and tests under Wine"
