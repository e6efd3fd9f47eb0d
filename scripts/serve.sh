#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the server on
# port 80, serving build/release/data (the default site unless you replace it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/pellmoor
