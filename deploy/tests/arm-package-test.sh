#!/usr/bin/env bash
# The ARM Debian package as a board would take it: the package that
# deploy/build-package.sh --arch $1 made in folder $2 (arm64 or armhf),
# installed with that root's own dpkg into a minimal Debian root of that
# architecture, whose programs run under the kernel's emulation of ARM
# (arm_emulation); then the installed server, started there through the unit's
# command lines and as its user would be, in a network namespace of its own,
# serves the default page, its icon and the greeting byte-exact.
#   arm-package-test.sh ARCH PACKAGE_FOLDER
source "$(dirname "$0")/lib.sh"
arch="$1" package_dir="$2"
need_root
need_tools debootstrap dpkg-deb readelf chroot unshare flock ip ss python3
packages=("$package_dir"/pellmoor_*_"$arch".deb)
[ -f "${packages[0]}" ] || fail "no $arch package in $package_dir (the test deploy.package-build-$arch makes it)"
package="${packages[0]}"
why="$(arm_emulation 2>&1)" || cannot_run "the kernel cannot run ARM programs here: $why"

# The root holds what the package depends on, init-system-helpers among it
# (not in the minimal set), so that dpkg can check Depends for real.
cached_debian_root "$arch" init-system-helpers
# Everything below runs in a mount namespace of our own: the layer over the
# cached root and the root's /proc go when the script ends, however it ends.
if [ -z "${PELLMOOR_OWN_MOUNTS:-}" ]; then
  PELLMOOR_OWN_MOUNTS=1 exec unshare -m --propagation private "$0" "$@"
fi

new_scratch_dir
work="$SCRATCH" root="$SCRATCH/root"
mkdir -p "$root" "$work/upper" "$work/overlay-work"
mount -t overlay overlay -o "lowerdir=$DEBIAN_ROOT,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
# Detached at once, before the server is ended, so that the layer can go.
EXIT_ACTIONS+=("umount -R -l '$root'")
# The server finds its folder through /proc/self/exe, which qemu answers
# for the emulated program.
mount -t proc proc "$root/proc"
# dpkg looks for ldconfig and start-stop-daemon in the sbin folders.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
in_root() { chroot "$root" "$@"; }

# An executable of the package's own architecture, as the root's programs are.
case "$arch" in
  arm64) machine=AArch64 ;;
  armhf) machine=ARM ;;
  *) fail "no ARM architecture named '$arch'" ;;
esac
extracted="$work/extracted"
dpkg-deb -x "$package" "$extracted"
for program in pellmoor pellmoor-wait-port; do
  LC_ALL=C readelf -h "$extracted/usr/lib/pellmoor/$program" | grep -q "Machine: *$machine" \
    || fail "$program in the package is not an $machine executable"
done
[ "$(dpkg-deb -f "$package" Architecture)" = "$arch" ] || fail "the package's Architecture is not $arch"
[ "$(in_root dpkg --print-architecture)" = "$arch" ] || fail "the Debian root is not an $arch root"

# No --force-depends: the root's own packages must satisfy Depends.
cp "$package" "$root/tmp/"
in_root dpkg -i "/tmp/$(basename "$package")" >"$work/dpkg.log" 2>&1 || fail "dpkg -i in the $arch root: $(cat "$work/dpkg.log")"
# shellcheck disable=SC2016 # dpkg-query's field, not the shell's
[ "$(in_root dpkg-query -W -f '${Status}' pellmoor)" = "install ok installed" ] || fail "pellmoor is not installed in the root"
for file in index.html favicon.ico; do
  cmp -s "$root/var/www/pellmoor/$file" "$SOURCE_DIR/default-site/$file" \
    || fail "installing did not lay out the default site's $file"
done
[ -L "$root/etc/systemd/system/multi-user.target.wants/pellmoor.service" ] || fail "installing did not enable the service"
note "dpkg -i in the $arch root: Depends met by the root's packages, the site laid out, the service enabled"

# The unit's pre-start wait and then its server, as the service's user with
# CAP_NET_BIND_SERVICE alone (through the root's setpriv), both inside the
# root, in a fresh network namespace; the command lines are the unit's own,
# split on blanks as systemd splits them. The server keeps the shell's id.
pre="$(unit_command "$root" ExecStartPre)" start="$(unit_command "$root" ExecStart)"
# shellcheck disable=SC2016,SC2086 # expanded, and split, by the inner shell
unshare -n sh -c 'root=$1 pre=$2 start=$3; shift 3
  ip link set lo up && chroot "$root" "$@" $pre && exec chroot "$root" "$@" $start' \
  sh "$root" "${pre#"$root"}" "${start#"$root"}" "${AS_SERVICE[@]}" >"$work/console.log" 2>&1 &
server=$!
STARTED_PIDS+=("$server")
# Emulated, the start takes longer than here: up to 120 s by the clock.
deadline=$((SECONDS + 120))
until [ -n "$(nsenter -t "$server" -n ss -Hltn 'sport = :80' 2>/dev/null)" ]; do
  kill -0 "$server" 2>/dev/null || fail "the server ended before it listened: $(cat "$work/console.log")"
  [ "$SECONDS" -lt "$deadline" ] || fail "nothing listens on port 80 120 s after the start: $(cat "$work/console.log")"
  sleep 0.2
done
status="$(cat "/proc/$server/status")"
for line in "Uid:.$SERVICE_UID" "CapEff:.0000000000000400" "NoNewPrivs:.1"; do
  grep -q "^$line" <<<"$status" || fail "the server process lacks '$line'"
done
check_default_site "$server" "$work" "from the $arch package"
note "the $arch server, emulated, as the service's user: default page, icon and greeting byte-exact"
echo "$arch package test passed"
