#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds tools/consumer against it
# twice: with CMake (find_package through CMAKE_PREFIX_PATH) and with plain g++ and
# pkg-config (PKG_CONFIG_PATH), running both programs; then builds examples/ on its own
# against the prefix.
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
         share/man/man1/rudp-peer.1.gz share/man/man1/rudp-send.1.gz; do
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
echo "=== install check passed"
