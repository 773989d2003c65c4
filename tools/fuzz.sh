#!/usr/bin/env bash
# Builds the fuzz targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# (libFuzzer) and runs each one for a bounded time, starting from its seeds and the
# committed corpus in fuzz/corpus/<target>. A crash, an oracle that fails, a leak or a
# time-out of one input fails the run; the input is kept in build/fuzz/artifacts/.
#   tools/fuzz.sh [seconds per target, default 60] [target ...]
# FUZZ_JOBS targets run at once (default 4, the most allowed); FUZZ_BUILD_JOBS build jobs
# (default those of the other scripts: RUDP_JOBS, or the cores up to 6).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if [ $# -gt 0 ]; then shift; fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(fuzz_packet fuzz_take_in fuzz_mark_acked fuzz_server fuzz_session fuzz_connect fuzz_closing fuzz_extension fuzz_message_window); fi
# shellcheck source=tools/build-settings.sh
. tools/build-settings.sh
build_jobs=${FUZZ_BUILD_JOBS:-$jobs}
fuzz_jobs=${FUZZ_JOBS:-4}
if [ "$fuzz_jobs" -gt 4 ]; then fuzz_jobs=4; fi
dir=build/fuzz
echo "=== fuzz: configure and build in $dir"
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUDP_WERROR=ON -DRUDP_FUZZ=ON -DRUDP_SANITIZE_ADDRESS=ON \
  -DRUDP_BUILD_TESTS=OFF >/dev/null
build_targets=(rudp)
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz" "${t}_replay"); done
cmake --build "$dir" -j "$build_jobs" --target "${build_targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$dir/artifacts" "$dir/logs"

run_one() {
  local t=$1 corpus="$dir/corpus/$1"
  mkdir -p "$corpus"
  "$dir/fuzz/${t}_replay" --write-seeds "$corpus" >/dev/null
  if [ -d "fuzz/corpus/$t" ]; then cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true; fi
  "$dir/fuzz/${t}_fuzz" "$corpus" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" >"$dir/logs/$t.log" 2>&1
}

pids=()
names=()
status=0
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$fuzz_jobs" ]; do sleep 1; done
  echo "=== fuzz: $t for ${seconds}s"
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/logs/$t.log" | grep -o '[0-9]*$' || echo "?")
    cov=$(grep -o 'cov: [0-9]*' "$dir/logs/$t.log" | tail -1 || true)
    echo "=== fuzz: $t passed, $runs inputs, $cov"
  else
    echo "=== fuzz: $t FAILED; the log is $dir/logs/$t.log:"
    tail -40 "$dir/logs/$t.log"
    status=1
  fi
done
exit $status
