#!/usr/bin/env bash
# Pellmoor against nginx and lighttpd, all measured in one run.
#
#   bench/run.sh                 full run (a few minutes)
#   bench/run.sh --smoke         tiny counts, for CI: proves the tooling still works
#   bench/run.sh --baseline REV  also builds commit REV and measures it beside
#                                this build where processors are scarce
#
# Prepares the peers (installed from Debian's packages when missing, through
# scripts/install-deps.sh bench) and the bench preset's build, serves the same
# files from all three servers (each in a network namespace of its own, see
# measure.sh), then Pellmoor alone where processors are scarce (two cores, one
# core, a one-CPU quota). Each measurement leaves key=value results;
# bench/report.py makes the tables and the verdict from them, and its exit
# status is this script's: non-zero when Pellmoor did not start, died, or the
# load generator counted any error against it.
#
# Knobs (environment): BENCH_SECONDS (seconds per load), PELLMOOR_BIN (measure
# this executable instead of the bench preset's), BASELINE_BIN (an executable
# to measure beside it where processors are scarce, instead of --baseline),
# BENCH_RESULTS=DIR (keep the raw results there, for report.py to fold several
# runs into one table), BENCH_KEEP=1 (keep the temp dir), BENCH_WINE=1 (also
# build the windows preset and time pellmoor.exe under Wine beside the least
# a Winsock program can do: its read of a request, bench/wine-read.py, about
# 20 minutes, and a burst of 500 clients, bench/wine-accept.py, about 15; with
# --smoke their tiny sizes, about a minute each).

set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

smoke=0
baseline_rev=
while [ $# -gt 0 ]; do
  arg=$1
  shift
  case $arg in
    --smoke) smoke=1 ;;
    --baseline)
      baseline_rev=${1:?--baseline needs a commit}
      shift
      ;;
    -h | --help)
      sed -n '2,27p' "$0"
      exit 0
      ;;
    *)
      echo "run.sh: unknown argument '$arg'" >&2
      exit 2
      ;;
  esac
done

bench=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$bench/.." && pwd)
say() { echo "bench: $*" >&2; }

if [ "$(id -u)" != 0 ]; then
  say "needs root (network namespaces, packages)"
  exit 2
fi

if [ "$smoke" = 1 ]; then
  export BENCH_SECONDS=${BENCH_SECONDS:-1}
  export BENCH_IDLE_CLIENTS=20
  export BENCH_IDLE_HOLD=2
  export BENCH_IDLE_CPU_SECONDS=1
  big_bytes=$((1024 * 1024))
  big_label="1 MiB"
else
  export BENCH_SECONDS=${BENCH_SECONDS:-8}
  export BENCH_IDLE_CLIENTS=1000
  export BENCH_IDLE_HOLD=4
  export BENCH_IDLE_CPU_SECONDS=3
  big_bytes=$((64 * 1024 * 1024))
  big_label="64 MiB"
fi
export BENCH_BIG=big.bin

# --- peers -------------------------------------------------------------------
# The packaged services of peers installed here must not hold port 80; a peer
# that was there before is left as it was.
had_nginx=$(command -v nginx || true)
had_lighttpd=$(command -v lighttpd || true)
"$root/scripts/install-deps.sh" bench >&2 || say "could not install everything the benchmark uses"
[ -n "$had_nginx" ] || service nginx stop >/dev/null 2>&1 || true
[ -n "$had_lighttpd" ] || service lighttpd stop >/dev/null 2>&1 || true
peers=()
for peer in nginx lighttpd; do
  if command -v "$peer" >/dev/null; then peers+=("$peer"); else say "$peer is not installed"; fi
done
if [ "${#peers[@]}" -lt 2 ] && [ "$smoke" = 0 ]; then
  say "nginx and lighttpd are both needed for a full run"
  exit 1
fi

