#!/usr/bin/env bash
# Measures one server from inside a network namespace of its own.
#
# bench/run.sh runs this once per server start, so that the server's port 80
# and all the load stay inside that namespace:
#   python3 tests/harness serve --server EXE ... -- bash bench/measure.sh pellmoor WORKDIR RESULTS
#   unshare -n bash bench/measure.sh nginx|lighttpd WORKDIR RESULTS
# Pellmoor is started by the harness (it sets no address reuse on its
# listening socket, so every start needs a namespace that has never had port
# 80 bound), which hands its process id over in PELLMOOR_PID; the peers are
# started here.
#
# WORKDIR is what run.sh prepared (srv/data/*, nginx/, lighttpd.conf). RESULTS
# gets key=value lines. Settings come from run.sh in the environment: LOADGEN,
# BENCH_SECONDS, BENCH_IDLE_CLIENTS, BENCH_IDLE_HOLD, BENCH_IDLE_CPU_SECONDS,
# BENCH_BIG.
#
# Scarce processors (optional, also from run.sh, which pins the server itself
# through the harness's launcher): BENCH_LOAD_CPUS pins the load generator (a
# taskset list); BENCH_CPU_QUOTA=1 puts the server in a cgroup limited to one
# CPU (v2 cpu.max or v1 cpu.cfs_quota_us); BENCH_LOADS_ONLY=1 skips the idle
# and memory part and the 2-client big-file load.

set -u
server=$1
work=$2
results=$3
lg=$LOADGEN
secs=$BENCH_SECONDS
idle_n=$BENCH_IDLE_CLIENTS
idle_hold=$BENCH_IDLE_HOLD
cpu_secs=$BENCH_IDLE_CPU_SECONDS
big=$BENCH_BIG
data=$work/srv/data
log=$work/$server.log

: >"$results"
put() { echo "$1=$2" >>"$results"; }
say() { echo "  [$server] $*" >&2; }

ip link set lo up || { say "cannot bring up loopback"; put start failed; exit 1; }
# The client side opens one connection per request; a wide port range keeps
# it from running short of local ports at high request rates.
sysctl -qw net.ipv4.ip_local_port_range="10000 65000" 2>/dev/null || true
ulimit -n 65536 2>/dev/null || true

load_on=()
[ -n "${BENCH_LOAD_CPUS:-}" ] && load_on=(taskset -c "$BENCH_LOAD_CPUS")

# A cgroup of its own that lets the server use one CPU's worth of time per
# period, however many cores it runs on: what a container limited to one CPU
# gets. Echoes the folder, or nothing when the machine offers no CPU controller.
cgroup=
make_cpu_cgroup() {
  local dir
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control ||
      echo +cpu >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || return 1
    dir=/sys/fs/cgroup/pellmoor-bench.$$
    mkdir "$dir" && echo "100000 100000" >"$dir/cpu.max" || return 1
  elif [ -d /sys/fs/cgroup/cpu ]; then
    dir=/sys/fs/cgroup/cpu/pellmoor-bench.$$
    mkdir "$dir" && echo 100000 >"$dir/cpu.cfs_period_us" &&
      echo 100000 >"$dir/cpu.cfs_quota_us" || return 1
  else
    return 1
  fi
  echo "$dir"
}

pid=
# Running and not yet a zombie: the harness, not this script, reaps Pellmoor.
alive() {
  local state
  state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}

# The server's processes: the one we started and its children (nginx workers).
server_pids() {
  [ -n "$pid" ] || return 0
  echo "$pid"
  ps -o pid= --ppid "$pid" 2>/dev/null | tr -d ' '
}

# Sum of one /proc/PID/status field (VmRSS in KiB, Threads) over the server.
status_sum() {
  local field=$1 total=0 p v
  for p in $(server_pids); do
    v=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$p/status" 2>/dev/null)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# utime + stime of the server in clock ticks (all threads of each process).
cpu_ticks() {
  local total=0 p v
  for p in $(server_pids); do
    # Fields after "pid (comm) ": the 12th and 13th are utime and stime.
    v=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 }')
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

stop_server() {
  [ -n "$pid" ] || return 0
  local all p
  all=$(server_pids)
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 50); do
    alive "$pid" || break
    sleep 0.1
  done
  for p in $all; do kill -KILL "$p" 2>/dev/null; done
  wait "$pid" 2>/dev/null
  pid=
  if [ -n "$cgroup" ]; then
    for _ in $(seq 50); do rmdir "$cgroup" 2>/dev/null && break; sleep 0.1; done
    cgroup=
  fi
}
trap stop_server EXIT

http=
case $server in
  pellmoor)
    pid=${PELLMOOR_PID:?run this through the harness, which starts Pellmoor}
    if [ "${BENCH_CPU_QUOTA:-0}" = 1 ]; then
      # Moved before it has a connection thread; those it starts stay inside.
      if cgroup=$(make_cpu_cgroup) && echo "$pid" >"$cgroup/cgroup.procs"; then
        put cpu_quota "$cgroup"
      else
        say "cannot limit the server to one CPU (no CPU cgroup controller)"
        put start failed
        exit 1
      fi
    fi
    ;;
  nginx)
    http=--http
    nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" >"$log" 2>&1 &
    pid=$!
    ;;
  lighttpd)
    http=--http
    lighttpd -D -f "$work/lighttpd.conf" >"$log" 2>&1 &
    pid=$!
    ;;
  *)
    say "unknown server"
    exit 2
    ;;
