#!/usr/bin/env bash
# Installs what is missing, builds a preset (release unless named) and runs its
# tests. Sanitizer presets leave out the long stress suite, the real-client
# checks (Chromium, proxies) and the deploy tests (package, container, load
# balancer), which would only repeat the release run slower.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
exclude=()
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
