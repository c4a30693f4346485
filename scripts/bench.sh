#!/usr/bin/env bash
# Builds the optimised tree with the benchmarks and runs xnbench.
# Usage: scripts/bench.sh [xnbench options]   (--quick: a run of seconds; --help)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh all
cmake --preset release
cmake --build --preset release
build-release/bin/xnbench "$@"
