#!/usr/bin/env bash
# Uses the project as a part of a tiny parent project (add_subdirectory) and checks
# that it behaves as a guest: only the library is built (no tests, tools, benchmark,
# no GoogleTest looked for), the parent's build type stays unset, nothing lands in the
# parent's own binary folder, and its install rules go away with RUDP_INSTALL=OFF.
# Usage: tools/check-subproject.sh   (exit status 0 when all holds)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# shellcheck source=tools/build-settings.sh
. "$(dirname "$0")/build-settings.sh"
fail() { echo "subproject check: $*" >&2; exit 1; }

mkdir -p "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.14)
project(parent LANGUAGES CXX)
add_subdirectory("$root" rudp)
add_executable(app main.cpp)
target_link_libraries(app PRIVATE rudp::rudp)
CMAKE
cat >"$work/parent/main.cpp" <<'CPP'
#include <cstdio>
#include "rudp.h"
int main() {
    CRudpSession session;
    CRudpSession::_stStats stats;
    if (session.GetStats(&stats, sizeof(stats)) != CRudpSession::ESUCCESS || stats.datagramsSent != 0) return 1;
    std::printf("parent: librudp %s\n", RUDP_VERSION_STRING);
    return 0;
}
CPP

bin="$work/build"
echo "=== configure and build the parent"
cmake -S "$work/parent" -B "$bin" "${generator[@]}" -DRUDP_INSTALL=OFF >"$work/configure.log"
cmake --build "$bin" -j "$jobs" >/dev/null
"$bin/app"

grep -q '^CMAKE_BUILD_TYPE:STRING=$' "$bin/CMakeCache.txt" || fail "the parent's CMAKE_BUILD_TYPE was set"
if grep -q '^GTest_DIR\|^GTEST_' "$bin/CMakeCache.txt"; then fail "GoogleTest was looked for"; fi

# Everything that was linked: the parent's program and librudp, nothing else.
built="$(find "$bin" -path '*/CMakeFiles' -prune -o -type f \( -name '*.so*' -o -name '*.a' -o -perm -u+x \) -print |
  sed "s|^$bin/||" | sort)"
version="$(sed -n 's/^#define RUDP_VERSION_STRING "\(.*\)"$/\1/p' "$root/include/rudp.h")"
expected="$(printf '%s\n' app "rudp/librudp.so.$version" | sort)"
[ "$built" = "$expected" ] || fail "built more than the library:"$'\n'"$built"
for f in "$bin"/*; do
  case "$(basename "$f")" in
    CMakeCache.txt|CMakeFiles|cmake_install.cmake|build.ninja|Makefile|rules.ninja|app|rudp|.ninja_*) ;;
    *) fail "written into the parent's binary folder: $(basename "$f")" ;;
  esac
done
echo "  built: $(tr '\n' ' ' <<<"$built")"

echo "=== install rules: off, then on"
cmake --install "$bin" --prefix "$work/off" >/dev/null
[ -z "$(find "$work/off" -type f 2>/dev/null)" ] || fail "RUDP_INSTALL=OFF still installed files"
cmake -S "$work/parent" -B "$bin" -DRUDP_INSTALL=ON >/dev/null
cmake --install "$bin" --prefix "$work/on" >/dev/null
[ -e "$work/on/include/rudp.h" ] && ls "$work/on"/lib*/librudp.so.1 >/dev/null || fail "RUDP_INSTALL=ON did not install the library"
[ ! -e "$work/on/bin" ] || fail "tools were installed from a parent project"
echo "=== subproject check passed"
