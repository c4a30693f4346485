#!/usr/bin/env bash
# Configures, builds and runs every test. Usage: scripts/test.sh [preset]
# Presets: default (RelWithDebInfo), sanitize (ASan+UBSan), tsan (ThreadSanitizer), clang.
#
# It prints a line per step and, at the end, a line per group of tests (the
# labels: kernel, server, client, tools, ...) and every failure whole; the
# full output of each step is kept in the build tree's test-logs folder.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
if [ "$preset" = clang ]; then scripts/deps.sh test clang; else scripts/deps.sh test; fi
# Every core builds; the tests, which mostly wait on sockets, run at least four at a time.
cores="$(nproc 2>/dev/null || echo 2)"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$((cores > 4 ? cores : 4))}"

case "$preset" in
  default) tree=build ;;
  *) tree="build-$preset" ;;
esac
logs="$tree/test-logs"
mkdir -p "$logs"

step() {
  local name="$1"
  shift
  local started=$SECONDS
  if "$@" >"$logs/$name.log" 2>&1; then
    echo "test.sh: $preset: $name ($((SECONDS - started)) s)"
    return 0
  fi
  echo "test.sh: $preset: $name failed; its output ($logs/$name.log):" >&2
  cat "$logs/$name.log" >&2
  return 1
}

step configure cmake --preset "$preset"
step build cmake --build --preset "$preset"
started=$SECONDS
status=0
ctest --preset "$preset" >"$logs/test.log" 2>&1 || status=$?
# One line per group, then the count.
awk '/^Label Time Summary:/ {on = 1; next} on && NF == 0 {exit} on {print "test.sh: '"$preset"': " $0}' "$logs/test.log"
summary=$(grep -E 'tests passed|tests failed' "$logs/test.log" | tail -1 || true)
echo "test.sh: $preset: ${summary:-no tests ran} ($((SECONDS - started)) s)"
if [ "$status" -ne 0 ]; then
  # Each failed test's lines whole: its result line and the output that follows it.
  awk '
    /Test +#[0-9]+: .*\*\*\*|Test +#[0-9]+: .* (Failed|Timeout|Exception)/ {on = 1; print; next}
    on && (/^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ || /^ +Start +[0-9]+:/) {on = 0}
    on {print}
    /^The following tests FAILED:/ {tail = 1}
    tail {print}
  ' "$logs/test.log" >&2
  exit "$status"
fi
