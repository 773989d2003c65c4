#!/usr/bin/env bash
# The loopback demo, from source to table in one command:
#   tools/demo.sh [BUILD_DIR]        (default build/demo)
# Builds the library, the reference peer and the examples, starts two echoing peers on
# ephemeral ports of 127.0.0.1 (one clean, one losing 10 % of datagrams each way), runs
# rudp-demo against both (messages of 0 B, 1 KB, 64 KB and 4 MB, each echo checked, with
# the fragments resent and the round trip from the session statistics,
# then a close), runs the event_procs example against a peer speaking its framing,
# and prints the table. Exits non-zero if anything fails; always stops its peers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/demo}"
# shellcheck source=tools/build-settings.sh
. "$(dirname "$0")/build-settings.sh"

logs="$(mktemp -d)"
pids=()
stop_peers() {
  for pid in "${pids[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    # A peer closes its sessions on SIGINT; give it a few seconds, then make sure.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$logs"
}
trap stop_peers EXIT

echo "=== building in $build"
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DRUDP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
peer_bin="$build/tools/rudp-peer"

# Starts a peer with the given options and sets $port to the port it listens on.
# Runs in this shell (not in a command substitution), so its pid reaches the trap.
start_peer() {
  local name="$1"
  shift
  "$peer_bin" --quiet "$@" >"$logs/$name.out" 2>&1 &
  pids+=("$!")
  port=""
  for _ in $(seq 100); do
    port="$(sed -n 's/^rudp-peer listening on [0-9.]*:\([0-9]*\).*/\1/p' "$logs/$name.out")"
    [ -n "$port" ] && break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "peer $name did not start:" >&2
    cat "$logs/$name.out" >&2
    return 1
  fi
}

start_peer clean --echo
clean_port="$port"
start_peer lossy --echo --loss-in 0.1 --loss-out 0.1 --seed 7
lossy_port="$port"
start_peer framed --echo --prefix-magic 4a4b4c4d
framed_port="$port"
echo "=== peers: clean on $clean_port, 10 % loss each way on $lossy_port, framed on $framed_port"

status=0
"$build/examples/rudp-demo" 127.0.0.1 "no loss=$clean_port" "10% loss each way=$lossy_port" || status=1

echo "=== event_procs example (own 8-byte framing through the event procedures)"
"$build/examples/event_procs" 127.0.0.1 "$framed_port" || status=1

if [ "$status" -ne 0 ]; then
  echo "=== demo FAILED" >&2
else
  echo "=== demo passed"
fi
exit "$status"
