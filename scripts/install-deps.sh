#!/usr/bin/env bash
# Installs what building and testing Pellmoor needs and the machine lacks,
# from Debian's packages. Quiet when everything is there already.
set -euo pipefail

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v g++ >/dev/null || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
# The compiler knows its own library folders, whatever the architecture; it
# prints the bare name back when it finds no such file.
compiler_finds() { command -v g++ >/dev/null && [ "$(g++ -print-file-name="$1")" != "$1" ]; }
[ -d /usr/src/googletest ] || compiler_finds libgtest.a || missing+=(googletest)

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
