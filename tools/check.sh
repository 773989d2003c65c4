#!/usr/bin/env bash
# Builds the library and runs the whole test suite in each configuration asked for:
#   plain   a plain build
#   asan    under AddressSanitizer+UndefinedBehaviorSanitizer
#   tsan    under ThreadSanitizer
#   static  the static library (BUILD_SHARED_LIBS=OFF): its exported symbols, and the
#           examples linked against it (the tests link the internal archive either way)
# Usage: tools/check.sh [--compiler gcc|clang] [plain|asan|tsan|static ...]
#        (default: g++, and plain asan tsan)
# Build directories: build/check-CONFIG with g++, build/check-clang-CONFIG with clang++.
# RUDP_JOBS sets the parallel build and test jobs (default: the cores, at most 6).
set -euo pipefail
cd "$(dirname "$0")/.."

compiler=gcc
if [ "${1:-}" = "--compiler" ]; then
  compiler="${2:-}"
  shift 2 || true
fi
case "$compiler" in
  gcc) cxx=g++; prefix=check ;;
  clang) cxx=clang++; prefix=check-clang ;;
  *) echo "unknown compiler: $compiler (gcc or clang)" >&2; exit 2 ;;
esac
command -v "$cxx" >/dev/null || { echo "$cxx is not installed" >&2; exit 2; }

# shellcheck source=tools/build-settings.sh
. tools/build-settings.sh
configs=("$@")
if [ ${#configs[@]} -eq 0 ]; then configs=(plain asan tsan); fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

for config in "${configs[@]}"; do
  case "$config" in
    plain) flags=() ;;
    asan) flags=(-DRUDP_SANITIZE_ADDRESS=ON) ;;
    tsan) flags=(-DRUDP_SANITIZE_THREAD=ON) ;;
    static) flags=(-DBUILD_SHARED_LIBS=OFF -DRUDP_BUILD_TESTS=OFF -DRUDP_BUILD_BENCH=OFF) ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
  dir="build/$prefix-$config"
  echo "=== $compiler $config: configure and build in $dir"
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRUDP_WERROR=ON "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  if [ "$config" = static ]; then
    echo "=== $compiler $config: exported symbols and a program linked against the archive"
    tools/check-symbols.sh "$dir/librudp.a"
    "$dir/examples/rudp-send" --version
    continue
  fi
  # Test names must read the same on every build: no parameter printed as raw bytes.
  names="$(ctest --test-dir "$dir" -N | sed -n 's/^ *Test *#[0-9]*: //p')"
  if grep -E -- '-byte object|.{160}' <<<"$names"; then
    echo "test names above are unreadable or too long (give the parameter a name and a PrintTo)" >&2
    exit 1
  fi
  echo "=== $compiler $config: tests"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
done
echo "=== all configurations passed with $compiler: ${configs[*]}"
