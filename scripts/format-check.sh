#!/usr/bin/env bash
# Checks that every C++ file of the tree is as clang-format (.clang-format)
# writes it; with --fix, rewrites those that are not. Exit 1 when one differs.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null 2>&1 || { echo "format-check: needs clang-format (scripts/deps.sh all)" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run -Werror "${files[@]}" 2>/tmp/format-check.$$; then
  grep -o '^[^:]*' /tmp/format-check.$$ | sort -u | sed 's/^/format-check: not formatted: /' >&2
  rm -f /tmp/format-check.$$
  echo "format-check: run scripts/format-check.sh --fix" >&2
  exit 1
fi
rm -f /tmp/format-check.$$
echo "format-check: ${#files[@]} files as clang-format writes them"
