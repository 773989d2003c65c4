#!/usr/bin/env bash
# Builds the Debian packages with cpack (librudp1, librudp-dev, rudp-tools), checks them
# with lintian (an error fails the check; warnings are shown), installs them on this
# machine with dpkg -i, builds tools/consumer and the examples against the
# installed system copy (CMake without any prefix path, and pkg-config with g++), runs
# them, checks that tshark finds the installed dissector by itself, and purges the
# packages again. Needs root (dpkg).
# Usage: tools/check-packages.sh   (exit status 0 when everything works)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
packages=(rudp-tools librudp-dev librudp1)
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then
    echo "=== removing the packages"
    dpkg --purge "${packages[@]}" >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=tools/build-settings.sh
. "$(dirname "$0")/build-settings.sh"


for p in "${packages[@]}"; do
  if dpkg -s "$p" >/dev/null 2>&1; then
    echo "$p is installed already; remove it first (dpkg --purge $p)" >&2
    exit 1
  fi
done

echo "=== build and package"
cmake -S "$root" -B "$work/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DRUDP_BUILD_TESTS=OFF -DRUDP_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build" -j "$jobs" >/dev/null
(cd "$work/build" && cpack -G DEB >/dev/null)
debs=("$work"/build/packages/*.deb)
[ ${#debs[@]} -eq 3 ] || { echo "expected three packages, got: ${debs[*]}" >&2; exit 1; }
for deb in "${debs[@]}"; do
  echo "--- $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
  dpkg -c "$deb" | awk '$1 !~ /^d/ {print "    " $6, $7, $8}'
done

echo "=== lintian"
command -v lintian >/dev/null 2>&1 || { echo "lintian is not installed (apt-get install lintian)" >&2; exit 1; }
# It warns when run as root, as here for dpkg; that line is no finding.
if ! lintian --fail-on error "${debs[@]}" 2> >(grep -v 'running with root privileges' >&2); then
  echo "lintian found errors in the packages" >&2
  exit 1
fi

echo "=== dpkg -i"
installed=1
dpkg -i "${debs[@]}" >/dev/null
ldconfig -p | grep -q 'librudp.so.1 ' || { echo "librudp.so.1 is not in the loader cache" >&2; exit 1; }

echo "=== consumer with CMake against the system copy"
cmake -S "$root/tools/consumer" -B "$work/consumer-cmake" "${generator[@]}" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
"$work/consumer-cmake/consumer"

echo "=== consumer with pkg-config and g++ against the system copy"
# shellcheck disable=SC2046
g++ -std=c++17 "$root/tools/consumer/main.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs rudp)
"$work/consumer-pc"
[ "$(pkg-config --modversion rudp)" = "$(rudp-send --version | awk '{print $2}')" ] ||
  { echo "rudp.pc and rudp-send disagree on the version" >&2; exit 1; }

echo "=== the examples on their own against the system copy, and the installed tools"
cmake -S "$root/examples" -B "$work/examples" "${generator[@]}" >/dev/null
cmake --build "$work/examples" -j "$jobs" >/dev/null
"$work/examples/rudp-send" --version
rudp-peer --version
for page in rudp-send rudp-peer; do
  [ -f "/usr/share/man/man1/$page.1.gz" ] || { echo "no manual page for $page" >&2; exit 1; }
done

echo "=== the dissector of rudp-tools, found by tshark without -X"
if command -v tshark >/dev/null 2>&1; then
  lua_dir="$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')"
  [ -f "$lua_dir/rudp.lua" ] || { echo "rudp.lua is not in tshark's global Lua plugin folder $lua_dir" >&2; exit 1; }
  tshark -G protocols 2>/dev/null | awk -F'\t' '$3 == "crudp" {found = 1} END {exit !found}' ||
    { echo "tshark does not know the installed dissector (crudp)" >&2; exit 1; }
  echo "  tshark loads $lua_dir/rudp.lua"
else
  echo "  tshark is not installed: not tried (apt-get install tshark)"
fi
echo "=== package check passed"
