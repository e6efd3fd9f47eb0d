#!/usr/bin/env bash
# Installs from Debian's packages what one or more jobs need and the machine
# lacks; quiet when everything is there already.
#
#   scripts/install-deps.sh [build|clients|deploy|fuzz|bench|windows|arm]...   (default: build)
#
#   build    compiler, CMake, Ninja, GoogleTest: the server and its test suite
#   clients  Chromium, curl, wget, lynx, w3m, HTTPie, requests, HAProxy, nginx,
#            openssl: the real clients and proxies the client checks try
#   deploy   everything build needs, packaging and lintian, the unit check,
#            podman, debootstrap, slirp4netns, HAProxy, openssl, kubectl and
#            what arm installs: the deploy tests
#   fuzz     clang and the fuzzer runtime of that very clang
#   bench    nginx, lighttpd, Google Benchmark, taskset: the benchmark
#   windows  MinGW-w64 (with POSIX threads), GoogleTest's sources, Wine and
#            the tools of its launcher: the Windows build and its tests
#   arm      the cross g++ for arm64 and armhf with their C and C++ libraries,
#            GoogleTest's sources, qemu-user, qemu-user-static, the
#            launcher's tools, dpkg-dev and file: the ARM builds, their tests
#            under emulation, and the ARM packages
#
# Every package is installed only when its probe (a program, a file, or a
# question to a tool) finds it missing. Not root: through sudo. Another apt
# run holding the package lock is waited for, up to ten minutes.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_updated=0
# The one way we call apt. PACKAGE...: installs them, without recommends (so
# podman keeps the network stack and runtime named here), updating the lists
# once per run. Fails when apt does.
apt_install() {
  local apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -qq)
  if [ "$apt_updated" = 0 ]; then
    "${apt[@]}" update
    apt_updated=1
  fi
  echo "Installing: $*"
  "${apt[@]}" install -y --no-install-recommends "$@"
}

missing=()
# need PACKAGE PROBE...: PACKAGE is missing unless the probe command succeeds.
need() {
  local package=$1
  shift
  "$@" >/dev/null 2>&1 || missing+=("$package")
}
has() { command -v "$1"; }
# The compiler knows its own library folders, whatever the architecture; it
# prints the bare name back when it finds no such file.
compiler_finds() { has "$1" && [ "$("$1" -print-file-name="$2")" != "$2" ]; }
python_has() { /usr/bin/python3 -c "import $1"; }
install_missing() {
  [ "${#missing[@]}" -eq 0 ] || apt_install "${missing[@]}"
  missing=()
}

profile_build() {
  need cmake has cmake
  need ninja-build has ninja
  need g++ has g++
  need python3 has python3
  need iproute2 has ip
  need libgtest-dev test -f /usr/include/gtest/gtest.h
  need googletest eval 'test -d /usr/src/googletest || compiler_finds g++ libgtest.a'
}

profile_clients() {
  need chromium test -x /usr/bin/chromium
  need python3-requests python_has requests
  need httpie has http
  need curl has curl
  need wget has wget
  need lynx has lynx
  need w3m has w3m
  need haproxy has haproxy
  need nginx has nginx
  need iproute2 has ss
  need openssl has openssl # the certificate for the TLS rows
}

profile_deploy() {
  # The deploy tests run in the release build and build the package anew.
  profile_build
  need dpkg has dpkg-deb
  need dpkg-dev has dpkg-shlibdeps # cpack works out Depends with it
  need file has file # CPack's DEB generator runs it on what it packs
  need systemd has systemd-analyze
  need util-linux has setpriv
  need iproute2 has ip
  need binutils has readelf
  need strace has strace
  need podman has podman
  need runc has runc # crun cannot set the container's limits here
  need catatonit has catatonit # the pods' infra containers under kube play
  # podman's own container network, for a published port
  need containernetworking-plugins test -x /usr/lib/cni/portmap
  need iptables has iptables
  need haproxy has haproxy
  # the Debian root that boots systemd in a container, and the package's check
  need debootstrap has debootstrap
  # the operator test's machines reach Debian's mirror through it
  need slirp4netns has slirp4netns
  need lintian has lintian
  need util-linux has flock
  need openssl has openssl # the certificate for the TLS recipe's test
  need python3-yaml python_has yaml
  need kubernetes-client has kubectl # kubectl kustomize reads the manifests' folder
  # static libstdc++ and libc for the FROM scratch image
  need libstdc++-12-dev compiler_finds g++ libstdc++.a
  need libc6-dev compiler_finds g++ libc.a
  # the ARM packages and image, built with the cross compilers and run through
  # the kernel's emulation of ARM
  profile_arm
}

# libFuzzer comes with clang's runtime libraries, packaged per clang version:
# the runtime that fits is the one of the clang installed, whichever it is.
fuzzer_links() {
  local probe status=0
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
  clang++ -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1 || status=$?
  rm -rf "$probe"
  return "$status"
}
profile_fuzz() {
  need clang has clang++
  install_missing
  fuzzer_links && return
  local major
  major=$(clang++ -dumpversion | cut -d. -f1)
  apt_install "libclang-rt-$major-dev"
  fuzzer_links || { echo "install-deps: clang $major still cannot link a fuzz target" >&2; return 1; }
}

profile_bench() {
  need nginx has nginx # the same package the client checks use, in every Debian release
  need lighttpd has lighttpd
  need libbenchmark-dev test -f /usr/include/benchmark/benchmark.h
  need util-linux has taskset
  need procps has ps
}

# The cross compiler builds GoogleTest from its sources for the Windows
# tests; Wine runs them, and the launcher gives each start a mount namespace
# of its own (tests/harness/wine-launch.sh).
profile_windows() {
  need g++-mingw-w64-x86-64-posix has x86_64-w64-mingw32-g++-posix
  need googletest test -d /usr/src/googletest
  need wine has wine
  need wine64 test -x /usr/lib/wine/wine64
  need util-linux has unshare
  need util-linux has flock
  need mount has mount
  need iproute2 has ip
}

# Debian's cross g++ brings the target's libc and libstdc++ under
# /usr/<triplet>, the root qemu-user is pointed at (-L) to find the loader.
profile_arm() {
  need g++-aarch64-linux-gnu has aarch64-linux-gnu-g++
  need g++-arm-linux-gnueabihf has arm-linux-gnueabihf-g++
  need libc6-dev-arm64-cross test -f /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1
  need libc6-dev-armhf-cross test -f /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3
  need googletest test -d /usr/src/googletest
  need qemu-user has qemu-aarch64
  # the kernel runs ARM executables through it, inside roots and containers too
  need qemu-user-static test -f /usr/lib/binfmt.d/qemu-aarch64.conf
  # the ARM packages (deploy/build-package.sh --arch): that architecture's
  # flags and library dependencies, and what CPack runs on what it packs
  need dpkg-dev has dpkg-architecture
  need file has file
  need util-linux has unshare
  need iproute2 has ip
}

[ "$#" -gt 0 ] || set -- build
for profile in "$@"; do
  case $profile in
    build | clients | deploy | fuzz | bench | windows | arm) "profile_$profile" ;;
    *)
      echo "usage: $0 [build|clients|deploy|fuzz|bench|windows|arm]..." >&2
      exit 2
      ;;
  esac
done
install_missing
