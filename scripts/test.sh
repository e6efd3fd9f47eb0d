#!/usr/bin/env bash
# Installs what is missing, builds a preset (release unless named) and runs its
# tests. Sanitizer presets leave out the long stress suite and the real-client
# checks (Chromium, proxies), which would only repeat the release run slower.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
exclude=()
case "$preset" in
  asan|tsan) exclude=(--label-exclude 'stress|clients') ;;
  *) clients/install-deps.sh ;;
esac
ctest --preset "$preset" -j 2 "${exclude[@]}"
