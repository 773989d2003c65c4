#!/usr/bin/env bash
# Runs the guide's example programs against reference peers on 127.0.0.1, as the guide
# tells a reader to: run.sh RUDP_PEER DIR_OF_THE_EXAMPLES. Exits non-zero if any fails.
set -euo pipefail
peer_bin="$1"
bin="$2"
logs="$(mktemp -d)"
pids=()
stop_peers() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$logs"
}
trap stop_peers EXIT

# Starts a peer with the given options and sets $port to the port it listens on.
start_peer() {
  local name="$1"
  shift
  # The background job opens its output only when it starts: the file is there before
  # the first look at it.
  : >"$logs/$name.out"
  "$peer_bin" --quiet "$@" >"$logs/$name.out" 2>&1 &
  pids+=("$!")
  port=""
  for _ in $(seq 200); do
    port="$(sed -n 's/^rudp-peer listening on [0-9.]*:\([0-9]*\).*/\1/p' "$logs/$name.out")"
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "peer $name did not start:" >&2
  cat "$logs/$name.out" >&2
  return 1
}

start_peer echo --echo
echo_port="$port"
start_peer closing --echo --close-after 1
closing_port="$port"
start_peer lossy --echo --loss-in 0.1 --loss-out 0.1 --seed 3 --resend-ms 10 --ack-pace-ms 2
lossy_port="$port"
start_peer legacy --echo --extensions none
legacy_port="$port"

status=0
run() {
  echo "=== $*"
  "$bin/$@" || { echo "=== FAILED: $*" >&2; status=1; }
}
run guide_first_program "$echo_port"
run guide_threads "$echo_port"
run guide_messages "$echo_port"
run guide_queues "$echo_port"
run guide_closing "$echo_port" "$closing_port"
run guide_lossy_link "$lossy_port"
run guide_echo_server
run guide_extended "$legacy_port"
exit "$status"