# --- builds ------------------------------------------------------------------
# The bench preset: the release build, with the load generator and the
# thread-start benchmark beside it.
say "building the bench preset"
(
  cd "$root"
  cmake --preset bench >/dev/null
  cmake --build --preset bench >&2
)
pellmoor_bin=${PELLMOOR_BIN:-$root/build/bench/pellmoor}
[ -x "$pellmoor_bin" ] || {
  say "no Pellmoor executable at $pellmoor_bin"
  exit 1
}
export LOADGEN=$root/build/bench/bench/loadgen
thread_bench=$root/build/bench/bench/thread_start

# The build to compare with where processors are scarce: an executable, or a
# commit built here in a scratch work tree of its own.
baseline_bin=${BASELINE_BIN:-}
if [ -n "$baseline_rev" ]; then
  baseline_tree=$(mktemp -d /tmp/pellmoor-baseline.XXXXXX)
  say "building the baseline $baseline_rev"
  git -C "$root" worktree add -q --detach "$baseline_tree/src" "$baseline_rev" >&2
  cmake -S "$baseline_tree/src" -B "$baseline_tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$baseline_tree/build" --target pellmoor >&2
  cp "$baseline_tree/build/pellmoor" "$baseline_tree/pellmoor"
  git -C "$root" worktree remove --force "$baseline_tree/src"
  baseline_bin=$baseline_tree/pellmoor
fi

# --- files and configs ---------------------------------------------------------
work=$(mktemp -d /tmp/pellmoor-bench.XXXXXX)
cleanup() {
  if [ "${BENCH_KEEP:-0}" = 1 ]; then say "kept $work"; else rm -rf "$work"; fi
  [ -z "${baseline_tree:-}" ] || rm -rf "$baseline_tree"
}
trap cleanup EXIT
mkdir -p "$work/srv/data" "$work/nginx" "$work/results"
head -c 1024 /dev/urandom >"$work/srv/data/small.bin"
head -c $((100 * 1024)) /dev/urandom >"$work/srv/data/medium.bin"
head -c "$big_bytes" /dev/urandom >"$work/srv/data/big.bin"
cp "$pellmoor_bin" "$work/srv/pellmoor"
[ -z "$baseline_bin" ] || cp "$baseline_bin" "$work/srv/pellmoor-baseline"
# The peers' workers may run as another user: everything readable for all.
chmod -R a+rX "$work"

# Configured as one would for static files, as close to Pellmoor's work as
# they allow: no keep-alive (one request per connection), no access log,
# sendfile on. nginx runs one worker per core; lighttpd is single-process by
# design, as it is normally run.
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events {
    worker_connections 4096;
}
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 0;
    default_type application/octet-stream;
    client_body_temp_path $work/nginx/body;
    server {
        listen 127.0.0.1:80;
        root $work/srv/data;
    }
}
EOF

cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$work/srv/data"
server.bind = "127.0.0.1"
server.port = 80
server.errorlog = "$work/lighttpd.error.log"
server.network-backend = "sendfile"
server.max-keep-alive-requests = 0
server.max-fds = 16384
server.max-connections = 8192
mimetype.assign = ( "" => "application/octet-stream" )
EOF

# --- measure -------------------------------------------------------------------
# Other work on the machine skews every number; the report notes how busy it was.
results=$work/results
{
  echo "cores=$(nproc)"
  echo "kernel=$(uname -r)"
  echo "seconds=$BENCH_SECONDS"
  echo "idle_clients=$BENCH_IDLE_CLIENTS"
  echo "big_label=$big_label"
  echo "peers=${peers[*]}"
  echo "baseline=$([ -n "$baseline_bin" ] && echo 1 || echo 0)"
  echo "load_before=$(cut -d' ' -f1 /proc/loadavg)"
} >"$results/run.env"

