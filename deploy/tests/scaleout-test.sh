#!/usr/bin/env bash
# Scale-out: three instances of the server executable $1, each in a network
# namespace of its own joined to ours by a veth pair, behind HAProxy with the
# shipped configuration, on port 80 and with TLS on 443. Answers must be
# byte-exact and come from every instance in turn; a reconnect flood from one
# address is shed at HAProxy while another address is served; no request may
# be lost after one instance stops, nor while it is restarted as the unit
# restarts it (with the pre-start wait $2) and waits out its TIME_WAIT.
source "$(dirname "$0")/lib.sh"
server="$1"
wait_port="$2"
need_root
need_tools haproxy openssl unshare nsenter ip ss python3
enter_own_network "$@"   # the balancer's namespace

new_scratch_dir
work="$SCRATCH"
# A throw-away certificate and key in one file, as HAProxy takes them. The one
# change to the shipped configuration is the path of that file.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=pellmoor-test \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null || fail "openssl could not make a certificate"
cat "$work/cert.pem" "$work/key.pem" >"$work/pellmoor.pem"
config="$work/haproxy.cfg"
sed "s|/etc/ssl/private/pellmoor.pem|$work/pellmoor.pem|" "$DEPLOY_DIR/haproxy/pellmoor.cfg" >"$config"
haproxy -c -q -f "$config" || fail "haproxy -c rejects the configuration"
expected="$SOURCE_DIR/default-site/index.html"

for number in 1 2 3; do serve_instance "$number" "$server" "$work"; done
note "three instances listen on 10.200.{1,2,3}.2:80"

haproxy -db -f "$config" >"$work/haproxy.log" 2>&1 &
STARTED_PIDS+=("$!")
wait_listening 30
note "HAProxy listens on port 80 and 443"

# The flood and the crowd of held connections, on the harness's connections.
balancer_client() { "$PYTHON" "$TESTS_DIR/flood.py" "$@"; }

# Returns the instance names that answer $1 requests for whoami.txt in a row.
whoami_sequence() {
  local count
  for ((count = 0; count < $1; count++)); do client get /whoami.txt; echo; done
}

for ((round = 0; round < 6; round++)); do
  client get / >"$work/answer"
  same_bytes "$work/answer" "$expected" "GET / through HAProxy"
  client post "Round$round" >"$work/answer"
  same_bytes "$work/answer" <(greeting "Round$round") "POST through HAProxy"
done
client get --port 443 --tls "$work/cert.pem" / >"$work/answer"
same_bytes "$work/answer" "$expected" "GET / over TLS on port 443"
client post --port 443 --tls "$work/cert.pem" Secure >"$work/answer"
same_bytes "$work/answer" <(greeting Secure) "POST over TLS on port 443"
note "pages and greetings through HAProxy are byte-exact, on port 80 and over TLS on 443"

mapfile -t seen < <(whoami_sequence 9)
for ((index = 3; index < 9; index++)); do
  [ "${seen[index]}" = "${seen[index - 3]}" ] || fail "not in turn: ${seen[*]}"
done
[ "$(printf '%s\n' "${seen[@]:0:3}" | sort | tr '\n' ' ')" = "web1 web2 web3 " ] \
  || fail "not every instance answered: ${seen[*]}"
note "round robin: ${seen[*]}"

# A reconnect flood from 127.0.0.2 while 127.0.0.1 asks now and then: the
# flood gets exactly its first 200 connections answered (HAProxy counts the
# rate from the flood's first connect, and the flood outruns 200 in 10 s),
# then every further one is refused with a reset, and the other address is
# answered all along. An empty answer is a fault, not a refusal (flood.py).
balancer_client --source 127.0.0.2 flood 600 >"$work/flood" &
flooder=$!
STARTED_PIDS+=("$flooder")
for ((count = 0; count < 10; count++)); do
  client get / >"$work/answer" || fail "request $count from 127.0.0.1 during the flood was lost"
  same_bytes "$work/answer" "$expected" "GET / from 127.0.0.1 during the flood"
done
wait "$flooder" || fail "the flooding client failed"
read -r _ answered _ refused _ first_refused <"$work/flood"
[ "$answered" -eq 200 ] && [ "$refused" -eq 400 ] \
  || fail "a flood of 600 connections from one address: answered $answered, refused $refused, not 200 and 400" \
    "(its first refused connect began ${first_refused} s after its first)"
