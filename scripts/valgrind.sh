#!/usr/bin/env bash
# Runs the wire tests (test_server, test_client) under valgrind memcheck, on a
# plain Debug build of their own (build-valgrind). A leak (definite or
# indirect) or an invalid access fails the run.
#
#   scripts/valgrind.sh [gtest filter]
#
# The server host processes the tests start are not under valgrind; the
# server code runs under it inside test_server (its in-process loop).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null 2>&1 || scripts/deps.sh valgrind
build="${VALGRIND_BUILD_DIR:-build-valgrind}"
filter="${1:-*}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQORXN_SANITIZE=OFF -DQORXN_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target test_server test_client >/dev/null

status=0
for t in test_server test_client; do
  log="$build/valgrind-$t.log"
  echo "== $t under memcheck (log: $log)"
  if valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
      --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
      --track-origins=yes --num-callers=30 --log-file="$log" \
      "$build/bin/$t" --gtest_filter="$filter" >"$build/valgrind-$t.out" 2>&1; then
    echo "   $(grep -E '^\[  PASSED  \]' "$build/valgrind-$t.out" || true)"
    # One summary per process (the tests' forked children write here too).
    awk '/ERROR SUMMARY:/ {p++; e += $4} /definitely lost:/ {d += $4} /indirectly lost:/ {i += $4}
         END {printf "   %d processes: %d errors, %d bytes definitely and %d indirectly lost\n", p, e, d, i}' "$log"
  else
    status=1
    echo "   FAILED"
    grep -E '^\[  FAILED  \]' "$build/valgrind-$t.out" | sed 's/^/   /' || true
    grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|Invalid|uninitialised' "$log" | head -20 |
      sed 's/^==[0-9]*== /   /'
  fi
done
exit $status
