#!/usr/bin/env bash
# Builds the library and runs the whole test suite three times: a plain build,
# then under AddressSanitizer+UndefinedBehaviorSanitizer, then under ThreadSanitizer.
# Usage: tools/check.sh [plain|asan|tsan ...]   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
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
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
  dir="build/check-$config"
  echo "=== $config: configure and build in $dir"
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUDP_WERROR=ON "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $config: tests"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
done
echo "=== all configurations passed: ${configs[*]}"
