#!/usr/bin/env bash
# Two enumeration servers on loopback and one parallel walk across both:
# rangeMinusParent over 1..1000000, split between the servers, minus a local
# parent of every 7th cref. Installs what is missing, builds the two programs,
# prints a summary, and stops the servers whatever happens.
#
#   bash scripts/demo.sh            (BUILD_DIR=... to use another build tree)
set -euo pipefail
cd "$(dirname "$0")/.."

first=1
last=1000000
step=7
batch=1000

bash scripts/deps.sh build
# A tree of its own, without the tests: the demo needs only the two programs.
build="${BUILD_DIR:-build-demo}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORXN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target xnserve xnwalk -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
bin="$(cd "$build/bin" && pwd)"
xnserve="$bin/xnserve"
xnwalk="$bin/xnwalk"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts one server on a free loopback port; its address goes to $address.
# (Not in a subshell: the trap must know every server it has to stop.)
start_server() {
  local name="$1"
  mkfifo "$work/$name.ready"
  "$xnserve" --listen 127.0.0.1:0 --quiet >"$work/$name.ready" 2>"$work/$name.log" &
  pids+=("$!")
  local line=""
  if ! read -r -t 30 line <"$work/$name.ready"; then
    echo "demo: $name did not start:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
  address="${line#listening on }"
}

start_server server-a
a="$address"
start_server server-b
b="$address"

seq "$step" "$step" "$last" >"$work/parent.txt"
parents=$(wc -l <"$work/parent.txt")
expected=$((last - first + 1 - parents))

echo "servers:  $a and $b"
echo "walk:     rangeMinusParent $first..$last, split in two, minus every ${step}th cref ($parents parent crefs)"
walk=("$xnwalk" --server "$a" --server "$b" --split --batch "$batch" --parent-file parent.txt
  --count rangeMinusParent "$first" "$last")
echo "command:  xnwalk ${walk[*]:1}"
if ! (cd "$work" && "${walk[@]}" >count 2>summary); then
  echo "demo: the walk failed:" >&2
  cat "$work/summary" >&2
  exit 1
fi
count=$(cat "$work/count")
# "N crefs from 2 servers in B batches, T s, R crefs/s"
read -r _ crefs _ _ _ _ _ batches _ seconds _ rate _ < <(sed 's/,//g' "$work/summary")

echo
printf '  crefs walked     %s\n' "$crefs"
printf '  batches          %s (up to %s crefs each)\n' "$batches" "$batch"
printf '  time             %s s\n' "$seconds"
printf '  crefs per second %s\n' "$rate"
if [ "$count" = "$expected" ]; then
  printf '  check            %s = %s - %s parent crefs: right\n' "$count" "$((last - first + 1))" "$parents"
else
  printf '  check            %s, but %s were expected: WRONG\n' "$count" "$expected"
  exit 1
fi
