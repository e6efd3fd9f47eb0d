#!/usr/bin/env bash
# Builds the container image for x86-64 (amd64) and 64-bit ARM (arm64) and
# puts the two under one name as an image list: podman starts the entry of
# the machine's own architecture, so the same `podman run ... pellmoor`
# serves on either. Each entry is deploy/Containerfile over the static server
# of its preset (static, static-arm64), the build folder being the context.
# The Containerfile has no RUN step, so the arm64 entry builds without
# emulation; it needs only the cross compiler (scripts/install-deps.sh arm).
#   deploy/build-image.sh [NAME]     (pellmoor unless named)
# The entries keep names of their own, NAME-amd64 and NAME-arm64, so that
# pruning unnamed images cannot take them from under the list. An earlier
# NAME is replaced only once both entries are built. Prints NAME; when it
# cannot build, it says why on standard error and exits with status 1.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
name="${1:-pellmoor}"
cannot() { echo "build-image.sh: $*" >&2; exit 1; }

missing=()
for tool in cmake ninja g++ aarch64-linux-gnu-g++-12 readelf podman; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ "${#missing[@]}" -eq 0 ] || cannot "missing ${missing[*]} (scripts/install-deps.sh deploy installs them)"
[ "$(uname -m)" = x86_64 ] || cannot "the amd64 entry is this machine's own build: run it on an x86-64 machine"

cd "$source_dir"
# The preset of each entry, and the machine readelf names in its executable.
declare -A preset_of=([amd64]=static [arm64]=static-arm64)
declare -A machine_of=([amd64]="Advanced Micro Devices X86-64" [arm64]=AArch64)
for arch in amd64 arm64; do
  preset="${preset_of[$arch]}"
  log="build/image-$preset.log"
  mkdir -p build
  { cmake --preset "$preset" && cmake --build --preset "$preset"; } >"$log" 2>&1 \
    || { tail -30 "$log" >&2; cannot "the $preset build failed; the whole log is $log"; }
  # An image FROM scratch has no loader and no libraries: the executable must
  # be of the entry's architecture and need neither.
  elf="$(LC_ALL=C readelf -hld "build/$preset/pellmoor" 2>&1)" || cannot "build/$preset/pellmoor: $elf"
  grep -q "Machine: *${machine_of[$arch]}\$" <<<"$elf" || cannot "build/$preset/pellmoor is not for $arch"
  ! grep -qE 'Requesting program interpreter|\(NEEDED\)' <<<"$elf" \
    || cannot "build/$preset/pellmoor is dynamically linked"
  podman build -q --platform "linux/$arch" -f deploy/Containerfile -t "$name-$arch" "build/$preset" >"$log" 2>&1 \
    || { cat "$log" >&2; cannot "podman build of the $arch entry failed"; }
done

# The name may hold an earlier list, or a single image built before lists.
podman manifest rm "$name" >/dev/null 2>&1 || podman image untag "$name" "$name" >/dev/null 2>&1 || true
{
  podman manifest create "$name" &&
  for arch in amd64 arm64; do podman manifest add "$name" "containers-storage:$name-$arch" || exit; done
} >/dev/null || cannot "podman manifest could not make the list $name"
echo "$name"
