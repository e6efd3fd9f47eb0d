#!/usr/bin/env bash
# Runs a Linux program built for ARM under user-mode qemu, as the launcher in
# front of it: the harness starts
#
#   tests/harness/qemu-launch.sh PROGRAM [ARGUMENTS...]
#
# where it would start this machine's executable, in the network namespace it
# made for that start, and gets the program's standard output, standard error
# and exit status.
#
# The emulator follows from the program's ELF header (64-bit ARM: qemu-aarch64,
# 32-bit ARM: qemu-arm), and finds the program's loader and libraries in the
# root Debian's cross compiler installs them in (/usr/aarch64-linux-gnu,
# /usr/arm-linux-gnueabihf), or in $PELLMOOR_QEMU_ROOT. The emulator takes
# the program's place (exec), so the process id the harness holds is the
# program's: /proc shows its threads, one per thread of the program beside
# the emulator's own, and its calls as this machine's kernel numbers them.
# The program's system calls reach this machine's kernel; socket, file and
# namespace behaviour is the real kernel's, the processor alone is emulated.
#
# Needs no root of its own; the namespaces around it do.
set -euo pipefail

fail() {
  echo "qemu-launch: $*" >&2
  exit 125
}

[ "$#" -gt 0 ] || fail "usage: $0 PROGRAM [ARGUMENTS...]"
program=$1
[ -f "$program" ] || fail "no such program: $program"

# e_machine, a 16-bit little-endian field at byte 18 of the ELF header.
[ "$(head -c 4 "$program")" = $'\x7fELF' ] || fail "$program is not an ELF file"
machine=$(od -An -tu2 -j18 -N2 "$program" | tr -d ' ')
case $machine in
  183) emulator=qemu-aarch64 root=/usr/aarch64-linux-gnu ;;
  40) emulator=qemu-arm root=/usr/arm-linux-gnueabihf ;;
  *) fail "$program is built for machine $machine, neither 64-bit (183) nor 32-bit ARM (40)" ;;
esac
root=${PELLMOOR_QEMU_ROOT:-$root}
command -v "$emulator" >/dev/null || fail "$emulator is not installed (scripts/install-deps.sh arm)"
[ -d "$root" ] || fail "no root with the program's loader at $root (scripts/install-deps.sh arm)"
exec "$emulator" -L "$root" "$@"
