#!/usr/bin/env bash
# The package under a real systemd: a minimal Debian root (debootstrap, kept
# between runs) boots with systemd as process 1 in a podman container with a
# network of its own, and apt installs the package built by
# deploy/build-package.sh into folder $1. Then, as an administrator would
# meet them: the service's dynamic user and its one capability; a kill -9 and
# systemd's restart; an upgrade; a start that fails failing the installation;
# the page, its icon and the greeting byte-exact; the journal's lines; and
# removal and purge leaving the site. Then, in a second fresh machine, the
# same files installed without the package, by cmake --install, and enabled
# by hand. (The README's lines that fetch from Debian's mirror, the balancer's
# among them, are the operator test's.)
source "$(dirname "$0")/lib.sh"
package_dir="$1"
need_root
need_tools podman runc debootstrap flock nsenter ss dpkg-deb cmake python3
started=$SECONDS
# Before leaving the machine's network: debootstrap fetches from Debian's mirror.
cached_debian_root
enter_own_network "$@"   # podman's container network stays in here

packages=("$package_dir"/pellmoor_*.deb)
[ -f "${packages[0]}" ] || fail "no package in $package_dir (the test deploy.package-build makes it)"
new_scratch_dir
work="$SCRATCH"
cp "${packages[0]}" "$work/pellmoor.deb"
# The upgrade: the same package under a higher version.
dpkg-deb -R "$work/pellmoor.deb" "$work/upgrade"
sed -i 's/^Version: .*/&+upgrade1/' "$work/upgrade/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/upgrade" "$work/pellmoor-upgrade.deb" >/dev/null

cached_debian_root

boot_box "pellmoor-systemd-test-$$" --network none
note "systemd runs as process 1 after $((SECONDS - started)) s"

podman cp "$work/pellmoor.deb" "$BOX:/root/pellmoor.deb"
podman cp "$work/pellmoor-upgrade.deb" "$BOX:/root/pellmoor-upgrade.deb"
# Given up after 300 s (status 124): a start the unit allows 150 s, and room for dpkg.
apt_inside() { inside_within 300 env DEBIAN_FRONTEND=noninteractive apt-get -qq -o Dpkg::Use-Pty=0 "$@" >>"$work/apt.log" 2>&1; }
apt_inside install -y /root/pellmoor.deb || fail "apt-get install: $(tail -20 "$work/apt.log")"
[ "$(inside systemctl is-enabled pellmoor)" = enabled ] || fail "installing did not enable the service"

main="$(wait_serving)"
note "apt-get install started the service (main process $main in the container)"

status="$(inside cat "/proc/$main/status")"
uid="$(awk '/^Uid:/ { print $2 }' <<<"$status")"
# systemd hands out dynamic users from 61184 to 65519.
[ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] || fail "the server runs as uid $uid, not a dynamic user"
for line in "CapEff:.0000000000000400" "CapBnd:.0000000000000400" "CapAmb:.0000000000000400" \
            "NoNewPrivs:.1" "Seccomp:.2"; do
  grep -q "^$line" <<<"$status" || fail "the server process lacks '$line'"
done
note "runs as dynamic user $uid with CAP_NET_BIND_SERVICE alone, no new privileges, a system-call filter"

# Before any client, so that no TIME_WAIT holds port 80 and systemd's restart
# is quick; the restart after traffic is the restart test's.
killed_at=$SECONDS
inside sh -c "kill -9 $main"
main="$(wait_serving "$main")"
note "kill -9: systemd restarted it in $((SECONDS - killed_at)) s"

# The site owner's files, which upgrades, removal and purge must leave alone.
inside sh -c 'printf mine >/var/www/pellmoor/mine.html && chmod 0644 /var/www/pellmoor/mine.html'
apt_inside install -y /root/pellmoor-upgrade.deb || fail "the upgrade: $(tail -20 "$work/apt.log")"
version="$(inside dpkg-query -W -f '${Version}' pellmoor)"
[ "$version" = "$(dpkg-deb -f "$work/pellmoor-upgrade.deb" Version)" ] || fail "after the upgrade the version is $version"
main="$(wait_serving "$main")"
note "upgrade to $version restarted the service"

