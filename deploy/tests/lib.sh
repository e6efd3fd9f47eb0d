# Shared by the deploy tests: finding tools, a network namespace of our own,
# cleaning up what we started, and the client checks. Sourced, not run.
set -euo pipefail

TESTS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
DEPLOY_DIR="$(dirname "$TESTS_DIR")"
SOURCE_DIR="$(dirname "$DEPLOY_DIR")"
# cannot_run (a missing part skips the test, or fails it in CI), serve_ready,
# and PYTHON and HARNESS, the harness as a command.
source "$SOURCE_DIR/tests/harness/lib.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "-- $*"; }

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || cannot_run "$tool is not installed (scripts/install-deps.sh deploy installs it)"
  done
}

need_root() {
  [ "$(id -u)" -eq 0 ] || cannot_run "needs root for network namespaces"
}

# Re-runs the calling script in a network namespace of its own with lo up;
# everything it starts is in there too.
enter_own_network() {
  if [ -z "${PELLMOOR_OWN_NETWORK:-}" ]; then
    PELLMOOR_OWN_NETWORK=1 exec unshare -n "$0" "$@"
  fi
  ip link set lo up
}

# Processes to end by id, and folders to remove, when the script exits.
STARTED_PIDS=()
SCRATCH_DIRS=()
EXIT_ACTIONS=()
cleanup() {
  local action pid
  for action in "${EXIT_ACTIONS[@]}"; do eval "$action" || true; done
  for pid in "${STARTED_PIDS[@]}"; do
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ "${#SCRATCH_DIRS[@]}" -eq 0 ] || rm -rf "${SCRATCH_DIRS[@]}"
}
trap cleanup EXIT

# Makes a folder that goes when the script exits, in SCRATCH. Not to be run
# in $(...): the list of folders to remove would stay in the subshell.
new_scratch_dir() {
  SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/pellmoor-deploy-XXXXXX")"
  chmod 0755 "$SCRATCH" # the unprivileged server must reach its files below
  SCRATCH_DIRS+=("$SCRATCH")
}

