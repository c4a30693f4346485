#!/usr/bin/env bash
# Walks over delayed links: xnserve in the server hosts of the network test
# bed (scripts/netbed.sh), xnwalk --count in its client host, at several round
# trips. Each case is printed as crefs/s (median of the runs), as a share of
# the link (crefs/s x 4 bytes / the link's raw TCP bytes/s, one stream, server
# to client) and beside what one round trip per batch allows; then the
# targets, met or not. Not part of CI: a run takes minutes.
#
# Usage: bench/netbed/walks.sh [--build DIR] [--rtt-ms "0.25 1.3 5"] [--runs N]
#                              [--pipeline K] [--quick] [--name NAME]
#   --build DIR     where bin/xnserve and bin/xnwalk are (default build-release,
#                   built with the release preset if they are missing)
#   --rtt-ms LIST   the round trips to try; each is rounded to whole ms of
#                   delay added to the bed's own round trip (so 0.25 is the
#                   bed without delay), and the measured one is printed
#   --runs N        runs of each case (default 3)
#   --pipeline K    batches in flight for the pipelined cases (default 256),
#                   run only when xnwalk offers --pipeline
#   --quick         one run of each case at one round trip (1.3 ms)
#   --name NAME     the bed's name (scripts/netbed.sh --name; default walks
#                   and the shell's pid), so that beds of several users of
#                   one machine do not meet
#   --only "ID..."  run only these cases (their ids are in cases() below)
#
# Besides the walks of xnwalk: the four links' raw TCP at once (netbed.sh
# measure --together), for the split walk's share of them; and the walk of
# one server through the library (bench/netbed/xnstart.cpp, built here) with
# its pipeline grown from its start (the library's default) against one
# started at full depth, with the batch requests a walk of 3 crefs sends.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$(pwd)"

build="build-release"
rtts="0.25 1.3 5"
runs=3
depth=256
bedname="walks$$"
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --name) bedname="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --rtt-ms) rtts="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --pipeline) depth="$2"; shift 2 ;;
    --quick) rtts="1.3"; runs=1; shift ;;
    --only) only="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "walks: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done

if [ ! -x "$build/bin/xnserve" ] || [ ! -x "$build/bin/xnwalk" ]; then
  if [ "$build" = build-release ]; then
    scripts/deps.sh
    cmake --preset release >/dev/null
    cmake --build --preset release --target xnserve xnwalk >/dev/null
  else
    echo "walks: no bin/xnserve and bin/xnwalk in $build" >&2
    exit 1
  fi
fi
serve="$(cd "$build/bin" && pwd)/xnserve"
walk="$(cd "$build/bin" && pwd)/xnwalk"
bed="$root/scripts/netbed.sh"
export NETBED_NAME="$bedname"

# What the programs offer decides which cases run. The texts are read whole
# first: grep -q leaving a pipe early would fail the program under pipefail.
walk_help="$("$walk" --help 2>&1 || true)"
serve_help="$("$serve" --help 2>&1 || true)"
has_pipeline=0; grep -q -- '--pipeline' <<<"$walk_help" && has_pipeline=1
has_growth=0; grep -q -- '--parent-batch' <<<"$serve_help" && has_growth=1
has_connections=0; grep -q -- '--connections' <<<"$walk_help" && has_connections=1
has_flow=0; grep -q -- '--no-parent-flow' <<<"$walk_help" && has_flow=1
# The parent cases of the base exchange say so where the parent would flow.
noflow=""; [ "$has_flow" = 1 ] && noflow="--no-parent-flow"
growth_max=65536

