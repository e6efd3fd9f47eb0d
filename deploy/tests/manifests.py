#!/usr/bin/env python3
"""The Kubernetes manifests: what can be checked without a cluster, and the
copy that podman's `kube play` runs.

    manifests.py check          the checks below; exit 1 on a fault
    manifests.py podman IMAGE   prints the manifests as podman runs them
    manifests.py replicas       prints how many replicas the Deployment asks for

kubectl cannot validate a manifest without a cluster (it fetches the schema
from the API server), so `check` looks at what would break the plan silently:
the Service reaches the Deployment's pods on TCP port 80, the pod runs the
image unprivileged with what it needs to bind port 80, and kubectl's own
kustomize reads the folder (scripts/install-deps.sh deploy installs kubectl
from Debian's kubernetes-client; without it the check is left out, saying
so, and in CI the test fails).

`podman` makes the changes that only podman needs (podman 4.3; each is said
where it is made in podman_copy). The rest, and above all the security
settings, runs as written.
"""
import os
import shutil
import subprocess
import sys

import harness

DEPLOY_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDER = os.path.join(DEPLOY_DIR, "kubernetes")

try:
    import yaml
except ImportError:
    sys.exit(harness.cannot_run("python3-yaml is missing (scripts/install-deps.sh deploy installs it)"))


# What names an object in Kubernetes; its desired state is the one key beside
# these (a pod template has only the metadata beside it).
IDENTITY = {"apiVersion", "kind", "metadata"}


def check(condition, what):
    if not condition:
        sys.exit(f"FAIL: {what}")


def documents():
    with open(os.path.join(FOLDER, "pellmoor.yaml"), encoding="utf-8") as stream:
        return [document for document in yaml.safe_load_all(stream) if document]


def state(document):
    rest = sorted(document.keys() - IDENTITY)
    check(len(rest) == 1, f"expected one key for the desired state beside {sorted(IDENTITY)}, got {rest}")
    return document[rest[0]]


def pod_of(deployment):
    return state(state(deployment)["template"])


def load():
    by_kind = {document["kind"]: document for document in documents()}
    check(sorted(by_kind) == ["Deployment", "Service"], f"expected a Deployment and a Service, got {sorted(by_kind)}")
    check(by_kind["Deployment"]["apiVersion"] == "apps/v1", "the Deployment's apiVersion is not apps/v1")
    check(by_kind["Service"]["apiVersion"] == "v1", "the Service's apiVersion is not v1")
    return by_kind["Deployment"], by_kind["Service"]


def check_service_reaches_pods(deployment, service):
    pod_labels = state(deployment)["template"]["metadata"]["labels"]
    matched = state(deployment)["selector"]["matchLabels"]
    check(matched.items() <= pod_labels.items(), "the Deployment's selector does not match its pods")
    check(state(service)["selector"].items() <= pod_labels.items(), "the Service's selector does not match the pods")
    container, = pod_of(deployment)["containers"]
    ports = {port["name"]: port for port in container["ports"]}
    service_port, = state(service)["ports"]
    check(service_port["port"] == 80 and service_port.get("protocol", "TCP") == "TCP", "the Service is not on TCP 80")
    target = ports.get(service_port["targetPort"])
    check(target and target["containerPort"] == 80 and target.get("protocol", "TCP") == "TCP",
          "the Service does not target the container's TCP port 80")
    for probe in ("readinessProbe", "livenessProbe"):
        check(container[probe]["tcpSocket"]["port"] in (80, "http"), f"the {probe} does not connect to port 80")


def check_unprivileged(deployment):
    pod = pod_of(deployment)
    container, = pod["containers"]
    check(pod["securityContext"]["runAsNonRoot"] is True, "the pod may run as root")
    check(pod["securityContext"]["runAsUser"] == 65534, "the pod does not run as the image's user 65534")
    sysctls = {entry["name"]: entry["value"] for entry in pod["securityContext"]["sysctls"]}
    check(int(sysctls.get("net.ipv4.ip_unprivileged_port_start", 1024)) <= 80,
          "an unprivileged user in the pod cannot bind port 80")
    context = container["securityContext"]
    check(context["capabilities"]["drop"] == ["ALL"], "the container keeps capabilities")
    check(context["allowPrivilegeEscalation"] is False and context["readOnlyRootFilesystem"] is True,
          "the container may gain privileges or write its file system")


def check_with_kubectl():
    kubectl = shutil.which("kubectl")
    if not kubectl:
        why = "kubectl is not installed (scripts/install-deps.sh deploy installs it): kustomize check left out"
        check(not harness.in_ci(), why + ", which CI does not allow")
        print("-- " + why)
        return
    result = subprocess.run([kubectl, "kustomize", FOLDER], capture_output=True, text=True, timeout=60)
    check(result.returncode == 0, f"kubectl kustomize: {result.stderr}")
    kinds = sorted(document["kind"] for document in yaml.safe_load_all(result.stdout) if document)
    check(kinds == ["Deployment", "Service"], f"kubectl kustomize gave {kinds}")
    print("-- kubectl kustomize reads the folder")


# podman kube play publishes every containerPort on the machine's port of the
# same number, so the second replica could not start: the ports go, and the
# probes name port 80 instead of the port's name. The image is the test's own.
# Two more changes are podman's own settings, not the manifest's (the test's
# containers.conf): the pod's sysctls are ignored by kube play, so the same
# sysctl is set as podman's default, and so are limits runc can set here.
def podman_copy(image):
    manifests = documents()
    deployment = next(document for document in manifests if document["kind"] == "Deployment")
    container, = pod_of(deployment)["containers"]
    container["image"] = image
    del container["ports"]
    for probe in ("readinessProbe", "livenessProbe"):
        container[probe]["tcpSocket"]["port"] = 80
    return yaml.safe_dump_all(manifests, sort_keys=False)


def main():
    if sys.argv[1:2] == ["podman"] and len(sys.argv) == 3:
        sys.stdout.write(podman_copy(sys.argv[2]))
        return
    if sys.argv[1:] == ["replicas"]:
        print(state(load()[0])["replicas"])
        return
    if sys.argv[1:] != ["check"]:
        sys.exit(__doc__)
    deployment, service = load()
    check_service_reaches_pods(deployment, service)
    check_unprivileged(deployment)
    check_with_kubectl()
    print("-- the manifests fit together")


if __name__ == "__main__":
    main()
