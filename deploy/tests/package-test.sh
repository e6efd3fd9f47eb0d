#!/usr/bin/env bash
# The Debian package: builds it with CPack from build folder $1, checks its
# contents and control data, checks the systemd unit, and starts the packaged
# server the way the unit does (unprivileged, only CAP_NET_BIND_SERVICE) in a
# network namespace of its own.
source "$(dirname "$0")/lib.sh"
begin_package_test "$@"
work="$WORK" package="$PACKAGE" root="$ROOT"
note "built $(basename "$package")"

# Contents: the program's folder with the data link, the default site, the unit.
expected_contents="$(cat <<'LIST'
lrwxrwxrwx ./usr/lib/pellmoor/data -> /var/www/pellmoor
-rwxr-xr-x ./usr/lib/pellmoor/pellmoor
-rwxr-xr-x ./usr/lib/pellmoor/pellmoor-wait-port
-rw-r--r-- ./usr/lib/systemd/system/pellmoor.service
-rw-r--r-- ./usr/share/doc/pellmoor/README.md
-rw-r--r-- ./usr/share/doc/pellmoor/changelog.gz
-rw-r--r-- ./usr/share/doc/pellmoor/copyright
-rw-r--r-- ./usr/share/lintian/overrides/pellmoor
-rw-r--r-- ./usr/share/pellmoor/default-site/favicon.ico
-rw-r--r-- ./usr/share/pellmoor/default-site/index.html
LIST
)"
contents="$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ { print $1, $6, $7, $8 }' | sed "s/ *$//" | sort -k2,2)"
[ "$contents" = "$expected_contents" ] || fail "package contents:"$'\n'"$contents"$'\n'"expected:"$'\n'"$expected_contents"
dpkg-deb -c "$package" | awk '{ print $2 }' | grep -qv '^root/root$' && fail "files not owned by root"
info="$(dpkg-deb -I "$package")"
for field in "Package: pellmoor" "Architecture: $(dpkg --print-architecture)" "Depends: .*libc6" "Depends: .*libstdc++6" \
             "Depends: .*init-system-helpers" \
             "postinst" "prerm" "postrm"; do
  grep -q "$field" <<<"$info" || fail "control data lacks '$field'"
done
note "contents and control data as expected"

site="$root/var/www/pellmoor"
for file in index.html favicon.ico; do
  cmp -s "$site/$file" "$SOURCE_DIR/default-site/$file" || fail "installing did not lay out the default site's $file"
done
# A site owner's edit survives installing the package again (an upgrade).
echo edited >"$site/index.html"
install_package "$package" "$root"
[ "$(cat "$site/index.html")" = edited ] || fail "installing again replaced the site owner's index.html"
cp "$SOURCE_DIR/default-site/index.html" "$site/index.html"
[ -L "$root/etc/systemd/system/multi-user.target.wants/pellmoor.service" ] || fail "installing did not enable the service for boot"
note "dpkg -i enables the service and lays out the default site once; installing again keeps the site owner's edit"

# systemd-analyze verify checks the unit's syntax, its settings and that its
# commands exist and are executable. It looks for them at their installed
# paths, so the package's /usr is laid over the machine's in a mount
# namespace of our own. It exits 0 on unknown settings too, so any output fails.
verify_output="$(unshare -m --propagation private sh -c '
  mount -t overlay overlay -o lowerdir="$1/usr:/usr" /usr &&
  systemd-analyze verify /usr/lib/systemd/system/pellmoor.service 2>&1' verify "$root")" \
  || fail "systemd-analyze verify: $verify_output"
[ -z "$verify_output" ] || fail "systemd-analyze verify: $verify_output"
note "systemd-analyze verify: clean"
# The same tool's offline rating of the sandbox (0 safest, 10 least safe).
exposure="$(systemd-analyze security --offline=true "$root/usr/lib/systemd/system/pellmoor.service" 2>&1 \
  | sed -n 's/.*Overall exposure level for pellmoor.service: \([0-9.]*\).*/\1/p')"
note "systemd-analyze security exposure: $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 2.0) }' || fail "exposure '$exposure' above 2.0"

# A file the service's user cannot read must get nothing, like a missing one.
printf 'private\n' >"$site/secret.html"
chmod 0600 "$site/secret.html"

log="$work/console.log"
start_like_unit "$root" "$log"
status="$(cat "/proc/$SERVER_PID/status")"
for line in "Uid:.$SERVICE_UID" "CapEff:.0000000000000400" "CapBnd:.0000000000000400" \
            "CapAmb:.0000000000000400" "NoNewPrivs:.1"; do
  grep -q "^$line" <<<"$status" || fail "server process lacks '$line'"
done
note "server runs as uid $SERVICE_UID with CAP_NET_BIND_SERVICE alone, no new privileges"

client get / >"$work/index.answer"
same_bytes "$work/index.answer" "$SOURCE_DIR/default-site/index.html" "GET /"
client get /favicon.ico >"$work/favicon.answer"
same_bytes "$work/favicon.answer" "$SOURCE_DIR/default-site/favicon.ico" "GET /favicon.ico"
client post World >"$work/post.answer"
same_bytes "$work/post.answer" <(greeting World) "POST name=World"
client get /secret.html >"$work/secret.answer"
[ ! -s "$work/secret.answer" ] || fail "the unreadable file was served"
client get /index.html >"$work/again.answer"
same_bytes "$work/again.answer" "$SOURCE_DIR/default-site/index.html" "GET /index.html after the refusal"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended"
grep -q $'^File not found \'data/secret.html\'.\r$' "$log" || fail "no not-found line for secret.html in: $(cat -A "$log")"
note "default page, its icon and greeting byte-exact; unreadable file: nothing sent, not-found logged; server lives on"

# Purging removes the program and leaves the site's content where it is.
kill -9 "$SERVER_PID"
dpkg --root="$root" --log=/dev/null --force-script-chrootless --purge pellmoor >"$work/purge.log" 2>&1 \
  || fail "dpkg --purge: $(cat "$work/purge.log")"
[ ! -e "$root/usr/lib/pellmoor/pellmoor" ] || fail "purging left the program"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/pellmoor.service" ] || fail "purging left the service enabled"
cmp -s "$site/index.html" "$SOURCE_DIR/default-site/index.html" || fail "purging removed the site's content"
note "purge removes the program and keeps the site's content"
echo "package test passed"
