#!/usr/bin/env bash
# Two servers behind a UDP load balancer, on loopback:
#   tools/fleet.sh [BUILD_DIR]        (default build/fleet)
# Builds the library, rudp-peer and rudp-fleet-client; starts two echoing rudp-peer
# processes (A and B) and nginx's stream proxy in front of them (its own prefix and
# configuration in a temporary directory, no system service), hashing each client by
# its address and port; then 200 clients connect through nginx, each sends messages and
# checks every echo, and holds its session (half of them busy, half idle). Checked:
# every client's session lives on one server from its first datagram to its last (its
# token is opened on exactly one server, once), both servers have clients. Then server A
# is killed: each of its clients' sessions must end (a busy one within the send
# time-out, an idle one within the liveness limit) and connect again, on B, with every
# echo intact, while B's clients keep their sessions. Prints the clients per server and
# the failover times; exits non-zero if any check fails. Needs nginx and its stream
# module (Debian: nginx, libnginx-mod-stream). Always stops what it started.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/fleet}"
# shellcheck source=tools/build-settings.sh
. "$(dirname "$0")/build-settings.sh"

clients=200
module=/usr/lib/nginx/modules/ngx_stream_module.so
command -v nginx >/dev/null || { echo "fleet: nginx is not installed" >&2; exit 2; }
[ -e "$module" ] || { echo "fleet: the nginx stream module is not installed ($module)" >&2; exit 2; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

echo "=== building in $build"
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DRUDP_BUILD_TESTS=OFF \
  -DRUDP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target rudp-peer rudp-fleet-client >/dev/null

# The servers: keep-alives every second keep the balancer's mapping and the clients'
# liveness fresh from their side. Their own liveness limit stays above the clients'
# keep-alive interval (10 s), or an idle client would be dropped.
# Sets peer_pid and peer_port.
start_peer() {
  local name="$1"
  "$build/tools/rudp-peer" --verbose --keepalive-ms 1000 --silence-ms 30000 >"$work/$name.log" 2>&1 &
  pids+=("$!")
  peer_pid=$!
  local port=""
  for _ in $(seq 100); do
    port="$(sed -n 's/^rudp-peer listening on [0-9.]*:\([0-9]*\).*/\1/p' "$work/$name.log")"
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "fleet: server $name did not start:" >&2; cat "$work/$name.log" >&2; return 1; }
  peer_port=$port
}
start_peer a
a_pid=$peer_pid
a_port=$peer_port
start_peer b
b_pid=$peer_pid
b_port=$peer_port
echo "=== servers: A on 127.0.0.1:$a_port, B on 127.0.0.1:$b_port"

# The balancer. Two workers, so the listen socket needs reuseport: the kernel then keeps
# each client on one worker, and so on one upstream socket and one server.
nginx_port=""
for _ in $(seq 20); do
  try=$((20000 + RANDOM % 30000))
  cat >"$work/nginx.conf" <<EOF
load_module $module;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log info;
events { worker_connections 4096; }
stream {
    upstream fleet {
        hash \$remote_addr\$remote_port consistent;
        server 127.0.0.1:$a_port max_fails=1 fail_timeout=60s;
        server 127.0.0.1:$b_port max_fails=1 fail_timeout=60s;
    }
    server {
        listen 127.0.0.1:$try udp reuseport;
        proxy_pass fleet;
        proxy_timeout 30s;
    }
}
EOF
  nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" -g 'daemon off;' >"$work/nginx.out" 2>&1 &
  pids+=("$!")
  nginx_pid=$!
  # Up once it has written its pid file (after binding the port); gone at once when the
  # port was taken.
  for _ in $(seq 100); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    [ -s "$work/nginx.pid" ] && break
    sleep 0.05
  done
  if kill -0 "$nginx_pid" 2>/dev/null; then nginx_port=$try; break; fi
  wait "$nginx_pid" 2>/dev/null || true
done
[ -n "$nginx_port" ] || { echo "fleet: nginx did not start:" >&2; cat "$work/nginx.out" "$work/nginx-error.log" >&2; exit 1; }
echo "=== nginx on 127.0.0.1:$nginx_port (stream, hash \$remote_addr\$remote_port consistent)"

"$build/tools/rudp-fleet-client" --clients "$clients" --messages 5 --size 3000 --token-base 1000 --deadline 90 \
  --stopped "$work/stopped" 127.0.0.1 "$nginx_port" >"$work/clients.log" 2>&1 &
