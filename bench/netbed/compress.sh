#!/usr/bin/env bash
# Packed batches over a delayed link: xnserve (with the example plugin's
# "stride") in one server host of the network test bed, xnwalk --count in
# its client host, packed (the default) and with --no-compress. Each walk
# carries at least 32 MB of crefs as counted ints. Printed per set: crefs/s
# (median of the runs), the link's raw crefs/s (its TCP bytes/s over 4), the
# bytes the server sent per cref (its qorxn_sent_bytes_total), and the
# targets, met or not: a dense range packed at least 2x the link's raw
# crefs/s, every 16th cref at least 1.3x. Not part of CI; root.
#
# Usage: bench/netbed/compress.sh [--build DIR] [--name NAME] [--rtt-ms MS] [--runs N]
#   --build DIR   where bin/xnserve, bin/xnwalk and lib/libxn_evens.so are
#                 (default build-release)
#   --name NAME   the bed's name (default compress)
#   --rtt-ms MS   the round trip added to the bed's own (default 1: about 1.1 ms)
#   --runs N      runs of each walk (default 3)
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$(pwd)"

build="build-release"
name="compress"
rtt=1
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --name) name="$2"; shift 2 ;;
    --rtt-ms) rtt="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compress: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done
bin="$(cd "$build/bin" && pwd)"
plugin="$(cd "$build/lib" && pwd)/libxn_evens.so"
[ -x "$bin/xnserve" ] && [ -x "$bin/xnwalk" ] && [ -f "$plugin" ] || {
  echo "compress: no bin/xnserve, bin/xnwalk and lib/libxn_evens.so in $build" >&2
  exit 1
}
bed="$root/scripts/netbed.sh"
tmp="$(mktemp -d)"
cleanup() {
  [ -f "$tmp/serve.pid" ] && kill -TERM "$(cat "$tmp/serve.pid")" 2>/dev/null || true
  "$bed" down --name "$name" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$bed" up --name "$name" --servers 1 --rtt-ms "$rtt" >/dev/null
kv="$("$bed" measure --name "$name" --server 1 --tries 3 --kv)"
rtt_ms="$(echo "$kv" | sed -n 's/.* rtt_ms=\([^ ]*\).*/\1/p')"
link="$(echo "$kv" | sed -n 's/.* tcp_bytes_per_s=\([^ ]*\).*/\1/p')"
addr="$("$bed" addr --name "$name" server1)"

"$bed" exec --name "$name" server1 -- "$bin/xnserve" --listen "$addr:7300" --insecure-open --quiet \
  --load "$plugin" --metrics "$addr:9100" >"$tmp/serve.out" 2>"$tmp/serve.err" &
echo $! >"$tmp/serve.pid"
for _ in $(seq 100); do grep -q '^metrics on' "$tmp/serve.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^metrics on' "$tmp/serve.out" || { echo "compress: xnserve did not start: $(cat "$tmp/serve.err")" >&2; exit 1; }

# The server's bytes sent so far, from its metrics page (read in the client host).
sent_bytes() {
  "$bed" exec --name "$name" client -- bash -c \
    "exec 3<>/dev/tcp/$addr/9100; printf 'GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n' >&3; cat <&3" |
    sed -n 's/^qorxn_sent_bytes_total \([0-9.e+]*\).*/\1/p' | awk '{ printf "%.0f", $1 }'
}

# walk EXPECTED ARGS...: the median crefs/s of the runs and the bytes per cref.
walk() {
  local expected="$1" rates="" before after count rate; shift
  before="$(sent_bytes)"
  for _ in $(seq "$runs"); do
    count="$("$bed" exec --name "$name" client -- "$bin/xnwalk" --server "$addr:7300" --count --summary \
      --timeout 120 -b 10000 "$@" </dev/null 2>"$tmp/walk.err")"
    [ "$count" = "$expected" ] || { echo "compress: xnwalk $* counted '$count', not $expected: $(cat "$tmp/walk.err")" >&2; exit 1; }
    rate="$(sed -n 's/.* \([0-9][0-9]*\) crefs\/s.*/\1/p' "$tmp/walk.err" | tail -1)"
    rates="$rates $rate"
  done
  after="$(sent_bytes)"
  local median
  median="$(echo $rates | tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
  awk -v m="$median" -v b="$((after - before))" -v n="$((expected * runs))" 'BEGIN { printf "%s %.4f\n", m, b / n }'
}

n=8388608  # 32 MiB of counted ints
echo "packed batches over the bed: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(nproc) CPUs"
awk -v r="$rtt_ms" -v l="$link" 'BEGIN { printf "round trip %.2f ms; raw TCP %.1f MB/s = %.2f M crefs/s as counted ints\n", r, l / 1e6, l / 4e6 }'
echo
echo "| Walk | crefs/s | x the link's raw crefs/s | bytes per cref |"
echo "|---|---|---|---|"
declare -A rate bpc
for set in dense sparse; do
  for mode in packed unpacked; do
    flag=""
    [ "$mode" = unpacked ] && flag="--no-compress"
    if [ "$set" = dense ]; then
      read -r r b < <(walk "$n" $flag range 1 "$n")
      what="range 1..$n, batch 10000"
    else
      read -r r b < <(walk "$n" $flag stride 1 $((16 * n)) 16)
      what="every 16th cref of 1..$((16 * n)), batch 10000"
    fi
    rate[$set-$mode]="$r"; bpc[$set-$mode]="$b"
    awk -v w="$what, $mode" -v r="$r" -v l="$link" -v b="$b" \
      'BEGIN { printf "| %s | %.2f M | %.2fx | %.4f |\n", w, r / 1e6, r * 4 / l, b }'
  done
done
echo
echo "targets"
awk -v d="${rate[dense-packed]}" -v s="${rate[sparse-packed]}" -v l="$link" 'BEGIN {
  rd = d * 4 / l; rs = s * 4 / l
  printf "  dense range packed: %.2fx the link'"'"'s raw crefs/s (>= 2)  %s\n", rd, (rd >= 2 ? "met" : "NOT MET")
  printf "  every 16th cref packed: %.2fx the link'"'"'s raw crefs/s (>= 1.3)  %s\n", rs, (rs >= 1.3 ? "met" : "NOT MET") }'
