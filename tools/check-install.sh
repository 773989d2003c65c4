#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds tools/consumer against it
# twice: with CMake (find_package through CMAKE_PREFIX_PATH) and with plain g++ and
# pkg-config (PKG_CONFIG_PATH), running both programs; builds examples/ on its own
# against the prefix; and builds the README's minimal program with the README's own
# line and runs it, as written (no LD_LIBRARY_PATH), against the installed rudp-peer.
# Usage: tools/check-install.sh   (exit status 0 when everything works)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# shellcheck source=tools/build-settings.sh
. "$(dirname "$0")/build-settings.sh"
prefix="$work/prefix"

echo "=== build and install into $prefix"
cmake -S "$root" -B "$work/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DRUDP_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" -j "$jobs" >/dev/null
cmake --install "$work/build" --prefix "$prefix" >/dev/null

echo "=== installed files"
for f in include/rudp.h include/rudp_server.h lib/librudp.so lib/librudp.so.1 lib/cmake/rudp/rudpConfig.cmake \
         lib/cmake/rudp/rudpConfigVersion.cmake lib/cmake/rudp/rudpTargets.cmake lib/pkgconfig/rudp.pc \
         bin/rudp-peer bin/rudp-send share/doc/rudp/LICENSE share/doc/rudp/CHANGELOG.md \
         share/man/man1/rudp-peer.1.gz share/man/man1/rudp-send.1.gz lib/wireshark/plugins/rudp.lua; do
  [ -e "$prefix/$f" ] || { echo "missing: $f" >&2; exit 1; }
  echo "  $f"
done
[ -L "$prefix/lib/librudp.so" ] && [ -L "$prefix/lib/librudp.so.1" ] || { echo "SONAME links missing" >&2; exit 1; }
soname="$(readelf -d "$prefix/lib/librudp.so" | sed -n 's/.*SONAME.*\[\(.*\)\].*/\1/p')"
[ "$soname" = "librudp.so.1" ] || { echo "unexpected SONAME: $soname" >&2; exit 1; }

echo "=== consumer with CMake (CMAKE_PREFIX_PATH)"
cmake -S "$root/tools/consumer" -B "$work/consumer-cmake" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
"$work/consumer-cmake/consumer"

echo "=== consumer with pkg-config (PKG_CONFIG_PATH) and g++"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++17 "$root/tools/consumer/main.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs rudp)
LD_LIBRARY_PATH="$prefix/lib" "$work/consumer-pc"

echo "=== the examples on their own against the prefix"
cmake -S "$root/examples" -B "$work/examples" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples" -j "$jobs" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$work/examples/rudp-send" --version

echo "=== installed tools start"
"$prefix/bin/rudp-peer" --version
"$prefix/bin/rudp-send" --version

echo "=== the README's minimal program, built and run with the README's lines"
mkdir "$work/readme"
# The first C++ block after the heading, and the g++ and ./main lines after it.
awk '/^## A minimal program/ {on = 1} on && /^```cpp/ {take = 1; next} take && /^```/ {exit} take {print}' \
  "$root/README.md" >"$work/readme/main.cpp"
build_line="$(awk '/^## A minimal program/ {on = 1} on && /^g\+\+ .*pkg-config/ {print; exit}' "$root/README.md")"
run_line="$(awk '/^## A minimal program/ {on = 1} on && /^\.\/main / {print; exit}' "$root/README.md")"
[ -s "$work/readme/main.cpp" ] && [ -n "$build_line" ] && [ -n "$run_line" ] ||
  { echo "the README's program or its build and run lines were not found" >&2; exit 1; }
echo "  $build_line"
(cd "$work/readme" && unset LD_LIBRARY_PATH && eval "$build_line")
# The program's peer, on a port of its own instead of the README's 9000.
"$prefix/bin/rudp-peer" --quiet >"$work/readme/peer.out" 2>&1 &
peer_pid=$!
trap 'kill -INT $peer_pid 2>/dev/null || true; wait $peer_pid 2>/dev/null || true; rm -rf "$work"' EXIT
peer_port=""
for _ in $(seq 100); do
  peer_port="$(sed -n 's/^rudp-peer listening on [0-9.]*:\([0-9]*\).*/\1/p' "$work/readme/peer.out")"
  [ -n "$peer_port" ] && break
  sleep 0.05
done
[ -n "$peer_port" ] || { echo "rudp-peer did not start:" >&2; cat "$work/readme/peer.out" >&2; exit 1; }
run_line="${run_line/9000/$peer_port}"
echo "  $run_line"
(cd "$work/readme" && unset LD_LIBRARY_PATH && eval "$run_line") ||
  { echo "the README's program failed (it must start and get its echo)" >&2; exit 1; }
echo "=== install check passed"