# Waits up to $1 seconds by the clock until something listens on TCP port 80
# in the namespace of process $2 (ours when empty). Looks at the socket
# table: no probe connects.
wait_listening() {
  local seconds="$1" pid="${2:-}" deadline=$((SECONDS + $1))
  local enter=()
  [ -z "$pid" ] || enter=(nsenter -t "$pid" -n)
  until [ -n "$("${enter[@]}" ss -Hltn 'sport = :80')" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "nothing listens on port 80 after ${seconds} s"
    sleep 0.1
  done
}

# One request through the harness, or the exact text the server sends.
# client get|post|reset [--host H] [--port P] [--source ADDR] [--tls CERT]
# PATH|NAME; every wait is bounded.
client() { "${HARNESS[@]}" "$@"; }
# The same client in the network namespace of process $1 (a container's).
client_in_namespace_of() { nsenter -t "$1" -n "${HARNESS[@]}" "${@:2}"; }

# The greeting page a POST of name=$1 gets, byte for byte.
greeting() { "${HARNESS[@]}" expected greeting "$1"; }

# Fails unless file $1 and file $2 hold the same bytes.
same_bytes() {
  cmp -s "$1" "$2" || fail "$3: answer differs from the expected bytes ($(wc -c <"$1") bytes, expected $(wc -c <"$2"))"
}

# Fails unless the server in the network namespace of process $1 serves the
# default page, its icon and the greeting byte-exact. The answers go to
# folder $2; $3 says when, for the messages.
check_default_site() {
  local pid="$1" folder="$2" when="${3:-}" site="$SOURCE_DIR/default-site"
  client_in_namespace_of "$pid" get / >"$folder/index.answer"
  same_bytes "$folder/index.answer" "$site/index.html" "GET / $when"
  client_in_namespace_of "$pid" get /favicon.ico >"$folder/favicon.answer"
  same_bytes "$folder/favicon.answer" "$site/favicon.ico" "GET /favicon.ico $when"
  client_in_namespace_of "$pid" post World >"$folder/post.answer"
  same_bytes "$folder/post.answer" <(greeting World) "POST name=World $when"
}

# Builds the Debian package from build folder $1 into folder $2; prints its path.
build_package() {
  local build="$1" out="$2"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 \
    || { cat "$out/cpack.log" >&2; fail "cpack -G DEB"; }
  local packages=("$out"/pellmoor_*.deb)
  [ -f "${packages[0]}" ] || fail "cpack made no pellmoor_*.deb"
  echo "${packages[0]}"
}

# Installs package $1 into root $2 with dpkg, as into another machine's root:
# its postinst runs with DPKG_ROOT set, and lays out the default site there.
# The libraries it depends on are the machine's, not in that root.
install_package() {
  local package="$1" root="$2"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  dpkg --root="$root" --log=/dev/null --force-depends --force-script-chrootless -i "$package" \
    >"$root.dpkg.log" 2>&1 || { cat "$root.dpkg.log" >&2; fail "dpkg -i $package"; }
}

# Builds the package from build folder $1 and installs it into a fresh root.
# Sets WORK (a scratch folder), PACKAGE, ROOT and IN_ROOT_VIEW.
prepare_package() {
  new_scratch_dir
  WORK="$SCRATCH"
  PACKAGE="$(build_package "$1" "$WORK")"
  ROOT="$WORK/root"
  install_package "$PACKAGE" "$ROOT"
  # Prefix that runs a command where /var is the root's laid over the
  # machine's (in a mount namespace of its own, read-only), so that the
  # program's absolute link to /var/www/pellmoor finds the root's site. It
  # ends in exec: a command started in the background with it is that
  # command's own process.
  IN_ROOT_VIEW=(unshare -m --propagation private sh -c
    'mount -t overlay overlay -o lowerdir="$0/var:/var" /var && exec "$@"' "$ROOT")
}

# The start of every test of the package: the script's arguments are the build
# folder. Re-runs the script in a network namespace of its own, then builds
# the package and installs it into a root of its own.
begin_package_test() {
  need_root
  need_tools cpack dpkg dpkg-deb systemd-analyze setpriv strace unshare ip ss python3
  enter_own_network "$@"
  prepare_package "$1"
}

# The service's user: a number from the range systemd gives dynamic users.
SERVICE_UID=61234

# Prefix that runs a command as the service does: the service's user, no
# groups, only CAP_NET_BIND_SERVICE (ambient and bounding), no new privileges.
# An array, not a function, so that a command started in the background with
# it is the server's own process.
AS_SERVICE=(setpriv --reuid="$SERVICE_UID" --regid="$SERVICE_UID" --clear-groups
  --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service
  --bounding-set=-all,+net_bind_service --no-new-privs --)

# The command line of unit setting $2 (ExecStart, ExecStartPre) in root $1,
# with its program taken from root $1 instead of /.
unit_command() {
  local root="$1" key="$2" line
  line="$(grep "^$key=" "$root/usr/lib/systemd/system/pellmoor.service")" || fail "the unit has no $key"
  echo "$root${line#"$key="}"
}

# Starts the installed package in root $1 through the unit's start path: the
# pre-start wait, then the server in the background, standard output to file
# $2. Sets SERVER_PID; returns once port 80 is listened on.
start_like_unit() {
  local root="$1" log="$2"
  # shellcheck disable=SC2046 # the unit's command lines split on blanks, as systemd splits them
  "${AS_SERVICE[@]}" $(unit_command "$root" ExecStartPre) || fail "ExecStartPre failed"
  "${IN_ROOT_VIEW[@]}" "${AS_SERVICE[@]}" $(unit_command "$root" ExecStart) >"$log" 2>&1 &
  SERVER_PID=$!
  STARTED_PIDS+=("$SERVER_PID")
  wait_listening 30
}

# Builds the static server (preset "static") and the image of
# deploy/Containerfile from it, under a name of this test's own that goes
# when the script exits. Sets IMAGE.
build_image() {
  local static="$SOURCE_DIR/build/static"
  note "building the static server and the image"
  (cd "$SOURCE_DIR" && cmake --preset static >/dev/null && cmake --build --preset static >/dev/null)
  [ "$(od -An -c -N4 "$static/pellmoor" | tr -d ' ')" = '177ELF' ] || fail "$static/pellmoor is not an executable"
  # A FROM scratch image has no loader and no libraries: the executable must need none.
  ! grep -q 'Requesting program interpreter' <(LC_ALL=C readelf -l "$static/pellmoor" 2>/dev/null) \
    || fail "$static/pellmoor is dynamically linked"
  IMAGE="localhost/pellmoor-deploy-test-$(basename "$0" .sh):$$"
  EXIT_ACTIONS+=("podman rmi -f '$IMAGE' >/dev/null 2>&1")
  podman build -q -f "$DEPLOY_DIR/Containerfile" -t "$IMAGE" "$static" >/dev/null
}

# podman's limits for a container run with runc, which sets every limit
# itself and cannot raise one past our own hard limit (that needs
# CAP_SYS_RESOURCE): room for a thread per client, as far as we may give it.
# Sets OPEN_FILES and CONTAINER_LIMITS.
container_limits() {
  OPEN_FILES="$(ulimit -Hn)"
  [ "$OPEN_FILES" = unlimited ] || [ "$OPEN_FILES" -gt 65536 ] && OPEN_FILES=65536
  CONTAINER_LIMITS=(--ulimit "nofile=$OPEN_FILES:$OPEN_FILES" --ulimit nproc=16384:16384 --pids-limit 16384)
}

# Lets the kernel run ARM executables (arm64 and armhf) through Debian's
# qemu-user-static, as a board would run them: registered with binfmt_misc,
# with the F flag, so the emulator is found from inside any root or container
# as well. The registration is the kernel's, for every process on the
# machine, and stays after the test; an entry already there is kept. Returns
# 1, saying why on standard error, where the kernel does not allow it.
arm_emulation() {
  local binfmt=/proc/sys/fs/binfmt_misc name
  [ -f "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null \
    || { echo "binfmt_misc cannot be mounted here" >&2; return 1; }
  for name in qemu-aarch64 qemu-arm; do
    [ -f "/usr/lib/binfmt.d/$name.conf" ] \
      || { echo "/usr/lib/binfmt.d/$name.conf is missing (qemu-user-static)" >&2; return 1; }
    # A test running beside this one may register it between our look and
    # our write; the kernel then refuses ours, and theirs serves.
    [ -e "$binfmt/$name" ] || cat "/usr/lib/binfmt.d/$name.conf" >"$binfmt/register" 2>/dev/null \
      || [ -e "$binfmt/$name" ] || { echo "the kernel refused to register $name" >&2; return 1; }
  done
}

# A minimal Debian root of the machine's own release, made by debootstrap
# from Debian's mirror on first use and kept in /var/cache/pellmoor for later
# runs (remove that folder to make it afresh).
#   cached_debian_root [ARCH [PACKAGES]]
# ARCH is this machine's architecture unless named (arm64 or armhf: the
# second stage runs under the kernel's emulation, arm_emulation); PACKAGES,
# comma-separated, are added to the minimal set: by default systemd (and
# HAProxy, for the balancer's commands). Its folder is named after what it
# holds, so a change of the list makes a new one, which replaces the old root
# of the same architecture only: the roots of other architectures stay. Tests
# lay a layer of their own over it and never write to it. Sets DEBIAN_ROOT.
DEBIAN_CACHE=/var/cache/pellmoor
DEBIAN_ROOT_PACKAGES=systemd,systemd-sysv,haproxy
cached_debian_root() {
  local arch="${1:-}" packages="${2:-$DEBIAN_ROOT_PACKAGES}" native suite lock fresh folder
  local name_arch="" lock_name=debian-root.lock log=debootstrap.log seconds=300
  native="$(dpkg --print-architecture)"
  [ -n "$arch" ] || arch="$native"
  if [ "$arch" != "$native" ]; then
    # A foreign root's second stage runs every maintainer script under
    # qemu, several times slower than here: 14.5 minutes on a busy 2-core
    # machine.
    name_arch="$arch-" lock_name="debian-root-$arch.lock" log="debootstrap-$arch.log" seconds=1500
  fi
  suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  DEBIAN_ROOT="$DEBIAN_CACHE/debian-$suite-$name_arch${packages//,/-}"
  mkdir -p "$DEBIAN_CACHE"
  # One lock per architecture: making an ARM root does not hold up the tests
  # that wait for this machine's.
  exec {lock}>"$DEBIAN_CACHE/$lock_name"
  # Both bounds leave room inside the tightest TIMEOUT of the tests that wait
  # here (the systemd test's, 900 s; the ARM package tests', 3,300 s).
  flock -w "$((seconds + 60))" "$lock" \
    || fail "another test held $DEBIAN_CACHE for $((seconds + 60)) s (making the $arch Debian root?)"
  if [ ! -x "$DEBIAN_ROOT/bin/sh" ] || [ ! -s "$DEBIAN_ROOT/var/lib/dpkg/status" ]; then
    note "making the $arch Debian root with debootstrap (once; kept in $DEBIAN_ROOT)"
    # A stale root is one of the same architecture (its dpkg's), or a making
    # of one that did not finish.
    for folder in "$DEBIAN_CACHE"/debian-*/; do
      folder="${folder%/}"
      [ -d "$folder" ] || continue
      case "$folder" in
        "$DEBIAN_ROOT.new" | "$DEBIAN_ROOT") rm -rf "$folder" ;;
        *.new) ;;
        *) [ "$(debian_root_arch "$folder")" != "$arch" ] || rm -rf "$folder" ;;
      esac
    done
    fresh="$DEBIAN_ROOT.new"
    timeout "$seconds" debootstrap --arch="$arch" --variant=minbase --include="$packages" "$suite" "$fresh" \
      "${PELLMOOR_DEBIAN_MIRROR:-http://deb.debian.org/debian}" >"$DEBIAN_CACHE/$log" 2>&1 \
      || { tail -20 "$DEBIAN_CACHE/$log" >&2; fail "debootstrap $arch $suite (failed, or not done in $seconds s)"; }
    rm -f "$fresh"/var/cache/apt/archives/*.deb
    mv "$fresh" "$DEBIAN_ROOT"
  fi
  exec {lock}>&-
}

# The architecture of the Debian root in folder $1, as its dpkg knows it.
debian_root_arch() {
  awk '/^Package: dpkg$/ { found = 1 } found && /^Architecture:/ { print $2; exit }' \
    "$1/var/lib/dpkg/status" 2>/dev/null || true
}

# The cached root booted with systemd as process 1 in a fresh container named
# $1, with podman's options $2... (its network), which `inside` then reaches;
# sets BOX and BOX_PID (its process 1 on our side). SYS_ADMIN: the unit's
# sandbox mounts (ProtectSystem and the like); without it the service fails
# with 226/NAMESPACE. The container's root is a throw-away layer over the
# cached one (:O). Gives up 120 s after the start, by the clock.
boot_box() {
  local state="" deadline
  BOX="$1"
  EXIT_ACTIONS+=("podman rm -f -t 0 '$BOX' >/dev/null 2>&1")
  container_limits
  podman --runtime runc run -d --name "$BOX" --systemd=always --cap-add SYS_ADMIN "${@:2}" \
    "${CONTAINER_LIMITS[@]}" --rootfs "$DEBIAN_ROOT:O" /sbin/init >/dev/null
  BOX_PID="$(podman inspect -f '{{.State.Pid}}' "$BOX")"
  deadline=$((SECONDS + 120))
  until [ "$state" = running ] || [ "$state" = degraded ]; do
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.1
    state="$(inside_within 20 systemctl is-system-running 2>/dev/null || true)"
  done
  [ "$state" = running ] \
    || fail "systemd in $BOX was not running 120 s after its start (state '$state'): $(inside_within 20 systemctl --failed --no-pager 2>&1)"
}
inside() { podman exec "$BOX" "$@"; }
# The same, given up after $1 seconds: what a bounded wait asks in its loop.
inside_within() { timeout "$1" podman exec "$BOX" "${@:2}"; }

# Waits until the box's service pellmoor is active with a main process other
# than $1, and port 80 listens in the box; prints the main process's id.
# Gives up 120 s after the call, by the clock, saying what it awaited.
wait_serving() {
  local main="" deadline=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$deadline" ]; do
    main="$(inside_within 20 systemctl show -p MainPID --value pellmoor || true)"
    if [ -n "$main" ] && [ "$main" != 0 ] && [ "$main" != "${1:-}" ] &&
       [ "$(inside_within 20 systemctl is-active pellmoor || true)" = active ] &&
       [ -n "$(nsenter -t "$BOX_PID" -n ss -Hltn 'sport = :80')" ]; then
      echo "$main"
      return 0
    fi
    sleep 0.1
  done
  fail "the service was not serving after 120 s (awaited: active, a main process other than '${1:-}'," \
    "port 80 listening; it is $(inside_within 20 systemctl is-active pellmoor)):" \
    "$(inside_within 20 systemctl status pellmoor --no-pager 2>&1 | tail -5)"
}

# Instance web$1 of the shipped HAProxy configuration's backend: the server
# executable $2, started by the harness in a fresh namespace whose holder
# outlives the server, serving a copy of the default site and whoami.txt (its
# own name) from folder $3; a veth pair joins that namespace, at
# 10.200.$1.2, to the balancer's (that of process $4, ours when empty), at
# 10.200.$1.1. Sets SERVER_OF, HOLDER_OF and FOLDER_OF [web$1]. The harness is
# sent SIGTERM at exit (SIGKILL would leave its server and holder behind).
declare -A SERVER_OF HOLDER_OF FOLDER_OF
serve_instance() {
  local number="$1" server="$2" folder="$3" name="web$1" site="$3/web$1-site" ready
  local balancer=()
  [ -z "${4:-}" ] || balancer=(nsenter -t "$4" -n)
  mkdir -p "$site"
  cp "$SOURCE_DIR/default-site/index.html" "$site/index.html"
  printf '%s' "$name" >"$site/whoami.txt"
  ready="$folder/$name.ready"
  "${HARNESS[@]}" serve --server "$server" --site "$site" --console "$folder/$name.console" \
    --ready-file "$ready" >"$folder/$name.started" 2>&1 &
  EXIT_ACTIONS+=("kill -TERM $! && wait $!")
  serve_ready "$ready" "$!" 120 || fail "the harness could not start $name: $(cat "$folder/$name.started")"
  SERVER_OF[$name]="$PELLMOOR_PID"
  HOLDER_OF[$name]="$PELLMOOR_NETNS_PID"
  FOLDER_OF[$name]="$PELLMOOR_FOLDER"
  "${balancer[@]}" ip link add "lb$number" type veth peer name eth0 netns "${HOLDER_OF[$name]}"
  "${balancer[@]}" ip addr add "10.200.$number.1/24" dev "lb$number"
  "${balancer[@]}" ip link set "lb$number" up
  nsenter -t "${HOLDER_OF[$name]}" -n sh -c "ip addr add 10.200.$number.2/24 dev eth0 && ip link set eth0 up"
}

# The commands of the block of deploy/README.md that follows the line
# "<!-- $1 -->", as an operator would paste them: the tests run the README's
# own lines, so the two cannot drift apart.
readme_block() {
  local block
  block="$(awk -v mark="<!-- $1 -->" '
    $0 == mark { marked = 1; next }
    marked && /^```/ { if (open) exit; open = 1; next }
    open { print }' "$DEPLOY_DIR/README.md")"
  [ -n "$block" ] || fail "deploy/README.md has no command block after '<!-- $1 -->'"
  echo "$block"
}
