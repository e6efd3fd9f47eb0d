#!/usr/bin/env bash
# Scale-out: three instances of the server executable $1, each in a network
# namespace of its own joined to ours by a veth pair, behind HAProxy with the
# shipped configuration. Answers must be byte-exact, come from every instance
# in turn, and no request may be lost after one instance stops.
source "$(dirname "$0")/lib.sh"
server="$1"
need_root
need_tools haproxy unshare nsenter ip ss python3
enter_own_network "$@"   # the balancer's namespace

config="$DEPLOY_DIR/haproxy/pellmoor.cfg"
haproxy -c -q -f "$config" || fail "haproxy -c rejects $config"
new_scratch_dir
work="$SCRATCH"
expected="$SOURCE_DIR/default-site/index.html"
instances=(web1 web2 web3)

# Instance N: its namespace is held by a sleeping process, so that stopping the
# server leaves the network up and the balancer meets refused connections, as
# it does when a service stops on a machine that stays up.
declare -A SERVER_OF
start_instance() {
  local number="$1" name="web$1" folder="$work/web$1" holder
  mkdir -p "$folder/data"
  cp "$server" "$folder/pellmoor"
  cp "$expected" "$folder/data/index.html"
  printf '%s' "$name" >"$folder/data/whoami.txt"
  unshare -n sleep 600 &
  holder=$!
  STARTED_PIDS+=("$holder")
  wait_network_split "$holder"
  ip link add "lb$number" type veth peer name eth0 netns "$holder"
  ip addr add "10.200.$number.1/24" dev "lb$number"
  ip link set "lb$number" up
  nsenter -t "$holder" -n sh -c "ip link set lo up && ip addr add 10.200.$number.2/24 dev eth0 && ip link set eth0 up"
  nsenter -t "$holder" -n "$folder/pellmoor" >"$folder/console.log" 2>&1 &
  SERVER_OF[$name]=$!
  STARTED_PIDS+=("$!")
  wait_listening 30 "$holder"
}
for number in 1 2 3; do start_instance "$number"; done
note "three instances listen on 10.200.{1,2,3}.2:80"

haproxy -db -f "$config" >"$work/haproxy.log" 2>&1 &
STARTED_PIDS+=("$!")
wait_listening 30
note "HAProxy listens on port 80"

# Returns the instance names that answer $1 requests for whoami.txt in a row.
whoami_sequence() {
  local count
  for ((count = 0; count < $1; count++)); do client get 127.0.0.1 /whoami.txt; echo; done
}

for ((round = 0; round < 6; round++)); do
  client get 127.0.0.1 / >"$work/answer"
  same_bytes "$work/answer" "$expected" "GET / through HAProxy"
  client post 127.0.0.1 "Round$round" >"$work/answer"
  same_bytes "$work/answer" <(greeting "Round$round") "POST through HAProxy"
done
note "pages and greetings through HAProxy are byte-exact"

mapfile -t seen < <(whoami_sequence 9)
for ((index = 3; index < 9; index++)); do
  [ "${seen[index]}" = "${seen[index - 3]}" ] || fail "not in turn: ${seen[*]}"
done
[ "$(printf '%s\n' "${seen[@]:0:3}" | sort | tr '\n' ' ')" = "web1 web2 web3 " ] \
  || fail "not every instance answered: ${seen[*]}"
note "round robin: ${seen[*]}"

# Stop web2 and ask at once, before any check has noticed: nothing is lost.
kill -9 "${SERVER_OF[web2]}"
wait "${SERVER_OF[web2]}" 2>/dev/null || true
for ((count = 0; count < 30; count++)); do
  client get 127.0.0.1 / >"$work/answer" || fail "request $count after stopping web2 was lost"
  same_bytes "$work/answer" "$expected" "GET / after stopping web2"
done
mapfile -t seen < <(whoami_sequence 6)
[ "$(printf '%s\n' "${seen[@]}" | sort -u | tr '\n' ' ')" = "web1 web3 " ] \
  || fail "after stopping web2, answers came from: ${seen[*]}"
grep -q "web2 is DOWN" "$work/haproxy.log" || fail "HAProxy's checks did not mark web2 down: $(cat "$work/haproxy.log")"
note "web2 stopped: 30 requests answered byte-exact, then only web1 and web3 (${seen[*]})"
echo "scale-out test passed"