# A start that fails must fail the installation. Another server holds port 80
# and the pre-start wait is cut to 2 s (a runtime drop-in, gone with the
# container), so the start fails at once instead of after two minutes.
inside systemctl stop pellmoor
inside systemd-run -q --unit=port-holder /usr/lib/pellmoor/pellmoor
inside mkdir -p /run/systemd/system/pellmoor.service.d
inside sh -c 'printf "[Service]\nExecStartPre=\nExecStartPre=/usr/lib/pellmoor/pellmoor-wait-port 80 2\n" \
  >/run/systemd/system/pellmoor.service.d/short-wait.conf'
apt_status=0
apt_inside install -y --reinstall /root/pellmoor-upgrade.deb || apt_status=$?
[ "$apt_status" -eq 100 ] || fail "apt-get install exited with $apt_status while the service could not start"
package_state="$(inside dpkg-query -W -f '${Status}' pellmoor)"
[ "$package_state" = "install ok half-configured" ] || fail "after the failed start the package is '$package_state'"
inside systemctl stop port-holder
inside rm /run/systemd/system/pellmoor.service.d/short-wait.conf
inside systemctl daemon-reload
inside_within 300 dpkg --configure -a >>"$work/apt.log" 2>&1 || fail "dpkg --configure -a: $(tail -20 "$work/apt.log")"
main="$(wait_serving)"
note "a failed start failed apt-get (status 100, package left half-configured); dpkg --configure -a then started it"

site="$SOURCE_DIR/default-site"
check_default_site "$BOX_PID" "$work"
client_in_namespace_of "$BOX_PID" get /mine.html >"$work/mine.answer"
[ "$(cat "$work/mine.answer")" = mine ] || fail "the site owner's file was not served after the upgrade"
client_in_namespace_of "$BOX_PID" get /missing.html >"$work/missing.answer"
[ ! -s "$work/missing.answer" ] || fail "a missing file got an answer"
note "page, icon, greeting and the owner's file byte-exact; a missing file gets nothing"

# journald keeps each line as text, without the CR that ends it.
inside journalctl -u pellmoor -o cat --no-pager >"$work/journal"
for line in "Pellmoor v1.1 -Multithreaded" "Socket.Listen() OK!" "File not found 'data/missing.html'."; do
  grep -qxF "$line" "$work/journal" || fail "the journal lacks the line '$line': $(cat -A "$work/journal" | tail -5)"
done
note "journalctl -u pellmoor shows the banner, the socket's steps and the not-found line"

apt_inside remove -y pellmoor || fail "apt-get remove: $(tail -20 "$work/apt.log")"
[ "$(inside systemctl is-active pellmoor)" != active ] || fail "removing left the service running"
inside test ! -e /usr/lib/pellmoor/pellmoor || fail "removing left the program"
apt_inside purge -y pellmoor || fail "apt-get purge: $(tail -20 "$work/apt.log")"
inside test ! -e /etc/systemd/system/multi-user.target.wants/pellmoor.service || fail "purging left the service enabled"
[ "$(inside cat /var/www/pellmoor/mine.html)" = mine ] || fail "removal or purge touched the site owner's file"
inside test -s /var/www/pellmoor/index.html || fail "purging removed the site's index.html"
note "remove stops the service and takes the program; purge leaves the site as it was"

boot_box "pellmoor-systemd-test-second-$$" --network none
# Without the package: the commands deploy/README.md gives for that case, as
# they stand there. Its first, `cmake --install`, runs here (into a folder of
# ours, then copied in: the machine has no cmake); the rest in the machine.
install_lines="$(readme_block "deploy.systemd: cmake --install")"
[ "$(head -1 <<<"$install_lines")" = "cmake --install build/package" ] \
  || fail "deploy/README.md's lines without the package do not begin with cmake --install build/package: $install_lines"
DESTDIR="$work/tree" cmake --install "$package_dir" >/dev/null
podman cp "$work/tree/." "$BOX:/"
inside_within 300 bash -e -x -c "$(tail -n +2 <<<"$install_lines")" >"$work/install-lines.log" 2>&1 \
  || fail "deploy/README.md's lines after cmake --install: $(tail -5 "$work/install-lines.log")" \
    "$(inside_within 20 systemctl status pellmoor --no-pager 2>&1 | tail -5)"
main="$(wait_serving)"
client_in_namespace_of "$BOX_PID" get / >"$work/index.answer"
same_bytes "$work/index.answer" "$site/index.html" "GET / after cmake --install"
note "cmake --install, then daemon-reload and enable --now: the service serves"
echo "systemd test passed in $((SECONDS - started)) s"
