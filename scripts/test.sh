#!/usr/bin/env bash
# Configures, builds and runs every test. Usage: scripts/test.sh [preset]
# Presets: default (RelWithDebInfo), sanitize (ASan+UBSan), tsan (ThreadSanitizer), clang.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
preset="${1:-default}"
cmake --workflow --preset "$preset"