tmp="$(mktemp -d)"
cleanup() {
  "$bed" down >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_server K PORT ARGS...: xnserve in serverK, waiting (bounded) for its
# "listening on" line.
start_server() {
  local k="$1" port="$2" fifo; shift 2
  fifo="$tmp/serve$k-$port.out"
  mkfifo "$fifo"
  "$bed" exec "server$k" -- "$serve" --listen "$("$bed" addr "server$k"):$port" --insecure-open --quiet "$@" \
    >"$fifo" 2>"$tmp/serve$k-$port.err" &
  echo $! >>"$tmp/servers.pids"
  exec 7<"$fifo"
  if ! read -r -t 20 _ <&7; then
    echo "walks: xnserve did not start in server$k: $(cat "$tmp/serve$k-$port.err")" >&2
    exit 1
  fi
  exec 7<&-
}

stop_servers() {
  local pid
  [ -f "$tmp/servers.pids" ] || return 0
  for pid in $(cat "$tmp/servers.pids"); do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $(cat "$tmp/servers.pids"); do wait "$pid" 2>/dev/null || true; done
  rm -f "$tmp/servers.pids" "$tmp"/serve*.out
}

# one_walk EXPECTED ARGS...: one xnwalk --count in the client; prints its
# crefs/s (from its summary), or "failed" when the walk fails or its count is
# wrong (said on standard error; the run goes on and exits 1 at the end).
one_walk() {
  local expected="$1" count rate; shift
  if ! count="$("$bed" exec client -- "$walk" --count --timeout 120 "$@" </dev/null 2>"$tmp/walk.err")"; then
    echo "walks: xnwalk $* failed: $(cat "$tmp/walk.err")" >&2; echo failed; return 0
  fi
  if [ "$count" != "$expected" ]; then
    echo "walks: xnwalk $* counted $count crefs, not $expected" >&2; echo failed; return 0
  fi
  rate="$(sed -n 's/.* \([0-9][0-9]*\) crefs\/s.*/\1/p' "$tmp/walk.err" | tail -1)"
  if [ -z "$rate" ]; then
    echo "walks: no crefs/s in xnwalk's summary: $(cat "$tmp/walk.err")" >&2; echo failed; return 0
  fi
  echo "$rate"
}
failures=0

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The cases: id, what, servers, expected count, port (7300: default server,
# 7301: server with parent growth), needs (plain, pipeline, growth), args.
srv() { local k out=""; for k in $(seq "$1"); do out="$out --server $("$bed" addr "server$k"):$2"; done; echo "$out"; }

cases() {
  local p=7300 g=7301 one=""
  # The plain cases ask for one batch at a time, whatever xnwalk's default.
  [ "$has_pipeline" = 1 ] && one="--pipeline 1"
  echo "range-1000|range 1 2000000, batch 1000|1|2000000|$p|plain|--batch 1000 $one range 1 2000000"
  echo "range-1000-pipe|range 1 2000000, batch 1000, pipelined|1|2000000|$p|pipeline|--batch 1000 --pipeline $depth range 1 2000000"
  echo "range-10000|range 1 2000000, batch 10000|1|2000000|$p|plain|--batch 10000 $one range 1 2000000"
  echo "range-10000-pipe|range 1 2000000, batch 10000, pipelined|1|2000000|$p|pipeline|--batch 10000 --pipeline $depth range 1 2000000"
  echo "long-10000-pipe|range 1 20000000, batch 10000, pipelined|1|20000000|$p|pipeline|--batch 10000 --pipeline $depth range 1 20000000"
  echo "long-10000-conn|the same, --connections 4|1|20000000|$p|connections|--batch 10000 --pipeline $depth --connections 4 range 1 20000000"
  # Four connections to the one server: four TCP streams ramp up at once.
  echo "range-1000-conn|range 1 2000000, batch 1000, pipelined, --connections 4|1|2000000|$p|connections|--batch 1000 --pipeline $depth --connections 4 range 1 2000000"
  echo "range-10000-conn|range 1 2000000, batch 10000, pipelined, --connections 4|1|2000000|$p|connections|--batch 10000 --pipeline $depth --connections 4 range 1 2000000"
  echo "rmp-1000|rangeMinusParent 1 2000000, parent 1..200000, batch 1000|1|1800000|$p|plain|--batch 1000 $noflow --parent-range 1:200000 rangeMinusParent 1 2000000"
  echo "rmp-1000-grow|the same, server --parent-batch $growth_max|1|1800000|$g|growth|--batch 1000 $noflow --parent-range 1:200000 rangeMinusParent 1 2000000"
  echo "rmp-1000-grow-pipe|the same, pipelined|1|1800000|$g|growth+pipeline|--batch 1000 --pipeline $depth $noflow --parent-range 1:200000 rangeMinusParent 1 2000000"
  # A parent of every 10th cref, streamed ahead of the asks, and as asked.
  echo "rmf-10000|rangeMinusParent 1 20000000, parent every 10th, batch 10000, parent flow|1|18000000|$p|flow|--batch 10000 --parent-range 10:20000000:10 rangeMinusParent 1 20000000"
  echo "rmf-10000-asked|the same, --no-parent-flow|1|18000000|$p|flow|--batch 10000 --no-parent-flow --parent-range 10:20000000:10 rangeMinusParent 1 20000000"
  echo "split-1000|range 1 8000000, 4 servers, --split, batch 1000|4|8000000|$p|plain|--split --batch 1000 $one range 1 8000000"
  echo "split-1000-pipe|the same, pipelined|4|8000000|$p|pipeline|--split --batch 1000 --pipeline $depth range 1 8000000"
  # Long enough (160 MB) that the links' slow start is a small part of it.
  echo "one-40m-pipe|range 1 40000000, one server, batch 10000, pipelined|1|40000000|$p|pipeline|--batch 10000 --pipeline $depth range 1 40000000"
  echo "split-40m-pipe|the same, 4 servers, --split|4|40000000|$p|pipeline|--split --batch 10000 --pipeline $depth range 1 40000000"
}

available() {
  case "$1" in
    plain) return 0 ;;
    pipeline) [ "$has_pipeline" = 1 ] ;;
    growth) [ "$has_growth" = 1 ] ;;
    growth+pipeline) [ "$has_growth" = 1 ] && [ "$has_pipeline" = 1 ] ;;
    connections) [ "$has_pipeline" = 1 ] && [ "$has_connections" = 1 ] ;;
    flow) [ "$has_flow" = 1 ] ;;
  esac
}
# Chosen by --only, or all of them.
chosen() { [ -z "$only" ] || [[ " $only " == *" $1 "* ]]; }

