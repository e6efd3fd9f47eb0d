#!/usr/bin/env bash
# Builds the Debian package the way Debian builds its own: the server and its
# pre-start helper alone (no test suite), optimised, with the compiler and
# linker flags of dpkg-buildflags and every hardening feature it offers
# (fortified functions, stack protector, read-only relocations bound at
# start), and 64-bit file offsets on 32-bit ARM. Prints the package's path,
# and nothing else: when it cannot build, it says why on standard error and
# exits with status 1, so that
# `deb=$(deploy/build-package.sh) && apt-get install -y "$deb"` stops there.
#   deploy/build-package.sh [--arch ARCH] [BUILD_FOLDER]
# ARCH is this machine's Debian architecture unless named; arm64 and armhf
# are cross-compiled with Debian's cross g++ 12 (scripts/install-deps.sh arm),
# with that architecture's flags. The build folder is build/package, or
# build/package-ARCH for a cross build, unless named.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
cannot() { echo "build-package.sh: $*" >&2; exit 1; }
native="$(dpkg --print-architecture 2>/dev/null || true)"
arch="$native"
if [ "${1:-}" = --arch ]; then
  [ -n "${2:-}" ] || cannot "--arch needs an architecture (arm64 or armhf)"
  arch="$2"
  shift 2
fi
[ "$#" -le 1 ] || cannot "usage: deploy/build-package.sh [--arch ARCH] [BUILD_FOLDER]"
toolchain=()
build_name=package
if [ "$arch" != "$native" ]; then
  case "$arch" in
    arm64) triplet=aarch64-linux-gnu ;;
    armhf) triplet=arm-linux-gnueabihf ;;
    *) cannot "cannot build for '$arch': arm64 and armhf are the architectures cross-compiled here" ;;
  esac
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/$triplet.cmake")
  build_name="package-$arch"
fi
build="${1:-$source_dir/build/$build_name}"

# What a fresh Debian lacks: the line deploy/README.md gives installs it.
# dpkg-dev has the flags and the library dependencies; CPack's DEB generator
# runs file on what it packs.
missing=()
for tool in cmake ninja g++ dpkg-buildflags dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ "${#missing[@]}" -eq 0 ] \
  || cannot "missing ${missing[*]} (apt-get install -y cmake ninja-build g++ dpkg-dev file)"
if [ "${#toolchain[@]}" -gt 0 ]; then
  command -v "$triplet-g++-12" >/dev/null && [ -d "/usr/$triplet/lib" ] \
    || cannot "missing $triplet-g++-12 or its libraries in /usr/$triplet (scripts/install-deps.sh arm)"
fi

cd "$source_dir"   # dpkg-buildflags maps this folder's paths out of the binaries
# Large files as well: the build asks for 64-bit offsets itself, and Debian's
# flag says so to the package's checks (lintian looks for it on armhf).
export DEB_BUILD_MAINT_OPTIONS="hardening=+all future=+lfs"
# The flags Debian gives that architecture (dpkg-architecture sets DEB_HOST_*;
# the compiler named keeps it from warning that this machine's is another).
flags() {
  if [ "${#toolchain[@]}" -gt 0 ]; then
    CC="$triplet-gcc-12" dpkg-architecture -a "$arch" -f -c dpkg-buildflags --get "$1"
  else
    dpkg-buildflags --get "$1"
  fi
}
# CMake takes no CPPFLAGS: they go in front of the compiler flags.
cxx_flags="$(flags CPPFLAGS) $(flags CXXFLAGS)"
linker_flags="$(flags LDFLAGS)"
mkdir -p "$build"
# A package an earlier build left must not pass for this one's.
rm -f "$build"/pellmoor_*.deb
log="$build/build-package.log"
{
  cmake -S . -B "$build" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DPELLMOOR_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" &&
  cmake --build "$build" &&
  (cd "$build" && cpack -G DEB)
} >"$log" 2>&1 || { tail -30 "$log" >&2; cannot "the build failed; the whole log is $log"; }
packages=("$build"/pellmoor_*_"$arch".deb)
[ "${#packages[@]}" -eq 1 ] && [ -f "${packages[0]}" ] \
  || cannot "cpack made no pellmoor package in $build; the whole log is $log"
echo "${packages[0]}"
