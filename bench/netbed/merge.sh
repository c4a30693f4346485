#!/usr/bin/env bash
# The ordered merge against the parallel walk of the same four servers over
# delayed links: xnserve (with the example plugin's "stride") in the four
# server hosts of the network test bed, the walks in its client host, for
# two builds (old and new) run alternately. Printed per case and batch:
# crefs/s of each walk (median of the runs, and the spread), the merge's
# share of the parallel walk, and the target (>= 0.8x), met or not.
#
#   (a) a dealt set: server i walks "stride 1+i N 4", every 4th cref of
#       1..N (bench/netbed/xnmerge.cpp, built here: xnwalk gives every
#       server the same parameters), ordered against parallel;
#   (b) a split range: xnwalk --split --ordered range 1 N against --split.
#
# Not part of CI; root. With --lock FILE each case's runs hold the lock
# (flock), so that other measurements on the machine do not overlap them.
#
# Usage: bench/netbed/merge.sh [--name NAME] [--new DIR] [--old DIR] [--rtt-ms MS]
#                              [--runs N] [--batches "10000 1000"] [--n N]
#                              [--cases "a b"] [--lock FILE] [--no-compress]
#   --new DIR, --old DIR  builds with bin/xnserve, bin/xnwalk, lib/ (the
#                         servers run the new one's xnserve); default
#                         build-release and none
#   --rtt-ms MS           the round trip added to the bed's own (default 1)
#   --n N                 the set's last cref (default 40000000: 160 MB raw)
#   --no-compress         every walk offers no packed batches: the links'
#                         bytes are the crefs' 4 bytes each
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$(pwd)"

name="merge"
new="build-release"
old=""
rtt=1
runs=3
batches="10000 1000"
n=40000000
cases="a b"
lock=""
nocompress=""
while [ $# -gt 0 ]; do
  case "$1" in
    --name) name="$2"; shift 2 ;;
    --new) new="$2"; shift 2 ;;
    --old) old="$2"; shift 2 ;;
    --rtt-ms) rtt="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --batches) batches="$2"; shift 2 ;;
    --n) n="$2"; shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    --lock) lock="$2"; shift 2 ;;
    --no-compress) nocompress="--no-compress"; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "merge: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done
bed="$root/scripts/netbed.sh"
tmp="$(mktemp -d)"
builds="new"
[ -n "$old" ] && builds="old new"
declare -A dir
dir[new]="$(cd "$new" && pwd)"
[ -n "$old" ] && dir[old]="$(cd "$old" && pwd)"
for b in $builds; do
  d="${dir[$b]}"
  [ -x "$d/bin/xnwalk" ] && [ -f "$d/lib/libQORxn.so" ] || { echo "merge: no bin/xnwalk and lib/ in $d" >&2; exit 1; }
  src="$d/../"
  # xnmerge against the build's own headers and libraries.
  [ -f "$src/client/xn_clientMerge.h" ] || src="$root"
  "${CXX:-c++}" -std=c++17 -O2 -I"$src" "$root/bench/netbed/xnmerge.cpp" -L"$d/lib" -Wl,-rpath,"$d/lib" \
    -lQORxn -lQORkernel -o "$tmp/xnmerge-$b"
done
plugin="${dir[new]}/lib/libxn_evens.so"