# What one round trip per batch allows: crefs / (round trips x RTT + bytes /
# link). A parent walk adds the server's parent exchanges: 20 crefs each, or
# 20 doubling up to the growth limit within one batch request.
model() {  # model ID RTT_MS LINK_BYTES_PER_S
  awk -v id="$1" -v rtt="$2" -v link="$3" -v gmax="$growth_max" 'BEGIN {
    r = rtt / 1000
    if (id ~ /^range-10000/) { n = 2000000; trips = n / 10000; bytes = 4 * n }
    else if (id ~ /^range-1000/) { n = 2000000; trips = n / 1000; bytes = 4 * n }
    else if (id ~ /^split/) { n = 8000000; trips = n / 1000 / 4; bytes = 4 * n / 4 }  # 4 links at once
    else if (id ~ /^rmp/) {
      n = 1800000; trips = n / 1000; bytes = 4 * 2000000
      if (id ~ /grow/) { got = 0; ask = 20; while (got <= 200000) { got += ask; trips++; ask = (ask * 2 > gmax) ? gmax : ask * 2 } }
      else trips += 200000 / 20 + 1
    }
    if (id ~ /pipe|conn|rmf/) { print "-"; exit }
    printf "%.0f", n / (trips * r + bytes / link)
  }'
}

fmt_m() { awk -v v="$1" 'BEGIN { if (v == "-" || v == "") print "-"; else printf (v < 1e5 ? "%.3f M" : "%.2f M"), v / 1e6 }'; }
fmt_share() { awk -v v="$1" -v l="$2" 'BEGIN { printf "%.1f%%", 100 * v * 4 / l }'; }

