#!/usr/bin/env bash
# Configures, builds and runs every test. Usage: scripts/test.sh [preset]
# Presets: default (RelWithDebInfo), sanitize (ASan+UBSan), tsan (ThreadSanitizer), clang.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
if [ "$preset" = clang ]; then scripts/deps.sh test clang; else scripts/deps.sh test; fi
# Every core builds; the tests, which mostly wait on sockets, run at least four at a time.
cores="$(nproc 2>/dev/null || echo 2)"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$((cores > 4 ? cores : 4))}"
cmake --workflow --preset "$preset"
