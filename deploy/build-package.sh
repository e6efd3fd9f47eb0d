#!/usr/bin/env bash
# Builds the Debian package the way Debian builds its own: the server and its
# pre-start helper alone (no test suite), optimised, with the compiler and
# linker flags of dpkg-buildflags and every hardening feature it offers
# (fortified functions, stack protector, read-only relocations bound at
# start). Prints the package's path.
#   deploy/build-package.sh [BUILD_FOLDER]     (build/package unless named)
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$source_dir/build/package}"
cd "$source_dir"   # dpkg-buildflags maps this folder's paths out of the binaries
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1"; }
# CMake takes no CPPFLAGS: they go in front of the compiler flags.
mkdir -p "$build"
log="$build/build-package.log"
{
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLMOOR_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" &&
  cmake --build "$build" &&
  (cd "$build" && cpack -G DEB)
} >"$log" 2>&1 || { tail -30 "$log" >&2; echo "build-package.sh: the build failed; the whole log is $log" >&2; exit 1; }
packages=("$build"/pellmoor_*_"$(dpkg --print-architecture)".deb)
echo "${packages[0]}"
