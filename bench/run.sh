#!/usr/bin/env bash
# Pellmoor against nginx and lighttpd, all measured in one run.
#
#   bench/run.sh                 full run (a few minutes)
#   bench/run.sh --smoke         tiny counts, for CI: proves the tooling still works
#   bench/run.sh --baseline REV  also builds commit REV and measures it beside
#                                this build where processors are scarce
#
# Installs the peers from Debian's packages when missing, builds Pellmoor's
# release preset and the load generator, serves the same files from all three
# servers (each in a network namespace of its own, see measure.sh) and prints
# one markdown table, then Pellmoor alone where processors are scarce (two
# cores, one core, a one-CPU quota). Exits non-zero when the load generator
# counted any error against Pellmoor.
#
# Knobs (environment): BENCH_SECONDS (seconds per load), PELLMOOR_BIN (use
# this executable instead of building), BASELINE_BIN (an executable to measure
# beside it where processors are scarce, instead of --baseline), BENCH_KEEP=1
# (keep the temp dir).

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
      sed -n '2,21p' "$0"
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
apt_updated=0
apt_install() {  # PACKAGE...: the first one that installs wins
  local pkg
  if [ "$apt_updated" = 0 ]; then
    timeout 300 apt-get update -qq >&2 || return 1
    apt_updated=1
  fi
  for pkg in "$@"; do
    if DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y -qq --no-install-recommends \
      "$pkg" >&2; then
      return 0
    fi
  done
  return 1
}

peers=()
if ! command -v nginx >/dev/null; then
  say "installing nginx"
  apt_install nginx-light nginx || say "could not install nginx"
  # We run our own instances; the packaged service must not hold port 80.
  service nginx stop >/dev/null 2>&1 || true
fi
command -v nginx >/dev/null && peers+=(nginx)
if ! command -v lighttpd >/dev/null; then
  say "installing lighttpd"
  apt_install lighttpd || say "could not install lighttpd"
  service lighttpd stop >/dev/null 2>&1 || true
fi
command -v lighttpd >/dev/null && peers+=(lighttpd)
if [ "${#peers[@]}" -lt 2 ] && [ "$smoke" = 0 ]; then
  say "nginx and lighttpd are both needed for a full run"
  exit 1
fi

# --- builds ------------------------------------------------------------------
if [ -n "${PELLMOOR_BIN:-}" ]; then
  pellmoor_bin=$PELLMOOR_BIN
else
  say "building Pellmoor (release preset)"
  (
    cd "$root"
    [ -f build/release/CMakeCache.txt ] || cmake --preset release >&2
    cmake --build --preset release --target pellmoor pellmoor_server >&2
  )
  pellmoor_bin=$root/build/release/pellmoor
fi
[ -x "$pellmoor_bin" ] || {
  say "no Pellmoor executable at $pellmoor_bin"
  exit 1
}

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

export LOADGEN=$root/build/bench/loadgen
if [ ! -x "$LOADGEN" ] || [ "$bench/loadgen.cpp" -nt "$LOADGEN" ]; then
  say "building the load generator"
  mkdir -p "$(dirname "$LOADGEN")"
  "${CXX:-g++}" -std=c++20 -O2 -Wall -Wextra -Werror -pthread "$bench/loadgen.cpp" -o "$LOADGEN"
fi

# Thread start apart from the network; needs the libraries of a release build,
# so it is left out when PELLMOOR_BIN names an executable built elsewhere.
thread_bench=$root/build/bench/thread_start
server_libs=("$root/build/release/libpellmoor_server.a" "$root/build/release/libpellmoor_app.a")
if [ ! -f /usr/include/benchmark/benchmark.h ]; then
  say "installing Google Benchmark"
  apt_install libbenchmark-dev || say "could not install Google Benchmark"
