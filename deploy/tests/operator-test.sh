#!/usr/bin/env bash
# The operator's lines of deploy/README.md, run as written: read from the
# README at run time (the blocks marked "deploy.operator: ..."), so that the
# two cannot drift apart, in fresh minimal Debian machines (the cached root,
# booted with systemd) that reach Debian's mirror, from a copy of this tree.
#   - The package lines: before the build tools are there, the build must
#     fail with a word on standard error and nothing on standard output, and
#     the install line must fail with it; then the whole block must install
#     the tools, build and install the package, whose service must serve the
#     default page, its icon and the greeting byte-exact.
#   - The balancer's lines (HAProxy and openssl, a self-signed certificate,
#     the configuration) under Debian's own haproxy.service, with the three
#     instances of its backend (server executable $1) joined to the machine
#     by veth pairs: the page byte-exact through it on port 80 and over TLS
#     on 443, from every instance.
source "$(dirname "$0")/lib.sh"
server="$1"
need_root
need_tools podman runc slirp4netns debootstrap flock nsenter ss ip tar python3
started=$SECONDS
# No network of our own: the machines reach Debian's mirror through
# slirp4netns, which gives each a network namespace of its own without
# touching ours. The services in them, and the harness's instances, run in
# namespaces of their own too, so port 80 is nobody else's.
cached_debian_root

new_scratch_dir
work="$SCRATCH"
site="$SOURCE_DIR/default-site"
# Downloaded packages are kept between runs, as debootstrap's root is: the
# lines fetch the same toolchain every time. apt checks each against its lists.
archives="$DEBIAN_CACHE/apt-archives"
mkdir -p "$archives/partial"
mirror="$(sed -n 's|^deb https\?://\([^/: ]*\).*|\1|p' "$DEBIAN_ROOT/etc/apt/sources.list" | head -1)"

# Boots a fresh machine named $1 with Debian's mirror in reach and a copy of
# this tree (its files, no build) in /root/pellmoor, where the operator runs
# the lines from.
boot_machine() {
  boot_box "$1" --network slirp4netns -v "$archives:/var/cache/apt/archives"
  inside_within 30 bash -c "exec 3<>/dev/tcp/$mirror/80" 2>/dev/null \
    || cannot_run "Debian's mirror $mirror cannot be reached from the machine"
  inside mkdir /root/pellmoor
  tar -C "$SOURCE_DIR" --exclude=./build --exclude=./.git -c . | podman exec -i "$BOX" tar -C /root/pellmoor -x \
    || fail "could not copy the tree into the machine"
}

# Runs the lines $2 as root from the tree's folder, as an operator pasting
# them would, each shown (-x) in log $1, stopping at the first that fails.
# Given up after 600 s.
run_lines() {
  inside_within 600 env DEBIAN_FRONTEND=noninteractive bash -e -x -c "cd /root/pellmoor && $2" >"$1" 2>&1
}

boot_machine "pellmoor-operator-test-$$"
note "a fresh machine runs systemd after $((SECONDS - started)) s"

package_lines="$(readme_block "deploy.operator: package")"
install_line="$(grep -F 'deploy/build-package.sh' <<<"$package_lines")" \
  || fail "deploy/README.md's package lines do not run deploy/build-package.sh: $package_lines"
# A fresh machine has no build tools: the build fails, and so must the line
# that installs what it builds, installing nothing.
status=0
inside sh -c 'cd /root/pellmoor && deploy/build-package.sh' >"$work/no-tools.out" 2>"$work/no-tools.err" || status=$?
[ "$status" -ne 0 ] || fail "deploy/build-package.sh exited 0 without its build tools"
[ ! -s "$work/no-tools.out" ] || fail "deploy/build-package.sh printed '$(cat "$work/no-tools.out")' though it built nothing"
grep -q "missing" "$work/no-tools.err" || fail "deploy/build-package.sh did not say what is missing: $(cat "$work/no-tools.err")"
status=0
run_lines "$work/install-without-tools.log" "$install_line" || status=$?
[ "$status" -ne 0 ] || fail "'$install_line' exited 0 though nothing was built: $(tail -5 "$work/install-without-tools.log")"
! inside dpkg-query -W pellmoor >/dev/null 2>&1 || fail "'$install_line' installed a package though nothing was built"
note "without the build tools: build-package.sh says '$(head -1 "$work/no-tools.err")', and the install line fails (status $status)"

run_lines "$work/package-lines.log" "$package_lines" \
  || fail "deploy/README.md's package lines failed: $(tail -20 "$work/package-lines.log")"
main="$(wait_serving)"
note "the package lines, as written, built and installed the package in $((SECONDS - started)) s; the service runs (main process $main)"
check_default_site "$BOX_PID" "$work" "after the package lines"
note "page, icon and greeting byte-exact"
podman rm -f -t 0 "$BOX" >/dev/null

# The balancer's machine: another one, as where Pellmoor has just served on
# port 80 its connections in TIME_WAIT keep any program off the port for a
# minute, HAProxy too. Its instances first, so that HAProxy's first checks
# find them.
boot_machine "pellmoor-operator-test-balancer-$$"
for number in 1 2 3; do serve_instance "$number" "$server" "$work" "$BOX_PID"; done
for block in "balancer packages" "self-signed certificate" "balancer"; do
  run_lines "$work/$block.log" "$(readme_block "deploy.operator: $block")" \
    || fail "deploy/README.md's $block lines failed: $(tail -8 "$work/$block.log")" \
      "$(inside journalctl -u haproxy --no-pager | tail -8)"
done
for port in 80 443; do
  [ -n "$(nsenter -t "$BOX_PID" -n ss -Hltn "sport = :$port")" ] || fail "HAProxy does not listen on port $port"
done
podman cp "$BOX:/tmp/cert.pem" "$work/cert.pem"
client_in_namespace_of "$BOX_PID" get / >"$work/index.answer"
same_bytes "$work/index.answer" "$site/index.html" "GET / through HAProxy on port 80"
client_in_namespace_of "$BOX_PID" get --port 443 --tls "$work/cert.pem" / >"$work/tls.answer"
same_bytes "$work/tls.answer" "$site/index.html" "GET / through HAProxy over TLS on port 443"
seen="$(for _ in 1 2 3; do client_in_namespace_of "$BOX_PID" get /whoami.txt; echo; done | sort | tr '\n' ' ')"
[ "$seen" = "web1 web2 web3 " ] || fail "three requests through HAProxy were answered by: $seen"
note "the balancer's lines, as written: Debian's haproxy.service passes the page byte-exact on 80 and over TLS on 443, from $seen"
echo "operator test passed in $((SECONDS - started)) s"
