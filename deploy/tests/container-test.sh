#!/usr/bin/env bash
# The container image: builds the static server (preset "static"), builds the
# image from deploy/Containerfile with podman, and runs it twice, fetching the
# default page and a POST greeting through the container's port 80 each time:
# in a network of its own entered with nsenter, and with deploy/README.md's command,
# its port published on ours.
source "$(dirname "$0")/lib.sh"
need_root
need_tools cmake ninja podman runc nsenter ss iptables python3
# The published port and the bridge podman makes for it live in here.
enter_own_network "$@"

name="pellmoor-deploy-test-$$"
published="pellmoor-deploy-test-published-$$"
EXIT_ACTIONS+=("podman rm -f -t 0 '$name' '$published' >/dev/null 2>&1")
build_image
image="$IMAGE"
cd "$SOURCE_DIR" || fail "no folder $SOURCE_DIR"

container_limits
# runc, not the default crun, which cannot set the limits here. --network none
# gives the container a namespace of its own with only lo; we enter it below.
podman --runtime runc run -d --name "$name" --network none "${CONTAINER_LIMITS[@]}" \
  --sysctl net.ipv4.ip_unprivileged_port_start=80 --cap-drop all --read-only \
  "$image" >/dev/null
pid="$(podman inspect -f '{{.State.Pid}}' "$name")"
[ "$pid" -gt 0 ] || fail "the container is not running: $(podman logs "$name" 2>&1)"
wait_listening 30 "$pid"
grep -q "^Uid:.65534" "/proc/$pid/status" || fail "the container's server does not run as 65534"
note "container runs as uid 65534, no capabilities, open files $OPEN_FILES"

new_scratch_dir
work="$SCRATCH"
client_in_namespace_of "$pid" get / >"$work/index.answer"
same_bytes "$work/index.answer" default-site/index.html "GET / from the container"
client_in_namespace_of "$pid" post Container >"$work/post.answer"
same_bytes "$work/post.answer" <(greeting Container) "POST name=Container to the container"
podman logs "$name" >"$work/console.log" 2>&1
grep -q $'^Pellmoor v1.1 -Multithreaded\r$' "$work/console.log" || fail "no banner in the container's log"
note "page and greeting from the container's own network"

# The command of deploy/README.md as written, with the test's own image name
# and runc, which this machine needs.
podman --runtime runc run -d --name "$published" -p 80:80 --read-only --cap-drop all \
  --security-opt no-new-privileges --sysctl net.ipv4.ip_unprivileged_port_start=80 \
  --ulimit nofile="$(ulimit -Hn)" --ulimit nproc=16384:16384 --pids-limit 16384 "$image" >/dev/null
pid="$(podman inspect -f '{{.State.Pid}}' "$published")"
wait_listening 30 "$pid"
grep -q "^NoNewPrivs:.1" "/proc/$pid/status" || fail "the published container may gain privileges"
client get / >"$work/published.answer"
same_bytes "$work/published.answer" default-site/index.html "GET / through the published port"
client post Published >"$work/published-post.answer"
same_bytes "$work/published-post.answer" <(greeting Published) "POST through the published port"
note "page and greeting through the published port 80"
echo "container test passed"