esac

# Ready when a first request is answered right (bounded: 40 tries, ~10 s).
ready=0
for _ in $(seq 40); do
  alive "$pid" || break
  if timeout 15 "${load_on[@]}" "$lg" load $http --path /small.bin --expect "$data/small.bin" --clients 1 \
    --requests 1 --seconds 5 --timeout-ms 2000 >/dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.25
done
if [ "$ready" != 1 ]; then
  say "did not come up; its output:"
  tail -n 20 "$log" >&2
  put start failed
  exit 1
fi
put start ok

total_errors=0
total_retries=0

# Idle and memory: CPU with no clients, then memory per idle client.
measure_idle() {
  # Idle: no clients at all for a few seconds.
  sleep 1
  put rss_start_kib "$(status_sum VmRSS)"
  put threads_start "$(status_sum Threads)"
  t0=$(cpu_ticks)
  sleep "$cpu_secs"
  t1=$(cpu_ticks)
  put idle_cpu_pct "$(awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v s="$cpu_secs" \
    'BEGIN { printf "%.1f", d / hz / s * 100 }')"

  # Memory per idle client: the server's size just before and while idle_n
  # clients hold half a request line each. Measured before any load, so that
  # memory the load leaves behind (freed thread stacks that glibc keeps for
  # reuse, allocator caches) neither hides nor inflates the per-client cost.
  rss_base=$(status_sum VmRSS)
  threads_base=$(status_sum Threads)
  put rss_base_kib "$rss_base"
  put threads_base "$threads_base"
  idle_out=$work/$server.idle.out
  : >"$idle_out"
  timeout $((idle_hold + 120)) "$lg" idle --count "$idle_n" --hold "$idle_hold" >"$idle_out" 2>&1 &
  idle_pid=$!
  for _ in $(seq 1000); do  # up to ~100 s for all of them to connect
    grep -q '^IDLE_READY' "$idle_out" && break
    kill -0 "$idle_pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep 1  # let the server take in the last few connections
  rss_idle=$(status_sum VmRSS)
  threads_idle=$(status_sum Threads)
  wait "$idle_pid"
  ready_line=$(grep '^IDLE_READY' "$idle_out")
  done_line=$(grep '^IDLE_DONE' "$idle_out")
  say "idle: $ready_line / $done_line"
  field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
  connected=$(field "$ready_line" connected)
  failed=$(field "$ready_line" failed)
  put idle_connected "${connected:-0}"
  put idle_failed "${failed:-$idle_n}"
  put idle_closed_early "$(field "$done_line" closed_early)"
  put idle_answered "$(field "$done_line" answered)"
  put rss_idle_kib "$rss_idle"
  put threads_idle "$threads_idle"
  put per_idle_client_kib "$(awk -v a="$rss_idle" -v b="$rss_base" -v n="$idle_n" \
    'BEGIN { printf "%.1f", (a - b) / n }')"
  idle_retries=$(field "$ready_line" retries)
  total_errors=$((total_errors + ${failed:-$idle_n}))
  total_retries=$((total_retries + ${idle_retries:-0}))
  sleep 1  # the closed idle connections wind down before the load starts
}
[ "${BENCH_LOADS_ONLY:-0}" = 1 ] || measure_idle

# Load: NAME FILE CLIENTS [extra loadgen options]
run_load() {
  local name=$1 file=$2 clients=$3
  shift 3
  local line
  line=$(timeout $((secs + 90)) "${load_on[@]}" "$lg" load $http --path "/$file" --expect "$data/$file" \
    --clients "$clients" --seconds "$secs" "$@" 2>>"$work/$server.loadgen.err" | grep '^RESULT ')
  if [ -z "$line" ]; then
    say "$name: the load generator printed no result"
    put "${name}_errors" 1
    total_errors=$((total_errors + 1))
    return
  fi
  say "$name: ${line#RESULT }"
  local kv
  for kv in ${line#RESULT }; do
    case ${kv%%=*} in
      rps | mibps | p50_ms | p99_ms | max_ms | ok | errors | retries | err_*) put "${name}_${kv%%=*}" "${kv#*=}" ;;
    esac
  done
  local e r
  e=$(echo "$line" | sed -n 's/.* errors=\([0-9]*\).*/\1/p')
  r=$(echo "$line" | sed -n 's/.* retries=\([0-9]*\).*/\1/p')
  total_errors=$((total_errors + ${e:-1}))
  total_retries=$((total_retries + ${r:-0}))
}
run_load small1 small.bin 1
run_load small16 small.bin 16
run_load medium16 medium.bin 16
[ "${BENCH_LOADS_ONLY:-0}" = 1 ] || run_load big2 "$big" 2 --timeout-ms 60000

if alive "$pid"; then put alive_at_end 1; else put alive_at_end 0; say "the server was gone at the end"; fi
put idle_retries "${idle_retries:-0}"
put total_errors "$total_errors"
put total_retries "$total_retries"
stop_server
exit 0