cleanup() {
  local p
  for p in "$tmp"/serve*.pid; do [ -f "$p" ] && kill -TERM "$(cat "$p")" 2>/dev/null || true; done
  "$bed" down --name "$name" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$bed" up --name "$name" --servers 4 --rtt-ms "$rtt" >/dev/null
addrs=()
for k in 1 2 3 4; do
  a="$("$bed" addr --name "$name" "server$k")"
  addrs+=("$a")
  "$bed" exec --name "$name" "server$k" -- "${dir[new]}/bin/xnserve" --listen "$a:7300" --insecure-open --quiet \
    --load "$plugin" --metrics "$a:9100" >"$tmp/serve$k.out" 2>"$tmp/serve$k.err" &
  echo $! >"$tmp/serve$k.pid"
done
for k in 1 2 3 4; do
  for _ in $(seq 100); do grep -q '^metrics on' "$tmp/serve$k.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^metrics on' "$tmp/serve$k.out" || { echo "merge: xnserve did not start in server$k" >&2; exit 1; }
done
kv="$("$bed" measure --name "$name" --kv)"

# one RUN-KIND BUILD BATCH: crefs/s of one walk, or exit 1.
one() {
  local kind="$1" b="$2" batch="$3" out rate
  case "$kind" in
    a-ordered|a-parallel)
      local args=()
      for i in 0 1 2 3; do args+=("${addrs[$i]}:7300/$((1 + i)),$n,4"); done
      # shellcheck disable=SC2086
      out="$("$bed" exec --name "$name" client -- "$tmp/xnmerge-$b" $nocompress "${kind#a-}" "$batch" 256 stride "${args[@]}" \
        </dev/null 2>"$tmp/walk.err")" || { echo "merge: xnmerge failed: $(cat "$tmp/walk.err")" >&2; exit 1; }
      [ "$(echo "$out" | awk '{ print $2 }')" = "$n" ] || { echo "merge: xnmerge gave '$out'" >&2; exit 1; }
      echo "$out" | awk '{ print $6 }' ;;
    b-ordered|b-parallel)
      local s=() flag=""
      for a in "${addrs[@]}"; do s+=(-s "$a:7300"); done
      [ "$kind" = b-ordered ] && flag="--ordered"
      # shellcheck disable=SC2086
      out="$("$bed" exec --name "$name" client -- "${dir[$b]}/bin/xnwalk" "${s[@]}" --split $flag $nocompress -b "$batch" \
        --count --summary --timeout 120 range 1 "$n" </dev/null 2>"$tmp/walk.err")" ||
        { echo "merge: xnwalk failed: $(cat "$tmp/walk.err")" >&2; exit 1; }
      [ "$out" = "$n" ] || { echo "merge: xnwalk counted '$out', not $n" >&2; exit 1; }
      rate="$(sed -n 's/.* \([0-9][0-9]*\) crefs\/s.*/\1/p' "$tmp/walk.err" | tail -1)"
      echo "$rate" ;;
  esac
}

stats() {  # the median and the spread of the rates given
  echo "$@" | tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END {
    printf "%.1fM (%.1f-%.1f)", v[int((NR + 1) / 2)] / 1e6, v[1] / 1e6, v[NR] / 1e6 }'
}
median() { echo "$@" | tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "the ordered merge over the bed${nocompress:+ ($nocompress)}: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(nproc) CPUs"
echo "$kv" | awk '{ for (i = 1; i <= NF; ++i) { split($i, f, "="); if (f[1] == "rtt_ms") r = f[2]; if (f[1] == "tcp_bytes_per_s") t = f[2] }
  printf "  link %d: round trip %.2f ms, raw TCP %.0f MB/s\n", NR, r, t / 1e6 }'
echo
echo "| Case | batch | build | ordered | parallel | ordered / parallel | target >= 0.8x |"
echo "|---|---|---|---|---|---|---|"
for c in $cases; do
  for batch in $batches; do
    declare -A rates=()
    [ -n "$lock" ] && { exec 9>"$lock"; flock 9; }
    for _ in $(seq "$runs"); do
      for b in $builds; do
        for w in ordered parallel; do rates[$b-$w]="${rates[$b-$w]:-} $(one "$c-$w" "$b" "$batch")"; done
      done
    done
    [ -n "$lock" ] && { flock -u 9; exec 9>&-; }
    what="dealt: stride 1+i $n 4 on server i"
    [ "$c" = b ] && what="split: range 1 $n --split"
    for b in $builds; do
      # The rates are words: split on purpose.
      # shellcheck disable=SC2086
      o="$(median ${rates[$b-ordered]})"; p="$(median ${rates[$b-parallel]})"
      # shellcheck disable=SC2086
      awk -v w="$what" -v bt="$batch" -v b="$b" -v os="$(stats ${rates[$b-ordered]})" \
        -v ps="$(stats ${rates[$b-parallel]})" -v o="$o" -v p="$p" 'BEGIN {
        r = o / p; printf "| %s | %s | %s | %s | %s | %.2fx | %s |\n", w, bt, b, os, ps, r, (r >= 0.8 ? "met" : "not met") }'
    done
    unset rates
  done
done
