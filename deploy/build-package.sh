#!/usr/bin/env bash
# Builds the Debian package the way Debian builds its own: the server and its
# pre-start helper alone (no test suite), optimised, with the compiler and
# linker flags of dpkg-buildflags and every hardening feature it offers
# (fortified functions, stack protector, read-only relocations bound at
# start). Prints the package's path, and nothing else: when it cannot build,
# it says why on standard error and exits with status 1, so that
# `deb=$(deploy/build-package.sh) && apt-get install -y "$deb"` stops there.
#   deploy/build-package.sh [BUILD_FOLDER]     (build/package unless named)
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$source_dir/build/package}"
cannot() { echo "build-package.sh: $*" >&2; exit 1; }

# What a fresh Debian lacks: the line deploy/README.md gives installs it.
# dpkg-dev has the flags and the library dependencies; CPack's DEB generator
# runs file on what it packs.
missing=()
for tool in cmake ninja g++ dpkg-buildflags dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ "${#missing[@]}" -eq 0 ] \
  || cannot "missing ${missing[*]} (apt-get install -y cmake ninja-build g++ dpkg-dev file)"

cd "$source_dir"   # dpkg-buildflags maps this folder's paths out of the binaries
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1"; }
# CMake takes no CPPFLAGS: they go in front of the compiler flags.
cxx_flags="$(flags CPPFLAGS) $(flags CXXFLAGS)"
linker_flags="$(flags LDFLAGS)"
mkdir -p "$build"
# A package an earlier build left must not pass for this one's.
rm -f "$build"/pellmoor_*.deb
log="$build/build-package.log"
{
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLMOOR_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" &&
  cmake --build "$build" &&
  (cd "$build" && cpack -G DEB)
} >"$log" 2>&1 || { tail -30 "$log" >&2; cannot "the build failed; the whole log is $log"; }
packages=("$build"/pellmoor_*_"$(dpkg --print-architecture)".deb)
[ "${#packages[@]}" -eq 1 ] && [ -f "${packages[0]}" ] \
  || cannot "cpack made no pellmoor package in $build; the whole log is $log"
echo "${packages[0]}"