# Every server start gets a network namespace of its own: Pellmoor's from the
# harness, which starts it there and runs measure.sh beside it; a peer's from
# unshare, measure.sh starting the peer. measure.sh is bounded on its own; the
# timeout is only a last resort.
# measure_pellmoor EXECUTABLE RESULTS [LAUNCHER]
measure_pellmoor() {
  timeout 600 /usr/bin/python3 "$root/tests/harness" serve --server "$work/srv/$1" --site "$work/srv/data" \
    --launcher "${3:-}" --console "$work/pellmoor.log" -- bash "$bench/measure.sh" pellmoor "$work" "$2"
}
say "measuring pellmoor"
measure_pellmoor pellmoor "$results/pellmoor" || say "pellmoor: measure.sh exited with $?"
for peer in "${peers[@]}"; do
  say "measuring $peer"
  timeout 600 unshare -n bash "$bench/measure.sh" "$peer" "$work" "$results/$peer" ||
    say "$peer: measure.sh exited with $?"
done

# Scarce processors: Pellmoor alone (and the baseline, when there is one),
# three loads each: on both cores, pinned to one core (the launcher) with the
# load generator on another, and in a cgroup that grants one CPU's time with
# the load outside it. Result files are BUILD.CONDITION, as report.py reads them.
scarce_conditions=("two-cores||" "one-core|taskset -c 0|BENCH_LOAD_CPUS=1" "quota||BENCH_CPU_QUOTA=1")
builds=(pellmoor)
[ -n "$baseline_bin" ] && builds+=(baseline)
for condition in "${scarce_conditions[@]}"; do
  IFS='|' read -r name launcher settings <<<"$condition"
  for build in "${builds[@]}"; do
    exe=pellmoor
    [ "$build" = baseline ] && exe=pellmoor-baseline
    say "measuring $build, $name"
    (
      export BENCH_LOADS_ONLY=1
      # shellcheck disable=SC2163 # a setting NAME=VALUE, or nothing
      [ -z "$settings" ] || export "$settings"
      measure_pellmoor "$exe" "$results/$build.$name" "$launcher"
    ) || say "$build, $name: measure.sh exited with $?"
  done
done

if [ -x "$thread_bench" ]; then
  say "measuring thread starts"
  min_time=0.5
  [ "$smoke" = 1 ] && min_time=0.02
  "$thread_bench" --benchmark_min_time="$min_time" --benchmark_format=csv >"$results/thread_start.csv" 2>/dev/null ||
    echo "thread_start=failed" >>"$results/run.env"
fi
echo "load_after=$(cut -d' ' -f1 /proc/loadavg)" >>"$results/run.env"

# --- tables and verdict --------------------------------------------------------
if [ -n "${BENCH_RESULTS:-}" ]; then
  mkdir -p "$BENCH_RESULTS"
  cp -R "$results/." "$BENCH_RESULTS/"
  say "raw results kept in $BENCH_RESULTS"
fi
echo
status=0
/usr/bin/python3 "$bench/report.py" "$results" || status=$?

# The Windows build under Wine: its own tables, after the others.
if [ "${BENCH_WINE:-0}" = 1 ]; then
  say "building the windows preset, then timing it under Wine"
  wine_status=0
  (
    cd "$root"
    scripts/install-deps.sh build windows >&2
    cmake --preset windows >/dev/null
    cmake --build --preset windows >&2
  ) || wine_status=$?
  echo
  wine_options=()
  [ "$smoke" = 1 ] && wine_options+=(--smoke)
  for script in wine-read.py wine-accept.py; do
    [ "$wine_status" != 0 ] || PYTHONPATH="$root/tests" /usr/bin/python3 "$bench/$script" "${wine_options[@]}" || wine_status=$?
    echo
  done
  [ "$wine_status" = 0 ] || { say "the timing under Wine failed ($wine_status)"; status=1; }
fi
if [ "$status" != 0 ] && [ -f "$work/pellmoor.log" ]; then
  say "last lines of Pellmoor's output:"
  tail -n 20 "$work/pellmoor.log" >&2
fi
exit "$status"
