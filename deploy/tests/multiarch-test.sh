#!/usr/bin/env bash
# The image for two architectures, as deploy/build-image.sh builds it: the
# list must hold exactly a linux/amd64 and a linux/arm64 entry, each holding
# only the static server of its architecture and the default site. The list's
# name, as deploy/README.md runs it, must start this machine's (amd64) entry;
# the arm64 entry runs through the kernel's emulation of ARM, as on a board.
# Both must serve the page, icon and greeting byte-exact.
source "$(dirname "$0")/lib.sh"
need_root
need_tools cmake ninja g++ aarch64-linux-gnu-g++-12 readelf podman runc nsenter ss python3
enter_own_network "$@"
[ "$(uname -m)" = x86_64 ] || cannot_run "the list's amd64 entry is this machine's own build: needs x86-64"

name="localhost/pellmoor-deploy-test-multiarch:$$"
EXIT_ACTIONS+=("podman manifest rm '$name' >/dev/null 2>&1"
  "podman rmi -f '$name-amd64' '$name-arm64' >/dev/null 2>&1")
note "building the static servers and the image list with deploy/build-image.sh"
"$DEPLOY_DIR/build-image.sh" "$name" >/dev/null

# The entries as the list names them (platform and digest), whatever
# build-image.sh tagged: a registry hands out exactly these.
mapfile -t entries < <(podman manifest inspect "$name" | "$PYTHON" -c '
import json, sys
for entry in json.load(sys.stdin)["manifests"]:
    platform = entry["platform"]
    print("/".join(filter(None, (platform["os"], platform["architecture"], platform.get("variant")))), entry["digest"])')
platforms="$(printf '%s\n' "${entries[@]%% *}" | sort | tr '\n' ' ')"
[ "$platforms" = "linux/amd64 linux/arm64 " ] || fail "the list's entries are '$platforms', not linux/amd64 and linux/arm64"

declare -A image_of
declare -A machine_of=([linux/amd64]="Advanced Micro Devices X86-64" [linux/arm64]=AArch64)
for entry in "${entries[@]}"; do
  platform="${entry%% *}"
  image="$(podman image inspect -f '{{.Id}}' "$name@${entry#* }")"
  image_of[$platform]="$image"
  [ "$(podman image inspect -f '{{.Os}}/{{.Architecture}}' "$image")" = "$platform" ] \
    || fail "the $platform entry's configuration names another platform"
  root="$(podman image mount "$image")"
  EXIT_ACTIONS=("podman image unmount '$image' >/dev/null 2>&1" "${EXIT_ACTIONS[@]}")
  files="$(cd "$root" && find . -mindepth 1 ! -path './data/*' | sort | tr '\n' ' ')"
  [ "$files" = "./data ./pellmoor " ] || fail "the $platform entry holds '$files', not the server and data/ alone"
  diff -r "$root/data" "$SOURCE_DIR/default-site" >/dev/null || fail "the $platform entry's data/ is not the default site"
  elf="$(LC_ALL=C readelf -hld "$root/pellmoor" 2>&1)" || fail "the $platform entry's /pellmoor: $elf"
  grep -q "Machine: *${machine_of[$platform]}\$" <<<"$elf" || fail "the $platform entry's /pellmoor is for another machine"
  ! grep -qE 'Requesting program interpreter|\(NEEDED\)' <<<"$elf" \
    || fail "the $platform entry's /pellmoor is dynamically linked (no loader or library in the image)"
  podman image unmount "$image" >/dev/null
done
note "two entries, linux/amd64 and linux/arm64: each the static server of its machine and the default site"

# Runs image or name $2 (podman's options before it) as container $name-run-$1,
# with deploy/README.md's restrictions and its own network entered below, and
# checks that entry $1 serves the default site as 65534.
container_limits
serve_entry() {
  local arch="$1" container="$name-run-$1" pid
  container="${container//[:\/]/-}"
  EXIT_ACTIONS=("podman rm -f -t 0 '$container' >/dev/null 2>&1" "${EXIT_ACTIONS[@]}")
  podman --runtime runc run -d --name "$container" --network none "${CONTAINER_LIMITS[@]}" \
    --sysctl net.ipv4.ip_unprivileged_port_start=80 --cap-drop all --read-only \
    --security-opt no-new-privileges "${@:2}" >/dev/null
  [ "$(podman inspect -f '{{.Image}}' "$container")" = "${image_of[linux/$arch]}" ] \
    || fail "podman run ${*:2} started another image than the list's linux/$arch entry"
  pid="$(podman inspect -f '{{.State.Pid}}' "$container")"
  [ "$pid" -gt 0 ] || fail "the $arch container is not running: $(podman logs "$container" 2>&1 | tail -5)"
  wait_listening 60 "$pid"
  grep -q "^Uid:.65534" "/proc/$pid/status" || fail "the $arch container's server does not run as 65534"
  new_scratch_dir
  check_default_site "$pid" "$SCRATCH" "from the $arch entry"
}

serve_entry amd64 "$name"
note "the list's name starts the amd64 entry here, which serves the default site byte-exact"

if ! reason="$(arm_emulation 2>&1)"; then
  cannot_run "contents and architectures checked, but the arm64 entry was not run: $reason"
fi
# By the entry's id: podman 4.3 takes a local list's entry by the machine's
# own architecture, whatever --arch asks.
serve_entry arm64 --arch arm64 "${image_of[linux/arm64]}"
note "the arm64 entry, under emulation, serves the default site byte-exact"
echo "multiarch test passed (the arm64 entry under qemu-user-static, not on an ARM machine)"
