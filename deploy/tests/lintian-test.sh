#!/usr/bin/env bash
# The package as deploy/build-package.sh made it in folder $1, checked by
# lintian as Debian checks its own: no error, no warning, and every other tag
# it reports carries a reason in the package's lintian overrides. The
# hardening flags must reach the compiler and the linker.
source "$(dirname "$0")/lib.sh"
package_dir="$1"
need_tools lintian readelf
packages=("$package_dir"/pellmoor_*.deb)
[ -f "${packages[0]}" ] || fail "no package in $package_dir (the test deploy.package-build makes it)"

# --pedantic and --display-info show every tag from the least to the most
# certain; overridden ones are hidden, so anything printed is a finding.
findings="$(lintian --pedantic --display-info --display-experimental --fail-on none "${packages[0]}" 2>&1 \
  | grep -v '^running with root privileges' || true)"
[ -z "$findings" ] || fail "lintian reports:"$'\n'"$findings"
note "lintian --pedantic: nothing left without a written reason"

grep -q -- '-D_FORTIFY_SOURCE=2' "$package_dir/compile_commands.json" || fail "the package was built without fortified functions"
extracted="$package_dir/lintian-extracted"
rm -rf "$extracted"
dpkg-deb -x "${packages[0]}" "$extracted"
for program in pellmoor pellmoor-wait-port; do
  dynamic="$(LC_ALL=C readelf -d "$extracted/usr/lib/pellmoor/$program")"
  grep -q 'BIND_NOW' <<<"$dynamic" || fail "$program is not linked with -z now"
  LC_ALL=C readelf -lW "$extracted/usr/lib/pellmoor/$program" | grep -q GNU_RELRO || fail "$program has no RELRO"
done
rm -rf "$extracted"
note "built with _FORTIFY_SOURCE=2, relocations read-only and bound at start"
echo "lintian test passed"