[ "$(balancer_client --source 127.0.0.2 flood 1)" = "answered 0 refused 1 first-refused-after 0.0" ] \
  || fail "127.0.0.2 was not refused right after its flood"
client get / >"$work/answer"
same_bytes "$work/answer" "$expected" "GET / from 127.0.0.1 after the flood"
# At most 50 held at once, each address on its own count: holding 49, the
# 50th is answered; holding 50, the 51st is refused. Over TLS: a connection
# whose handshake is done has been taken and counted by HAProxy, so the last
# one is tried only once all held ones are.
crowd="$(balancer_client --source 127.0.0.3 --port 443 --tls "$work/cert.pem" crowd 49)" || fail "the crowd of 49 failed"
[ "$crowd" = answered ] || fail "an address holding 49 connections was $crowd on a 50th"
crowd="$(balancer_client --source 127.0.0.4 --port 443 --tls "$work/cert.pem" crowd 50)" || fail "the crowd of 50 failed"
[ "$crowd" = refused ] || fail "an address holding 50 connections was $crowd on a 51st"
note "flood of 600 from one address: $answered answered, $refused refused by HAProxy (the first after ${first_refused} s), the other address answered; 50th held connection answered, 51st refused"

# Stop web2 and ask at once, before any check has noticed: nothing is lost.
kill -9 "${SERVER_OF[web2]}"
deadline=$((SECONDS + 30))
while [ -d "/proc/${SERVER_OF[web2]}" ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "web2 (process ${SERVER_OF[web2]}) was still there 30 s after kill -9"
  sleep 0.1
done
for ((count = 0; count < 30; count++)); do
  client get / >"$work/answer" || fail "request $count after stopping web2 was lost"
  same_bytes "$work/answer" "$expected" "GET / after stopping web2"
done
mapfile -t seen < <(whoami_sequence 6)
[ "$(printf '%s\n' "${seen[@]}" | sort -u | tr '\n' ' ')" = "web1 web3 " ] \
  || fail "after stopping web2, answers came from: ${seen[*]}"
# HAProxy's checks, a second apart and two failures needed, may be behind
# the burst above on a loaded machine: wait for their verdict (bounded).
deadline=$((SECONDS + 30))
until grep -q "web2 is DOWN" "$work/haproxy.log"; do
  [ "$SECONDS" -lt "$deadline" ] || fail "HAProxy's checks did not mark web2 down within 30 s: $(cat "$work/haproxy.log")"
  sleep 0.1
done
note "web2 stopped: 30 requests answered byte-exact, then only web1 and web3 (${seen[*]})"

# The rolling restart: web2 starts again as the unit starts it, in its own
# namespace, where the connections it served wait in TIME_WAIT on port 80, so
# the pre-start wait holds it back for up to a minute. Clients ask at a steady
# pace all the while (well below the per-address limit): every request is
# answered by web1 or web3 until web2 is back in the rotation.
[ -n "$(nsenter -t "${HOLDER_OF[web2]}" -n ss -Htan state time-wait 'sport = :80')" ] \
  || fail "web2's port 80 is not in TIME_WAIT; the restart would not be tested"
# The one start of the program in a namespace that is not fresh, on purpose,
# so it stays here rather than in the harness: the pre-start wait, then the
# server, as the unit runs them, in web2's namespace.
nsenter -t "${HOLDER_OF[web2]}" -n sh -c 'cd / && "$0" 80 120 && exec "$1"' "$wait_port" "${FOLDER_OF[web2]}/pellmoor" \
  >>"$work/web2.console" 2>&1 &
STARTED_PIDS+=("$!")
restarted=$SECONDS
requests=0
answer=""
while [ "$answer" != web2 ]; do
  [ $((SECONDS - restarted)) -lt 150 ] || fail "web2 was not back in the rotation 150 s after its restart"
  answer="$(client get /whoami.txt)" || fail "request $requests during the restart was lost"
  case "$answer" in web1|web2|web3) ;; *) fail "request $requests during the restart got '$answer'" ;; esac
  requests=$((requests + 1))
  sleep 0.1
done
note "web2 restarted: back after $((SECONDS - restarted)) s; all $requests requests meanwhile answered"
echo "scale-out test passed"