# The pipeline's start: bench/netbed/xnstart.cpp against the build's libraries.
start_tool=""
if [ -d "$build/lib" ] && grep -q xn_SetPipelineStart client/xn_client.h 2>/dev/null; then
  libdir="$(cd "$build/lib" && pwd)"
  if "${CXX:-c++}" -std=c++17 -O2 -I"$root" bench/netbed/xnstart.cpp -L"$libdir" -Wl,-rpath,"$libdir" \
      -lQORxn -lQORkernel -o "$tmp/xnstart" 2>"$tmp/xnstart.err"; then
    start_tool="$tmp/xnstart"
  else
    echo "walks: cannot build bench/netbed/xnstart.cpp (the pipeline's start is left out): $(head -3 "$tmp/xnstart.err")" >&2
  fi
fi
start_batches="100 1000 10000"

# start_walks RTT: server1's range walked growing from its start and at full
# depth, alternately, at each batch size; then the requests of a walk of 3.
start_walks() {
  local t="$1" b how out rate g f addr
  addr="$("$bed" addr server1):7300"
  echo
  echo "The pipeline's start: range 1 8000000, one server, depth $depth (crefs/s, median of $runs; spread)"
  echo
  echo "| Batch | growing from 2 | full depth from the start | growing / full depth |"
  echo "|---|---|---|---|"
  for b in $start_batches; do
    : >"$tmp/start-grow"; : >"$tmp/start-full"
    for _ in $(seq "$runs"); do
      for how in grow full; do
        if out="$("$bed" exec client -- "$start_tool" "$addr" "$b" "$depth" "$([ $how = grow ] && echo grow || echo "$depth")" 1 8000000 2>>"$tmp/start.err")"; then
          echo "$out" | sed -n 's/.* crefs_per_s \([0-9]*\).*/\1/p' >>"$tmp/start-$how"
        else
          echo "walks: xnstart failed: $(tail -1 "$tmp/start.err")" >&2; failures=$((failures + 1))
        fi
      done
    done
    g="$(median <"$tmp/start-grow")"; f="$(median <"$tmp/start-full")"
    echo "| $b | $(fmt_m "$g") ($(spread "$tmp/start-grow")) | $(fmt_m "$f") ($(spread "$tmp/start-full")) | $(awk -v g="$g" -v f="$f" 'BEGIN { printf "%.2fx", (f > 0) ? g / f : 0 }') |"
    echo "$t start-grow-$b ${g:-failed} -" >>"$results"
    echo "$t start-full-$b ${f:-failed} -" >>"$results"
  done
  for how in grow full; do
    out="$("$bed" exec client -- "$start_tool" "$addr" 1000 "$depth" "$([ $how = grow ] && echo grow || echo "$depth")" 1 3 2>>"$tmp/start.err" || true)"
    echo "$out" | awk -v h="$how" '{ printf "range 1 3, batch 1000, %s: %s batch requests, %.1f ms\n", (h == "grow" ? "growing" : "full depth"), $8, $4 * 1000 }'
  done
}
# The lowest and the highest of a file of numbers, in millions.
spread() { sort -n "$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f to %.2f M", lo / 1e6, hi / 1e6 }'; }

host_cpu="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "netbed walks: $host_cpu, $(nproc) CPUs; $runs run(s) a case; xnwalk --pipeline: $([ "$has_pipeline" = 1 ] && echo "depth $depth" || echo "not available"); xnserve --parent-batch: $([ "$has_growth" = 1 ] && echo "$growth_max" || echo "not available")"

