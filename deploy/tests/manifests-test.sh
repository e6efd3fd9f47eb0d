#!/usr/bin/env bash
# The Kubernetes manifests: checked as far as this machine allows without a
# cluster (manifests.py check), then run by `podman kube play`, the nearest
# runner we have, with the changes only podman needs (manifests.py says
# which). Every replica must serve the page and the greeting byte-exact from
# its own network, as user 65534 without capabilities.
source "$(dirname "$0")/lib.sh"
need_root
need_tools cmake ninja podman runc catatonit nsenter ss python3
enter_own_network "$@"   # the pods' networks stay in here

"$PYTHON" "$TESTS_DIR/manifests.py" check

new_scratch_dir
work="$SCRATCH"
build_image
"$PYTHON" "$TESTS_DIR/manifests.py" podman "$IMAGE" >"$work/pellmoor.yaml"
# podman's own settings for this run: kube play ignores the pod's sysctls, and
# runc cannot raise a limit past our hard one.
container_limits
cat >"$work/containers.conf" <<CONF
[containers]
default_sysctls = ["net.ipv4.ip_unprivileged_port_start=80"]
default_ulimits = ["nofile=$OPEN_FILES:$OPEN_FILES", "nproc=16384:16384"]
CONF
export CONTAINERS_CONF="$work/containers.conf"
EXIT_ACTIONS=("podman kube down '$work/pellmoor.yaml' >/dev/null 2>&1" "${EXIT_ACTIONS[@]}")
# --network none: each pod gets a network namespace of its own with only lo,
# entered below, as a Service would reach the pod on its own address.
podman --runtime runc kube play --network none "$work/pellmoor.yaml" >"$work/play.log" 2>&1 \
  || fail "podman kube play: $(tail -5 "$work/play.log")"

replicas="$("$PYTHON" "$TESTS_DIR/manifests.py" replicas)"
# kube play names a replica's container after its pod and the container.
mapfile -t containers < <(podman ps --format '{{.Names}}' | grep -E '^pellmoor-pod-[0-9]+-pellmoor$' || true)
[ "${#containers[@]}" -eq "$replicas" ] || fail "$replicas replicas asked for, ${#containers[@]} running: ${containers[*]}"
for container in "${containers[@]}"; do
  pid="$(podman inspect -f '{{.State.Pid}}' "$container")"
  [ "$pid" -gt 0 ] || fail "$container is not running: $(podman logs "$container" 2>&1 | tail -5)"
  wait_listening 30 "$pid"
  status="$(cat "/proc/$pid/status")"
  grep -q "^Uid:.65534" <<<"$status" && grep -q "^CapEff:.0000000000000000" <<<"$status" \
    || fail "$container does not run as 65534 without capabilities"
  client_in_namespace_of "$pid" get / >"$work/answer"
  same_bytes "$work/answer" "$SOURCE_DIR/default-site/index.html" "GET / from $container"
  client_in_namespace_of "$pid" post Pod >"$work/answer"
  same_bytes "$work/answer" <(greeting Pod) "POST name=Pod to $container"
done
note "podman kube play: ${#containers[@]} replicas, each serves the page and the greeting byte-exact as 65534 without capabilities"
echo "manifests test passed (run under podman kube play; not on a Kubernetes cluster)"
