#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each for a bounded time. Usage: scripts/fuzz.sh [seconds per target, default 20]
#   FUZZ_BUILD_DIR   build directory (default build-fuzz)
#   FUZZ_JOBS        parallel fuzzing processes per target (default 1; more write fuzz-N.log)
# The working corpus grows in $FUZZ_BUILD_DIR/fuzz-corpus/<target>, seeded from
# core/tests/fuzz/corpus/<target>; a crash, leak, hang or sanitizer report stops the script
# with the input written to $FUZZ_BUILD_DIR/fuzz-findings/<time>/. Longer runs, for example an
# hour per target on all cores: FUZZ_JOBS=$(nproc) scripts/fuzz.sh 3600.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
jobs="${FUZZ_JOBS:-1}"
cxx="$(command -v clang++-14 || command -v clang++)"
targets=(decode_message parse_state connection)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DTESSARINE_FUZZ=ON >/dev/null
ninja -C "$build" "${targets[@]/#/fuzz_}"

findings="$build/fuzz-findings/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$findings"
parallel=()
if ((jobs > 1)); then parallel=(-jobs="$jobs" -workers="$jobs"); fi
for target in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus"
  echo "== fuzz_$target for ${seconds}s"
  log="$findings/$target.log"
  status=0
  "$build/core/tests/fuzz/fuzz_$target" \
    -max_total_time="$seconds" "${parallel[@]}" -print_final_stats=1 \
    -dict=core/tests/fuzz/json.dict -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$findings/$target-" \
    "$corpus" "core/tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$log" || true
  if ((status != 0)) || compgen -G "$findings/$target-*" >/dev/null; then
    grep -E 'ERROR|SUMMARY|Test unit written|connection fuzz' "$log" >&2 || tail -20 "$log" >&2
    echo "fuzz_$target failed (status $status); see $findings" >&2
    echo "replay an input: $build/core/tests/fuzz/fuzz_$target <file>" >&2
    exit 1
  fi
  rm -f "$log"
done
rmdir "$findings"
echo "fuzzing: no findings"
