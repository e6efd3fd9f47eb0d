#!/usr/bin/env bash
# Installs what is missing, builds a preset (release unless named) and runs its
# tests. Sanitizer presets leave out the long stress suite and the deploy tests.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
scripts/install-deps.sh
case "$preset" in asan|tsan) ;; *) deploy/install-deps.sh ;; esac
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
exclude=()
case "$preset" in
  asan|tsan) exclude=(--label-exclude 'stress|deploy') ;;
esac
ctest --preset "$preset" -j 2 "${exclude[@]}"
