#!/usr/bin/env bash
# Installs what the client checks need and the machine lacks, from Debian's
# packages: headless Chromium (our DevTools driver needs nothing else),
# the command-line and Python clients that the client table tries, and the two
# proxies it puts in front of Pellmoor (HAProxy with TLS too, hence openssl). Quiet when everything is there already.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

missing=()
need() {  # PACKAGE PATH: install PACKAGE unless PATH exists
  [ -e "$2" ] || missing+=("$1")
}
need chromium /usr/bin/chromium
need python3-requests /usr/lib/python3/dist-packages/requests
need httpie /usr/bin/http
need curl /usr/bin/curl
need wget /usr/bin/wget
need lynx /usr/bin/lynx
need w3m /usr/bin/w3m
need haproxy /usr/sbin/haproxy
need nginx /usr/sbin/nginx
need iproute2 /usr/sbin/ip
need openssl /usr/bin/openssl   # the certificate for the TLS rows

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 \
    install -y -qq --no-install-recommends "${missing[@]}"
fi