results="$tmp/results"
: >"$results"
for target in $rtts; do
  "$bed" up --servers 4 --rtt-ms "$target" >/dev/null
  # The 2 million crefs of most walks are 8 MB: TCP's own pace over that
  # much, on a fresh connection, is the ceiling of a walk that short.
  kv="$("$bed" measure --server 1 --tries 3 --short-bytes 8000000 --kv)"
  rtt="$(echo "$kv" | sed -n 's/.* rtt_ms=\([^ ]*\).*/\1/p')"
  busy="$(echo "$kv" | sed -n 's/.* rtt_busy_ms=\([^ ]*\).*/\1/p')"
  link="$(echo "$kv" | sed -n 's/.* tcp_bytes_per_s=\([^ ]*\).*/\1/p')"
  short="$(echo "$kv" | sed -n 's/.* tcp_short_bytes_per_s=\([^ ]*\).*/\1/p')"
  echo "$target tcp-8mb $(awk -v v="$short" 'BEGIN { printf "%.0f", v / 4 }') $link" >>"$results"
  # The four links at once: on one machine their wirefilters share its CPUs.
  together="$("$bed" measure --together --tries 3 --kv | sed -n 's/.*together_tcp_bytes_per_s=\([^ ]*\).*/\1/p')"
  for k in 1 2 3 4; do
    start_server "$k" 7300
    if [ "$has_growth" = 1 ]; then start_server "$k" 7301 --parent-batch "$growth_max"; fi
  done
  echo
  awk -v t="$target" -v r="$rtt" -v b="$busy" -v l="$link" -v sh="$short" -v tg="$together" 'BEGIN {
    printf "round trip %s ms asked, %.2f ms measured idle (%.2f ms while the link is busy); raw TCP %.1f MB/s = %.1f M crefs/s;\n", t, r, b, l / 1e6, l / 4e6
    printf "8 MB on a fresh connection (slow start included): %.1f MB/s = %.1f M crefs/s, %.1f%% of the link\n", sh / 1e6, sh / 4e6, 100 * sh / l
    printf "the four links at once: raw TCP %.1f MB/s together = %.1f M crefs/s, %.2fx one link\n\n", tg / 1e6, tg / 4e6, tg / l }'
  echo "| Walk | crefs/s | share of the link | one round trip per batch allows |"
  echo "|---|---|---|---|"
  while IFS='|' read -r id what nserv expected port needs args; do
    chosen "$id" || continue
    if ! available "$needs"; then
      echo "| $what | not available | | |"
      echo "$target $id na" >>"$results"
      continue
    fi
    rates=""
    for _ in $(seq "$runs"); do
      # shellcheck disable=SC2046,SC2086
      rates="$rates $(one_walk "$expected" $(srv "$nserv" "$port") $args)"
    done
    if [[ "$rates" == *failed* ]]; then
      echo "| $what | failed | | |"
      echo "$target $id failed" >>"$results"
      failures=$((failures + 1))
      continue
    fi
    # shellcheck disable=SC2086
    med="$(echo $rates | tr ' ' '\n' | median)"
    m="$(model "$id" "$rtt" "$link")"
    echo "| $what | $(fmt_m "$med") | $(fmt_share "$med" "$link") | $(fmt_m "$m") |"
    # The split over four links is read against the four links together.
    if [ "$id" = split-40m-pipe ]; then echo "$target $id $med $together" >>"$results"
    else echo "$target $id $med $link" >>"$results"; fi
  done < <(cases)
  if [ -n "$start_tool" ]; then start_walks "$target"; fi
  stop_servers
  "$bed" down >/dev/null
done

