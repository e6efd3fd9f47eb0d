#!/usr/bin/env bash
# Installs what is missing, builds a preset (release unless named) and runs its
# tests. Sanitizer presets leave out the long stress suite.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
exclude=()
case "$preset" in
  asan|tsan) exclude=(--label-exclude stress) ;;
esac
ctest --preset "$preset" -j 2 "${exclude[@]}"
