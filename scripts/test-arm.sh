#!/usr/bin/env bash
# The ARM builds and their tests under user-mode qemu: installs what is
# missing (Debian's cross g++, qemu-user), cross-builds the linux-arm64 and
# linux-armhf presets, runs their unit tests under qemu-aarch64 and qemu-arm,
# then runs the Linux build's end-to-end tests against each ARM executable,
# started by tests/harness/qemu-launch.sh in a network namespace of its own
# per start, as the Linux and Windows builds' are.
#
#   scripts/test-arm.sh
#
# Every part runs even when one before it failed, and says what it cost; the
# exit status is 1 when any failed. Starting the server needs root
# (namespaces); without it the end-to-end parts say they skipped, and in CI
# (CI=true) fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/parts.sh

scripts/install-deps.sh build arm

build_preset() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1"; }

# The end-to-end rows for every ARM build: start-up bytes, data found through
# the executable's own path, the exit status when standard output fails, and
# the site's rows (bytes 80 to FF among them). The Linux build's programs run
# natively and start the ARM executable through the launcher, so only the
# server is emulated; ctest gives each case its time limit and, in CI, fails
# a case that skipped. Left out: the console reader that stops reading
# (StandardOutput/StoppedConsoleReader), which passes under qemu but takes
# two minutes there and tests the log's own logic, the same on every
# processor, which the release build's run holds. The unit tests under qemu
# (the arm test presets) leave out one case: the budget's reading of an
# address-space limit set on the test's own process, which qemu takes but
# does not hold; SystemMemoryTest's rows hold the rule over such a limit.
rows='^(StartUp|Site)\.'
# On armhf, the 32-bit build, also a few hundred clients at once, whose
# threads' stacks come out of a 32-bit address space.
armhf_rows='^ServerStress\.FiveHundredClientsConnectingAtOnceAllGetTheirPage$'

end_to_end() {
  local preset=$1 selected=$2
  export PELLMOOR_EXECUTABLE=$root/build/$preset/pellmoor
  export PELLMOOR_LAUNCHER=$root/tests/harness/qemu-launch.sh
  local status=0
  ctest --preset release -j 2 -R "$selected" || status=1
  # The harness's shell check, with the launcher from the environment.
  timeout --kill-after=30 300 tests/harness/cli-test.sh "$PELLMOOR_EXECUTABLE" default-site || status=1
  return "$status"
}

for preset in linux-arm64 linux-armhf; do
  part "$preset build" build_preset "$preset"
  if [ -x "build/$preset/pellmoor" ]; then
    part "$preset unit tests under qemu" ctest --preset "$preset" -j 2
  else
    missing "$preset unit tests under qemu" "no build/$preset/pellmoor"
  fi
done

# The Linux build's test programs drive the ARM executables.
part "Linux test programs" sh -c \
  'cmake --preset release >/dev/null && cmake --build --preset release --target pellmoor e2e_tests stress_tests'
for preset in linux-arm64 linux-armhf; do
  selected=$rows
  [ "$preset" != linux-armhf ] || selected="$rows|$armhf_rows"
  if [ "$(id -u)" != 0 ]; then
    missing "$preset end-to-end under qemu" "needs root for network namespaces"
  elif [ -x "build/$preset/pellmoor" ] && [ -x build/release/tests/e2e_tests ]; then
    part "$preset end-to-end under qemu" end_to_end "$preset" "$selected"
  else
    missing "$preset end-to-end under qemu" "build/$preset/pellmoor or the Linux test programs were not built"
  fi
done

finish_parts "ARM builds and tests under qemu"
