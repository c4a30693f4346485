#!/usr/bin/env bash
# The libraries' ABI against the one recorded for their SONAME (abi/):
#   - the size of every public class and struct (its layout),
#   - the size of the vtable of every public class that has one,
#   - the exported functions that the public headers declare.
# A change to a size, or a function gone, breaks programs and plugins built
# against the recorded ABI: it fails the check unless the SONAME moved too
# (the project's major version), and then the new ABI is recorded afresh.
# Functions added are compatible and only noted.
#
#   scripts/abi-check.sh [BUILD_DIR]           check (default build dir: build)
#   scripts/abi-check.sh [BUILD_DIR] --record  write abi/ from this build
set -euo pipefail
cd "$(dirname "$0")/.."
build="build"
record=0
for arg in "$@"; do
  case "$arg" in
    --record) record=1 ;;
    *) build="$arg" ;;
  esac
done
public="$build/layers/public"
if [ ! -d "$public" ] || [ ! -e "$build/lib/libQORxn.so" ]; then
  echo "abi-check: no build in $build (configure and build it first)" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The public classes and structs: defined (not only declared) at the start of
# a line of a public header, templates aside.
find -L "$public" -name '*.h' | sort > "$work/headers"
xargs awk '/^(class|struct) [A-Za-z_][A-Za-z0-9_]*( final)?( *:[^;]*)? *\{/ && prev !~ /^template/ {
    name = $2; sub(/[^A-Za-z0-9_].*/, "", name); print name
  } { prev = $0 }' < "$work/headers" | sort -u > "$work/classes"

# Every word the public headers use: a free function they name is public.
xargs cat < "$work/headers" | grep -ohE '[A-Za-z_][A-Za-z0-9_]*' | sort -u > "$work/words"

# Their sizes, from a program compiled against the public headers alone.
{
  echo '#include <cstdio>'
  sed "s|^$public/||; s|.*|#include \"&\"|" "$work/headers"
  echo 'int main() {'
  while read -r c; do echo "  std::printf(\"size $c %zu\\n\", sizeof($c));"; done < "$work/classes"
  echo '}'
} > "$work/sizes.cpp"
c++ -std=c++17 -w -I"$public" -I"$build/generated" "$work/sizes.cpp" -o "$work/sizes"
"$work/sizes" > "$work/now"

for lib in libQORkernel libQORxn; do
  so="$build/lib/$lib.so"
  soname=$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
  echo "soname $lib $soname" >> "$work/now"
  # The vtables of public classes: _ZTV<length><name>.
  nm -D -S --defined-only "$so" | awk -v classes="$work/classes" '
    BEGIN { while ((getline c < classes) > 0) public[c] = 1 }
    $4 ~ /^_ZTV/ { name = $4; sub(/^_ZTV[0-9]+/, "", name); if (name in public) print name, $2 }
  ' | while read -r name hex; do echo "vtable $name $((16#$hex))"; done >> "$work/now"
  # Exported functions of public classes, and free functions the public headers name.
  nm -D -C --defined-only "$so" | awk -v classes="$work/classes" -v words="$work/words" '
    BEGIN {
      while ((getline c < classes) > 0) public[c] = 1
      while ((getline w < words) > 0) named[w] = 1
    }
    $2 == "T" || $2 == "W" {
      fn = $0; sub(/^[0-9a-f]+ [TW] /, "", fn)
      head = fn; sub(/\(.*/, "", head)
      owner = head; sub(/::.*/, "", owner)
      if (owner != head) { if (owner in public) print "function", fn }
      else if (head in named) print "function", fn
    }
  ' >> "$work/now"
done
sort -o "$work/now" "$work/now"

mkdir -p abi
baseline="abi/QORxn.abi"
if [ "$record" = 1 ]; then
  cp "$work/now" "$baseline"
  echo "abi-check: recorded $(grep -c . "$baseline") lines in $baseline"
  exit 0
fi
if [ ! -f "$baseline" ]; then
  echo "abi-check: no ABI recorded ($baseline): record it with scripts/abi-check.sh --record" >&2
  exit 1
fi
if ! diff <(grep '^soname' "$baseline") <(grep '^soname' "$work/now") > /dev/null; then
  echo "abi-check: the SONAMEs moved since the ABI was recorded: a new major version;"
  echo "abi-check: record its ABI with scripts/abi-check.sh --record"
  exit 0
fi
# Sizes that changed, and functions gone.
broken=$(comm -23 <(grep -E '^(size|vtable|function) ' "$baseline") <(grep -E '^(size|vtable|function) ' "$work/now") || true)
added=$(comm -13 <(grep '^function ' "$baseline") <(grep '^function ' "$work/now") || true)
if [ -n "$added" ]; then
  echo "abi-check: functions added (compatible):"
  echo "$added" | sed 's/^function /  /'
fi
if [ -n "$broken" ]; then
  echo "abi-check: the ABI of $(grep '^soname' "$baseline" | awk '{print $3}' | paste -sd' ') changed:" >&2
  echo "$broken" | while read -r kind name rest; do
    case "$kind" in
      size) echo "  sizeof($name) was $rest, now $(awk -v n="$name" '$1 == "size" && $2 == n {print $3}' "$work/now")" ;;
      vtable) echo "  the vtable of $name was $rest bytes, now $(awk -v n="$name" '$1 == "vtable" && $2 == n {print $3}' "$work/now")" ;;
      function) echo "  gone or changed: $name $rest" ;;
    esac
  done >&2
  echo "abi-check: move the major version in CMakeLists.txt (and XN_PLUGIN_ABI_VERSION where a plugin's classes are concerned), say so in CHANGELOG.md, and record the new ABI" >&2
  exit 1
fi
echo "abi-check: the ABI is the one recorded ($(grep -c . "$baseline") lines)"
