#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each for a while.
#
#   scripts/fuzz.sh [seconds] [target...]     (default 20 seconds, every target)
#
# Each target starts from its seed corpus in fuzz/corpus/<target>/ and grows a
# working corpus in <build>/fuzz-work/<target>/; the seeds are not touched.
# A crash, a failed oracle, a leak, a time-out (10 s for one input) or memory
# beyond 2 GB fails the run; the input that did it is left in
# <build>/fuzz-artifacts/<target>/. Reproduce with: <build>/bin/<target> FILE
#
# The seeds are recorded from real exchanges: <build>/bin/xn_recordCorpus fuzz/corpus
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz, the "fuzz" preset's
# directory), FUZZ_PARALLEL=1 to run the targets at once.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true
build="${FUZZ_BUILD_DIR:-build-fuzz}"

scripts/deps.sh all
# libFuzzer ships with clang's runtime libraries, which a minimal clang lacks.
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if ! echo "$probe" | clang++ -fsanitize=fuzzer -x c++ - -o /dev/null >/dev/null 2>&1; then
  scripts/deps.sh all libclang-rt-dev
fi

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQORXN_BUILD_FUZZ=ON -DQORXN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

run_one() {
  local target="$1"
  local work="$build/fuzz-work/$target" artifacts="$build/fuzz-artifacts/$target"
  mkdir -p "$work" "$artifacts"
  local extra=()
  # The server loop's threads retire as they please and free their
  # thread-local state as they exit, after libFuzzer's count of one input's
  # allocations: its leak check would take that for a leak. The target checks
  # the memory the loop holds itself, and the suite runs the loop under
  # LeakSanitizer (the sanitize preset) to the end of each process.
  [ "$target" = fuzz_serverLoop ] && extra+=(-detect_leaks=0)
  # Standard error is closed for the target (the library's warning lines
  # would slow it down); libFuzzer and the oracles report on their own copy.
  "$build/bin/$target" "$work" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" >"$build/fuzz-work/$target.log" 2>&1
}

failed=()
if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
  declare -A pids
  for t in "${targets[@]}"; do
    run_one "$t" &
    pids[$t]=$!
  done
  for t in "${targets[@]}"; do wait "${pids[$t]}" || failed+=("$t"); done
else
  for t in "${targets[@]}"; do run_one "$t" || failed+=("$t"); done
fi

for t in "${targets[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-work/$t.log" | grep -o '[0-9]*$' || echo "?")
  echo "$t: $runs inputs in ${seconds}s"
done
if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "FAILED: $t (log: $build/fuzz-work/$t.log)"
    grep -E 'ERROR|oracle failed|SUMMARY' "$build/fuzz-work/$t.log" | head -5 || true
  done
  exit 1
fi
