#!/usr/bin/env bash
# Installs what the deploy tests need and the machine lacks, from Debian's
# packages: packaging (dpkg-dev, lintian), the unit check (systemd), the
# unprivileged start (util-linux, iproute2), the container (podman, runc),
# systemd booted in a Debian root (debootstrap) and the balancer with TLS
# (haproxy, openssl). Quiet when everything is there already.
set -euo pipefail

missing=()
command -v dpkg-deb >/dev/null || missing+=(dpkg)
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)    # cpack works out Depends with it
command -v systemd-analyze >/dev/null || missing+=(systemd)
command -v setpriv >/dev/null || missing+=(util-linux)
command -v ip >/dev/null || missing+=(iproute2)
command -v readelf >/dev/null || missing+=(binutils)
command -v strace >/dev/null || missing+=(strace)
command -v podman >/dev/null || missing+=(podman)
command -v runc >/dev/null || missing+=(runc)   # crun cannot set the container's limits here
command -v catatonit >/dev/null || missing+=(catatonit)   # the pods' infra containers under kube play
# podman's own container network, for a published port
[ -x /usr/lib/cni/portmap ] || missing+=(containernetworking-plugins)
command -v iptables >/dev/null || missing+=(iptables)
command -v haproxy >/dev/null || missing+=(haproxy)
# the Debian root that boots systemd in a container, and the package's check
command -v debootstrap >/dev/null || missing+=(debootstrap)
command -v lintian >/dev/null || missing+=(lintian)
command -v flock >/dev/null || missing+=(util-linux)
# the certificate for the TLS recipe's test
command -v openssl >/dev/null || missing+=(openssl)
/usr/bin/python3 -c 'import yaml' 2>/dev/null || missing+=(python3-yaml)
# static libstdc++ and libc for the FROM scratch image
[ -n "$(find /usr/lib/gcc -name libstdc++.a -print -quit 2>/dev/null)" ] || missing+=(libstdc++-12-dev)
[ -f /usr/lib/x86_64-linux-gnu/libc.a ] || [ -n "$(find /usr/lib -name libc.a -print -quit 2>/dev/null)" ] || missing+=(libc6-dev)

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 update -qq
  # Without recommends, so podman keeps the network stack and runtime named here.
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
