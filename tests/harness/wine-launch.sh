#!/usr/bin/env bash
# Runs a Windows program under Wine as the launcher in front of it: the
# harness starts
#
#   tests/harness/wine-launch.sh PROGRAM.exe [ARGUMENTS...]
#
# where it would start a Linux executable, in the network namespace it made
# for that start, and gets the program's standard output, standard error and
# exit status. The windows preset runs its test programs through it too
# (cmake/mingw-w64.cmake), so every Windows program of the tests runs in the
# one prefix and environment below. This comment is where the launcher's
# design is told; the READMEs and scripts point here.
#
# Wine creates a program's sockets in its wineserver, not in the program, so
# the wineserver must live in the program's network namespace. One wineserver
# serves every program of a prefix, and a second start in another namespace
# would reach the first start's wineserver and bind there. So every start
# gets a wineserver of its own: a mount namespace of its own in which the
# prepared prefix lies under a writable layer on a tmpfs, and a private temp
# folder for the wineserver's socket. Nothing a start writes outlives it, and
# starts may run side by side.
#
# Wine starts helpers of its own (the wineserver, services) that inherit the
# program's standard error and would keep it open after the program was
# killed. So a start is also a process namespace of its own: the process id
# the harness holds (this script, then unshare in its place) is its root, and
# killing it with SIGKILL ends every process of the start at once; SIGTERM to
# its process group does too. When the program exits by itself, the rest goes
# with it and its status is passed on.
#
# The prefix is prepared once (wineboot, no dialogs) in
# $PELLMOOR_WINE_CACHE (default /var/cache/pellmoor/wine), again whenever the
# installed Wine changes.
#
#   tests/harness/wine-launch.sh --prepare    only prepare the prefix
#
# Needs root (mounts), as the namespaces around it do.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

cache=${PELLMOOR_WINE_CACHE:-/var/cache/pellmoor/wine}
prefix=$cache/prefix
run=$cache/run # a start's own tmpfs is mounted here, inside its mount namespace

# Quiet, with no window or dialog: no debug channels, no offer to install
# .NET or the HTML engine, no desktop menu entries, no display.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# Wine names unix files in the locale's character set; fixing it to UTF-8
# makes a name outside ASCII the same file whatever locale the caller has.
export LC_ALL=C.UTF-8

fail() {
  echo "wine-launch: $*" >&2
  exit 125
}

wine_version() { wine --version 2>/dev/null; }

prepared() { [ -f "$prefix/.pellmoor-wine" ] && [ "$(cat "$prefix/.pellmoor-wine")" = "$(wine_version)" ]; }

# Builds the prefix beside the old one and swaps it in, so a start never sees
# half a prefix; under a lock, so that parallel first starts build it once.
prepare() {
  prepared && return
  mkdir -p "$cache"
  exec {lock}>"$cache/lock"
  flock "$lock"
  if ! prepared; then
    local fresh=$cache/prefix.new server_tmp log=$cache/prepare.log
    rm -rf "$fresh" "$cache/prefix.old"
    server_tmp=$(mktemp -d)
    if ! WINEPREFIX=$fresh TMPDIR=$server_tmp wineboot --init >"$log" 2>&1 ||
      ! WINEPREFIX=$fresh TMPDIR=$server_tmp wineserver --wait >>"$log" 2>&1; then
      rm -rf "$server_tmp"
      fail "wineboot could not prepare $fresh: $(cat "$log")"
    fi
    rm -rf "$server_tmp"
    # The name of the wineserver's socket folder: each start finds its own.
    rm -f "$fresh/wineserver"
    wine_version >"$fresh/.pellmoor-wine"
    [ ! -e "$prefix" ] || mv "$prefix" "$cache/prefix.old"
    mv "$fresh" "$prefix"
    rm -rf "$cache/prefix.old"
  fi
  flock --unlock "$lock"
}

[ "$#" -gt 0 ] || fail "usage: $0 PROGRAM.exe [ARGUMENTS...] | --prepare"
[ "$(id -u)" -eq 0 ] || fail "needs root for a mount namespace of its own"
command -v wine >/dev/null || fail "wine is not installed (scripts/install-deps.sh windows)"

case $1 in
  --prepare)
    prepare
    exit 0
    ;;
  --inside)
    # The first process of the start's own process and mount namespaces:
    # its own tmpfs over $run, the prepared prefix under a writable layer
    # there, the wineserver's socket folder there too, and a /proc that shows
    # the start's processes by the ids Wine gives them.
    shift
    mount -t proc proc /proc
    mount -t tmpfs -o mode=0700 pellmoor-wine "$run"
    mkdir "$run/upper" "$run/work" "$run/prefix" "$run/tmp"
    mount -t overlay -o "lowerdir=$prefix,upperdir=$run/upper,workdir=$run/work" pellmoor-wine "$run/prefix"
    export WINEPREFIX=$run/prefix TMPDIR=$run/tmp
    # Leaving ends the namespace, and with it every process Wine started.
    trap 'exit 143' TERM
    trap 'exit 130' INT
    wine "$@" <&0 &
    status=0
    wait "$!" || status=$?
    exit "$status"
    ;;
esac

prepare
mkdir -m 0700 "$run" 2>/dev/null || [ -d "$run" ] || fail "cannot make $run"
exec unshare --mount --propagation private --pid --kill-child -- "$(readlink -f "$0")" --inside "$@"
