#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests.
#
#   scripts/test.sh            every test: the release build's, then the
#                              Windows build's under Wine (test-windows.sh),
#                              then the ARM builds' under qemu (test-arm.sh)
#   scripts/test.sh PRESET     one preset's: release, debug, asan, tsan
#   scripts/test.sh windows    the Windows build's alone
#   scripts/test.sh arm        the ARM builds' alone (arm64 and armhf)
#
# Sanitizer presets leave out the long stress suite, the real-client checks
# (Chromium, proxies) and the deploy tests (package, container, load
# balancer), which would only repeat the release run slower.
set -euo pipefail
cd "$(dirname "$0")/.."

run_preset() {
  local preset=$1 exclude=()
  case "$preset" in
    asan|tsan)
      scripts/install-deps.sh build
      exclude=(--label-exclude 'stress|clients|deploy')
      ;;
    *) scripts/install-deps.sh build clients deploy ;;
  esac
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j 2 "${exclude[@]}"
}

case "${1:-}" in
  "")
    run_preset release
    scripts/test-windows.sh
    scripts/test-arm.sh
    ;;
  windows) scripts/test-windows.sh ;;
  arm) scripts/test-arm.sh ;;
  *) run_preset "$1" ;;
esac