# The targets, at every round trip: a share of the link, or a ratio of two
# cases; "not available" when a case did not run, "failed" when one failed.
get() { awk -v t="$1" -v id="$2" '$1 == t && $2 == id { print $3 }' "$results"; }
getlink() { awk -v t="$1" -v id="$2" '$1 == t && $2 == id { print $4 }' "$results"; }
target() {  # target LABEL RTT share CASE LIMIT | target LABEL RTT ratio CASE OVER LIMIT
  local label="$1" t="$2" kind="$3" a b lim value
  a="$(get "$t" "$4")"
  if [ "$kind" = share ]; then b="$(getlink "$t" "$4")"; lim="$5"; else b="$(get "$t" "$5")"; lim="$6"; fi
  if [ "$a" = failed ] || [ "$b" = failed ]; then
    echo "| $label | $t ms | | failed |"; return
  fi
  if [ "$a" = na ] || [ "$b" = na ] || [ -z "$a" ] || [ -z "$b" ]; then
    echo "| $label | $t ms | | not available |"; return
  fi
  if [ "$kind" = share ]; then
    value="$(awk -v v="$a" -v l="$b" 'BEGIN { printf "%.3f", v * 4 / l }')"
    echo "| $label | $t ms | $(fmt_share "$a" "$b") | $(awk -v v="$value" -v l="$lim" 'BEGIN { print (v >= l) ? "met" : "not met" }') |"
  else
    value="$(awk -v x="$a" -v y="$b" 'BEGIN { printf "%.2f", x / y }')"
    echo "| $label | $t ms | ${value}x | $(awk -v v="$value" -v l="$lim" 'BEGIN { print (v >= l) ? "met" : "not met" }') |"
  fi
}
# A case's share of the link, printed without a verdict.
info() {  # info LABEL RTT CASE
  local a b
  a="$(get "$2" "$3")"; b="$(getlink "$2" "$3")"
  case "$a" in
    failed) echo "| $1 | $2 ms | failed | - |" ;;
    na | "") echo "| $1 | $2 ms | not available | - |" ;;
    *) echo "| $1 | $2 ms | $(fmt_share "$a" "$b") | - |" ;;
  esac
}
echo
echo "| Target | round trip | this run | |"
echo "|---|---|---|---|"
for t in $rtts; do
  target "pipelined range, batch 1000, >= 60% of the link" "$t" share range-1000-pipe 0.6
  target "pipelined range, batch 1000, >= 10x depth 1" "$t" ratio range-1000-pipe range-1000 10
  info "(the same walk over --connections 4)" "$t" range-1000-conn
  target "pipelined range, batch 10000, >= 60% of the link" "$t" share range-10000-pipe 0.6
  # Not targets: how far TCP itself gets with the walk's 8 MB, to read the one above by,
  # and the same walk over four connections, whose streams ramp up together.
  echo "| (raw TCP, 8 MB on a fresh connection: for reading the line above) | $t ms | $(fmt_share "$(get "$t" tcp-8mb)" "$(getlink "$t" tcp-8mb)") | - |"
  info "(the same walk over --connections 4)" "$t" range-10000-conn
  target "the same over 20000000 crefs, >= 60% of the link" "$t" share long-10000-pipe 0.6
  target "rangeMinusParent with parent growth >= 5x without, batch 1000" "$t" ratio rmp-1000-grow rmp-1000 5
  target "rangeMinusParent with parent growth >= 0.8x plain range, batch 1000" "$t" ratio rmp-1000-grow range-1000 0.8
  target "split over 4 servers >= 3x one server, batch 1000" "$t" ratio split-1000 range-1000 3
  target "rangeMinusParent, parent every 10th, parent flow, batch 10000, >= 30% of the link" "$t" share rmf-10000 0.3
  target "the same >= 20x without the parent flow" "$t" ratio rmf-10000 rmf-10000-asked 20
  target "split over 4 servers, pipelined, batch 10000, 40000000 crefs, >= 3x one server" "$t" ratio split-40m-pipe one-40m-pipe 3
  target "the same, >= 0.6x the four links' raw TCP together" "$t" share split-40m-pipe 0.6
  target "--connections 4 >= 0.9x one connection, pipelined, batch 1000" "$t" ratio range-1000-conn range-1000-pipe 0.9
  target "--connections 4 >= 0.9x one connection, pipelined, batch 10000" "$t" ratio range-10000-conn range-10000-pipe 0.9
  target "the same over 20000000 crefs" "$t" ratio long-10000-conn long-10000-pipe 0.9
  if [ -n "$start_tool" ]; then
    for b in $start_batches; do
      target "pipeline growing from its start >= full depth from the start, batch $b" "$t" ratio "start-grow-$b" "start-full-$b" 1
    done
  fi
done
if [ "$failures" -gt 0 ]; then
  echo "walks: $failures case(s) failed" >&2
  exit 1
fi