client_pid=$!
pids+=("$client_pid")
for _ in $(seq 600); do
  grep -q '^ready' "$work/clients.log" && break
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.05
done
grep -q '^ready' "$work/clients.log" || { echo "fleet: the clients did not get ready:" >&2; cat "$work/clients.log" >&2; exit 1; }

# Tokens opened on each server, one per line.
opened() { sed -n 's/^session [0-9]* [^ ]*: opened, token \([0-9]*\)\(, .*\)\{0,1\}$/\1/p' "$work/$1.log" | sort -n; }
on_a=$(opened a | wc -l)
on_b=$(opened b | wc -l)
echo "=== $clients clients hold a session: $on_a on A, $on_b on B"

# A dies as a machine does: no close exchange, nothing more from it.
kill -KILL "$a_pid"
wait "$a_pid" 2>/dev/null || true
echo "$on_a" >"$work/stopped.tmp" && mv "$work/stopped.tmp" "$work/stopped"
echo "=== server A killed; waiting for its clients to connect again"
status=0
wait "$client_pid" || status=1
kill -INT "$b_pid" 2>/dev/null || true

fail() {
  echo "fleet: $*" >&2
  status=1
}
first_a=$(sed -n 's/^client [0-9]* token \([0-9]*\) .*/\1/p' "$work/clients.log" | sort -n)
[ "$(echo "$first_a" | wc -l)" -eq "$clients" ] || fail "not every client reported"
# Each first token opened exactly once, on one server: no client went to both, none
# connected twice before the stop.
dups=$( (opened a; opened b) | awk '$1 < 11000' | sort -n | uniq -d | wc -l)
[ "$dups" -eq 0 ] || fail "$dups clients opened a session more than once before the stop"
[ "$((on_a + on_b))" -eq "$clients" ] || fail "$((on_a + on_b)) sessions opened for $clients clients"
if [ "$on_a" -eq 0 ] || [ "$on_b" -eq 0 ]; then fail "one server has no clients ($on_a and $on_b): nothing to fail over"; fi
# Every session on B, before and after the stop, ended only at the end (B's clients
# kept theirs while A's clients moved), and none of its sessions saw a datagram stray.
if grep -q 'ended (\(silent\|replaced\|reset\)' "$work/b.log"; then
  fail "a session on B ended early: $(grep -m3 'ended (\(silent\|replaced\|reset\)' "$work/b.log" | tr '\n' ' ')"
fi
# Every client of A connected again, on B, and no client of B had to.
moved=$(sed -n 's/^client [0-9]* token \([0-9]*\) .*ended .*, token \([0-9]*\) ok .*/\1 \2/p' "$work/clients.log")
while read -r first again; do
  [ -z "$first" ] && continue
  opened a | grep -qx "$first" || fail "client with token $first ended, but it was on B"
  opened b | grep -qx "$again" || fail "client with token $first connected again, but not to B (token $again)"
done <<<"$moved"
[ "$(echo "$moved" | sed '/^$/d' | wc -l)" -eq "$on_a" ] || fail "$(echo "$moved" | sed '/^$/d' | wc -l) of A's $on_a clients connected again"
grep -q 'NOT intact\|FAILED' "$work/clients.log" && fail "$(grep -m5 'NOT intact\|FAILED' "$work/clients.log")"

tail -1 "$work/clients.log"
busy=$(sed -n 's/^client [0-9]* token [0-9]* busy: .* \([0-9]*\) ms after the stop$/\1/p' "$work/clients.log" | sort -n)
idle=$(sed -n 's/^client [0-9]* token [0-9]* idle: .* \([0-9]*\) ms after the stop$/\1/p' "$work/clients.log" | sort -n)
pick() { sed -n "$1p" <<<"$2"; }
echo "=== clients per server: A $on_a, B $on_b"
if [ -n "$busy" ]; then
  echo "=== failover of A's busy clients: $(wc -l <<<"$busy"), back on B within $(pick 1 "$busy")..$(pick '$' "$busy") ms"
fi
if [ -n "$idle" ]; then
  echo "=== failover of A's idle clients: $(wc -l <<<"$idle"), back on B within $(pick 1 "$idle")..$(pick '$' "$idle") ms"
fi
if [ "$status" -ne 0 ]; then
  echo "=== fleet FAILED (logs follow)" >&2
  tail -20 "$work/clients.log" >&2
  tail -20 "$work/nginx-error.log" >&2
else
  echo "=== fleet passed"
fi
exit "$status"