fi
if [ -z "${PELLMOOR_BIN:-}" ] && [ -f "${server_libs[0]}" ] && [ -f /usr/include/benchmark/benchmark.h ]; then
  say "building the thread-start benchmark"
  "${CXX:-g++}" -std=c++20 -O2 -Wall -Wextra -Werror -pthread -I"$root" "$bench/thread_start.cpp" \
    "${server_libs[@]}" -lbenchmark -o "$thread_bench"
else
  thread_bench=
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
# Other work on the machine skews every number; the table notes how busy it was.
load_before=$(cut -d' ' -f1 /proc/loadavg)
servers=(pellmoor "${peers[@]}")
for s in "${servers[@]}"; do
  say "measuring $s"
  # A fresh network namespace for every server start; measure.sh is bounded
  # on its own, the timeout is only a last resort.
  timeout 600 unshare -n bash "$bench/measure.sh" "$s" "$work" "$work/results/$s" ||
    say "$s: measure.sh exited with $?"
done

# --- table ---------------------------------------------------------------------
val() { # SERVER KEY
  local f=$work/results/$1
  [ -f "$f" ] || return 0
  awk -F= -v k="$2" '$1 == k { v = $2 } END { if (v != "") print v }' "$f"
}

n=$BENCH_IDLE_CLIENTS
rows=(
  "1 KiB, 1 client: requests/s|small1_rps"
  "1 KiB, 1 client: p50 latency ms|small1_p50_ms"
  "1 KiB, 1 client: p99 latency ms|small1_p99_ms"
  "1 KiB, 16 clients: requests/s|small16_rps"
  "1 KiB, 16 clients: p50 latency ms|small16_p50_ms"
  "1 KiB, 16 clients: p99 latency ms|small16_p99_ms"
  "100 KiB, 16 clients: requests/s|medium16_rps"
  "100 KiB, 16 clients: MiB/s|medium16_mibps"
  "100 KiB, 16 clients: p99 latency ms|medium16_p99_ms"
  "$big_label, 2 clients: MiB/s|big2_mibps"
  "$big_label, 2 clients: p99 latency ms|big2_p99_ms"
  "RSS, no clients, KiB|rss_base_kib"
  "RSS, $n idle clients, KiB|rss_idle_kib"
  "RSS per idle client, KiB|per_idle_client_kib"
  "threads, no clients|threads_base"
  "threads, $n idle clients|threads_idle"
  "CPU with no clients, % of one core|idle_cpu_pct"
  "load generator errors (all runs)|total_errors"
  "connect retries (all runs)|total_retries"
)
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a == "" || b == "" || b + 0 == 0) print "—"; else printf "%.2f", a / b }'
}
header="| measurement | Pellmoor |"
rule="|---|---:|"
for p in "${peers[@]}"; do header+=" $p |"; rule+="---:|"; done
for p in "${peers[@]}"; do header+=" Pellmoor/$p |"; rule+="---:|"; done
echo
echo "$header"
echo "$rule"
for row in "${rows[@]}"; do
  label=${row%%|*}
  key=${row#*|}
  line="| $label | $(val pellmoor "$key") |"
  for p in "${peers[@]}"; do line+=" $(val "$p" "$key") |"; done
  for p in "${peers[@]}"; do line+=" $(ratio "$(val pellmoor "$key")" "$(val "$p" "$key")") |"; done
  echo "$line"
done
echo
echo "$(nproc) cores, kernel $(uname -r); ${BENCH_SECONDS} s per load; load average before/after:" \
  "$load_before/$(cut -d' ' -f1 /proc/loadavg). Pellmoor's main thread busy-polls one core by design."

# --- scarce processors -----------------------------------------------------------
# Pellmoor alone (and the baseline, when there is one), three loads each: on
# both cores, pinned to one core with the load generator on another, and in a
# cgroup that grants one CPU's time with the load outside it. Every start in a
# namespace of its own.
scarce_conditions=("2 cores|" "1 core|BENCH_SERVER_CPUS=0 BENCH_LOAD_CPUS=1" "1-CPU quota|BENCH_CPU_QUOTA=1")
builds=(pellmoor)
[ -n "$baseline_bin" ] && builds+=(baseline)
for condition in "${scarce_conditions[@]}"; do
  name=${condition%%|*}
  for build in "${builds[@]}"; do
    exe=pellmoor
    [ "$build" = baseline ] && exe=pellmoor-baseline
    say "measuring $build, $name"
    # shellcheck disable=SC2086 # the condition is a list of assignments
    env BENCH_LOADS_ONLY=1 BENCH_EXE="$exe" ${condition#*|} \
      timeout 600 unshare -n bash "$bench/measure.sh" pellmoor "$work" "$work/results/$build.$name" ||
      say "$build, $name: measure.sh exited with $?"
  done
done
scarce_rows=(
  "1 KiB, 1 client: requests/s|small1_rps"
  "1 KiB, 1 client: p99 latency ms|small1_p99_ms"
  "1 KiB, 16 clients: requests/s|small16_rps"
  "1 KiB, 16 clients: p99 latency ms|small16_p99_ms"
  "100 KiB, 16 clients: requests/s|medium16_rps"
  "100 KiB, 16 clients: p99 latency ms|medium16_p99_ms"
)
echo
if [ -n "$baseline_bin" ]; then
  echo "| where processors are scarce | Pellmoor | baseline | Pellmoor/baseline |"
  echo "|---|---:|---:|---:|"
else
  echo "| where processors are scarce | Pellmoor |"
  echo "|---|---:|"
fi
for condition in "${scarce_conditions[@]}"; do
  name=${condition%%|*}
  for row in "${scarce_rows[@]}"; do
    key=${row#*|}
    line="| $name, ${row%%|*} | $(val "pellmoor.$name" "$key") |"
    if [ -n "$baseline_bin" ]; then
      line+=" $(val "baseline.$name" "$key") | $(ratio "$(val "pellmoor.$name" "$key")" "$(val "baseline.$name" "$key")") |"
    fi
    echo "$line"
  done
done

status=0
if [ -n "$thread_bench" ]; then
  min_time=0.5
  [ "$smoke" = 1 ] && min_time=0.02
  if csv=$("$thread_bench" --benchmark_min_time="$min_time" --benchmark_format=csv 2>/dev/null); then
    echo
    echo "| thread start to end, 16 alive at once | µs per thread |"
    echo "|---|---:|"
    # real_time is in ns; names look like "BM_PlainThread/stack_KiB:256/real_time".
    echo "$csv" | awk -F, '$1 ~ /^"BM_/ { gsub(/"/, "", $1); sub(/\/real_time$/, "", $1); printf "| %s | %.1f |\n", $1, $3 / 1000 }'
  else
    say "the thread-start benchmark failed"
    status=1
  fi
fi

# --- verdict -------------------------------------------------------------------
if [ "$(val pellmoor start)" != ok ]; then
  say "Pellmoor did not start"
  status=1
elif [ "$(val pellmoor total_errors)" != 0 ]; then
  say "the load generator counted $(val pellmoor total_errors) error(s) against Pellmoor"
  status=1
fi
for condition in "${scarce_conditions[@]}"; do
  name=${condition%%|*}
  if [ "$(val "pellmoor.$name" start)" != ok ] || [ "$(val "pellmoor.$name" total_errors)" != 0 ]; then
    say "Pellmoor did not start or counted errors on $name"
    status=1
  fi
done
for s in "${servers[@]}"; do
  if [ "$(val "$s" alive_at_end)" = 0 ]; then
    say "$s was no longer running at the end"
    [ "$s" = pellmoor ] && status=1
  fi
done
if [ "$status" != 0 ] && [ -f "$work/pellmoor.log" ]; then
  say "last lines of Pellmoor's output:"
  tail -n 20 "$work/pellmoor.log" >&2
fi
exit "$status"
