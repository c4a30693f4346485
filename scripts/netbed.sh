#!/usr/bin/env bash
# The network test bed: one client host and N server hosts, each in a network
# namespace of its own, on one bridge. Each server's link runs through a hub
# (vde_switch --hub) and a wirefilter that delays its packets, in whole
# milliseconds; the client's link is not delayed. Needs root, iproute2,
# iputils-ping, vde2 and a C++ compiler (scripts/deps.sh all installs them).
#
#   scripts/netbed.sh up [--name NAME] [--servers N] [--delay-ms MS | --rtt-ms MS]
#       --delay-ms MS  delay each direction of every server link by MS ms
#       --rtt-ms MS    add MS ms (rounded to whole ms) to every server link's
#                      round trip, split over the two directions
#   scripts/netbed.sh exec [--name NAME] HOST -- CMD...
#       run CMD in HOST's namespace: client, server1 .. serverN
#   scripts/netbed.sh addr [--name NAME] HOST     the IPv4 address of HOST
#   scripts/netbed.sh measure [--name NAME] [--server K] [--seconds S]
#                             [--tries N] [--short-bytes B] [--kv]
#                             [--together]
#       the idle ping round trip from the client to each server (or server K;
#       the median of 200 pings), the round trip while the link is busy, and
#       the raw TCP throughput from the server to the client (one stream, S
#       seconds, default 2; the best of N tries, default 1); with
#       --short-bytes, also that of B bytes on a fresh connection (what TCP
#       makes of a short transfer, its slow start included; the best of N);
#       --kv prints one line of key=value per server; with --together, the
#       streams of all the servers (or of the one) run at once instead, S
#       seconds each, and their sum is printed as well: what the bed's links
#       carry together on this machine (the best sum of N tries)
#   scripts/netbed.sh run [up options] -- CMD...
#       bring a bed up, run CMD (on this host, with NETBED_NAME set), and tear
#       the bed down however CMD ends
#   scripts/netbed.sh down [--name NAME | --all]
#       tear a bed down, also what a crashed run left: its namespaces, with
#       every process in them, its devices and its state directory
#
# The hosts are 10.77.0.1 (client) and 10.77.0.(K+1) (server K), /24; these
# addresses exist only inside the bed's namespaces. The namespaces are named
# xnbed-NAME-net (the bridge, the hubs and the wirefilters), xnbed-NAME-client
# and xnbed-NAME-serverK. NAME defaults to "bed".
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
prefix="xnbed"
subnet="10.77.0"
statebase="${TMPDIR:-/tmp}"

die() { echo "netbed: $*" >&2; exit 1; }
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit "${1:-2}"; }

ns_net() { echo "$prefix-$name-net"; }
ns_host() { echo "$prefix-$name-$1"; }
statedir() { echo "$statebase/$prefix-$name"; }

check_name() {
  [[ "$name" =~ ^[a-z0-9]{1,16}$ ]] || die "a bed's name is 1 to 16 letters or digits, not '$name'"
}

host_index() {  # client -> 1, serverK -> K+1
  case "$1" in
    client) echo 1 ;;
    server[0-9]*) echo $(( ${1#server} + 1 )) ;;
    *) die "no host '$1': client or server1 .. serverN" ;;
  esac
}
host_addr() { echo "$subnet.$(host_index "$1")"; }
host_mac() { printf '02:77:00:00:00:%02x' "$(host_index "$1")"; }

servers_of_bed() { cat "$(statedir)/servers" 2>/dev/null || echo 0; }

require_bed() {
  [ -f "$(statedir)/servers" ] && ip netns list | grep -qx "$(ns_host client)\( .*\)\?" \
    || die "no bed '$name' is up (scripts/netbed.sh up --name $name)"
}

nsx() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

# ---- down -----------------------------------------------------------------

kill_ns_processes() {  # every process in the namespace; they are all the bed's
  local ns="$1" pids tries
  pids="$(ip netns pids "$ns" 2>/dev/null || true)"
  [ -n "$pids" ] || return 0
  kill -TERM $pids 2>/dev/null || true
  for tries in $(seq 50); do
    pids="$(ip netns pids "$ns" 2>/dev/null || true)"
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086
    kill -0 $pids 2>/dev/null || return 0
    sleep 0.1  # bounded wait for the processes to end, not synchronisation
  done
  kill -KILL $pids 2>/dev/null || true
}

down_bed() {
  local ns dir
  dir="$(statedir)"
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^$prefix-$name-(net|client|server[0-9]+)\$" || true); do
    kill_ns_processes "$ns"
  done
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^$prefix-$name-(net|client|server[0-9]+)\$" || true); do
    ip netns delete "$ns" 2>/dev/null || true
  done
  # Every process of the bed runs in one of its namespaces, so none is left.
  rm -rf "$dir"
}

cmd_down() {
  local all=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --name) name="$2"; shift 2 ;;
      --all) all=1; shift ;;
      *) usage ;;
    esac
  done
  if [ "$all" = 1 ]; then
    local n
    for n in $( { ip netns list | awk '{print $1}' | sed -n "s/^$prefix-\([a-z0-9]*\)-\(net\|client\|server[0-9]*\)\$/\1/p";
                  for d in "$statebase/$prefix-"*; do [ -d "$d" ] && basename "$d" | sed "s/^$prefix-//"; done; } | sort -u); do
      name="$n"; down_bed
    done
  else
    check_name; down_bed
  fi
}

# ---- up -------------------------------------------------------------------

add_host() {  # add_host HOST DEVICE_IN_NET: the host's namespace and its veth
  local host="$1" dev="$2" ns
  ns="$(ns_host "$host")"
  ip netns add "$ns"
  nsx "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip -n "$ns" link set lo up
  ip -n "$(ns_net)" link add "$dev" type veth peer name eth0 netns "$ns"
  ip -n "$ns" link set eth0 address "$(host_mac "$host")"
  ip -n "$ns" addr add "$(host_addr "$host")/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$(ns_net)" link set "$dev" up
}

wait_ping() {  # bounded: the link is up once one ping goes through
  local from="$1" to="$2" tries
  for tries in $(seq 40); do
    nsx "$(ns_host "$from")" ping -q -n -c 1 -W 1 "$(host_addr "$to")" >/dev/null 2>&1 && return 0
  done
  return 1
}

cmd_up() {
  local servers=1 lr=0 rl=0 k dir net
  while [ $# -gt 0 ]; do
    case "$1" in
      --name) name="$2"; shift 2 ;;
      --servers) servers="$2"; shift 2 ;;
      --delay-ms)
        [[ "$2" =~ ^[0-9]+$ ]] || die "--delay-ms takes whole milliseconds, not '$2'"
        lr="$2"; rl="$2"; shift 2 ;;
      --rtt-ms)
        local add
        add="$(awk -v r="$2" 'BEGIN { if (r !~ /^[0-9]+(\.[0-9]+)?$/) exit 1; printf "%d", r + 0.5 }')" \
          || die "--rtt-ms takes milliseconds, not '$2'"
        lr=$(( (add + 1) / 2 )); rl=$(( add / 2 )); shift 2 ;;
      *) usage ;;
    esac
  done
  check_name
  [[ "$servers" =~ ^[0-9]+$ ]] && [ "$servers" -ge 1 ] && [ "$servers" -le 200 ] \
    || die "--servers is 1 to 200, not '$servers'"
  [ "$(id -u)" -eq 0 ] || die "the bed needs root (network namespaces and tap devices)"
  local tool
  for tool in ip ping vde_switch wirefilter; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (scripts/deps.sh all installs it)"
  done
  ip netns list | grep -q "^$prefix-$name-" && die "a bed '$name' is up already (scripts/netbed.sh down --name $name)"

  dir="$(statedir)"
  rm -rf "$dir"
  mkdir -p "$dir"
  trap 'echo "netbed: up failed; tearing the bed down" >&2; down_bed' EXIT
  trap 'exit 130' INT TERM

  net="$(ns_net)"
  ip netns add "$net"
  nsx "$net" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip -n "$net" link set lo up
  ip -n "$net" link add br0 type bridge forward_delay 0 stp_state 0
  ip -n "$net" link set br0 up

  add_host client c0
  ip -n "$net" link set c0 master br0

  # Each server: its veth on a bridge of its own with tap aK, the hub on aK,
  # the wirefilter from the hub to tap bK, and bK on the main bridge.
  for k in $(seq "$servers"); do
    add_host "server$k" "s$k"
    ip -n "$net" link add "br$k" type bridge forward_delay 0 stp_state 0
    nsx "$net" ip tuntap add dev "a$k" mode tap
    nsx "$net" ip tuntap add dev "b$k" mode tap
    ip -n "$net" link set "s$k" master "br$k"
    ip -n "$net" link set "a$k" master "br$k"
    ip -n "$net" link set "b$k" master br0
    ip -n "$net" link set "a$k" up
    ip -n "$net" link set "b$k" up
    ip -n "$net" link set "br$k" up
    nsx "$net" vde_switch --daemon --hub --tap "a$k" --sock "$dir/hub$k" \
      --pidfile "$dir/hub$k.pid" </dev/null >"$dir/hub$k.log" 2>&1
    # wirefilter reads commands from its standard input and ends at its end:
    # it is fed from a sleep that never ends.
    nsx "$net" setsid -f sh -c "echo \$\$ >'$dir/wire$k.pgid'; sleep infinity | wirefilter -v '$dir/hub$k:tap://b$k' -d LR$lr -d RL$rl" \
      </dev/null >"$dir/wire$k.log" 2>&1
  done

  # Static ARP entries: every host knows every other one.
  local hosts=(client) h o
  for k in $(seq "$servers"); do hosts+=("server$k"); done
  for h in "${hosts[@]}"; do
    for o in "${hosts[@]}"; do
      [ "$h" = "$o" ] || echo "neigh replace $(host_addr "$o") lladdr $(host_mac "$o") dev eth0 nud permanent"
    done | ip -n "$(ns_host "$h")" -batch -
  done

  echo "$servers" >"$dir/servers"
  echo "$lr $rl" >"$dir/delay"
  for k in $(seq "$servers"); do
    wait_ping client "server$k" || die "server$k does not answer pings (see $dir/wire$k.log)"
  done
  trap - EXIT INT TERM
  echo "netbed: bed '$name' up: client $(host_addr client), $servers server(s) $(host_addr server1)..$(host_addr "server$servers"), delay ${lr}+${rl} ms per round trip"
}

# ---- exec, addr -----------------------------------------------------------

cmd_exec() {
  local host=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --name) name="$2"; shift 2 ;;
      --) shift; break ;;
      *) [ -z "$host" ] || usage; host="$1"; shift ;;
    esac
  done
  [ -n "$host" ] && [ $# -gt 0 ] || usage
  check_name; require_bed
  local idx; idx="$(host_index "$host")"
  [ "$idx" -le $(( $(servers_of_bed) + 1 )) ] || die "bed '$name' has $(servers_of_bed) server(s), no $host"
  exec ip netns exec "$(ns_host "$host")" "$@"
}

cmd_addr() {
  local host=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --name) name="$2"; shift 2 ;;
      *) [ -z "$host" ] || usage; host="$1"; shift ;;
    esac
  done
  [ -n "$host" ] || usage
  check_name
  host_addr "$host"
}

# ---- measure --------------------------------------------------------------

xnlink_tool() {  # built once per bed, from bench/netbed/xnlink.cpp
  local bin; bin="$(statedir)/xnlink"
  if [ ! -x "$bin" ]; then
    local cxx="${CXX:-}"
    [ -n "$cxx" ] || cxx="$(command -v c++ || command -v g++ || command -v clang++)" || die "no C++ compiler for xnlink"
    "$cxx" -std=c++17 -O2 -o "$bin" "$root/bench/netbed/xnlink.cpp" || die "cannot build xnlink"
  fi
  echo "$bin"
}

ping_rtt() {  # ping_rtt FROM TO COUNT: "min median max" in ms
  # The median, not the mean: a few pings that wait behind a busy CPU would
  # move the mean far from what a walk's round trips take.
  nsx "$(ns_host "$1")" ping -n -c "$3" -i 0.01 -W 2 "$(host_addr "$2")" 2>/dev/null \
    | sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' | sort -g \
    | awk '{ v[NR] = $1 } END { if (NR) print v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }'
}

blast_one() {  # blast_one K SECONDS [BYTES]: "BYTES_PER_S BUSY_RTT_MS", one stream
  # With BYTES, exactly that many on the fresh connection instead of SECONDS' worth.
  local k="$1" secs="$2" bytes="${3:-}" bin dir fifo line port pingpid
  local how=(send "$secs")
  [ -z "$bytes" ] || how=(send-bytes "$bytes")
  bin="$(xnlink_tool)"; dir="$(statedir)"
  # The bulk of a walk flows from the server to the client: so does this.
  fifo="$dir/sink$k.fifo"; rm -f "$fifo"; mkfifo "$fifo"
  nsx "$(ns_host client)" "$bin" sink "$(host_addr client):0" >"$fifo" 2>"$dir/sink$k.err" &
  local sinkpid=$!
  exec 9<"$fifo"
  read -r -t 10 line <&9 || die "xnlink sink did not start: $(cat "$dir/sink$k.err")"
  exec 9<&-
  rm -f "$fifo"
  port="${line##*:}"
  ping_rtt client "server$k" "$(awk -v s="$secs" 'BEGIN { printf "%d", s * 50 }')" >"$dir/busyping$k" &
  pingpid=$!
  nsx "$(ns_host "server$k")" "$bin" "${how[0]}" "$(host_addr client):$port" "${how[1]}" >"$dir/blast$k.out" \
    || die "xnlink send failed"
  wait "$sinkpid" || die "xnlink sink failed: $(cat "$dir/sink$k.err")"
  wait "$pingpid" || true
  echo "$(awk '{ print $6 }' "$dir/blast$k.out") $(awk '{ print $2 }' "$dir/busyping$k")"
}

measure_one() {  # measure_one K SECONDS TRIES KV [SHORT_BYTES]
  local k="$1" secs="$2" tries="$3" kv="$4" short="${5:-}" idle best="0 nan" r shortbest=0
  idle="$(ping_rtt client "server$k" 200)"
  [ -n "$idle" ] || die "server$k does not answer pings"
  # The link's throughput is the best of the tries: on a busy machine a try
  # can lose the CPU that the wirefilter needs.
  for _ in $(seq "$tries"); do
    r="$(blast_one "$k" "$secs")"
    best="$(printf '%s\n%s\n' "$best" "$r" | sort -g -k1,1 | tail -1)"
  done
  if [ -n "$short" ]; then
    for _ in $(seq "$tries"); do
      r="$(blast_one "$k" "$secs" "$short")"
      shortbest="$(printf '%s\n%s\n' "$shortbest" "${r%% *}" | sort -g | tail -1)"
    done
  fi
  set -- $idle; local imin="$1" iavg="$2" imax="$3"
  set -- $best; local tput="$1" bavg="${2:-nan}"
  if [ "$kv" = 1 ]; then
    local extra=""
    [ -z "$short" ] || extra=" tcp_short_bytes=$short tcp_short_bytes_per_s=$shortbest"
    echo "server=$k addr=$(host_addr "server$k") rtt_min_ms=$imin rtt_ms=$iavg rtt_max_ms=$imax rtt_busy_ms=$bavg tcp_bytes_per_s=$tput$extra"
  else
    awk -v k="$k" -v a="$(host_addr "server$k")" -v mn="$imin" -v av="$iavg" -v b="$bavg" -v t="$tput" -v n="$tries" 'BEGIN {
      of = ""; if (n > 1) of = ", the best of " n
      printf "netbed: server%s %s: round trip %.3f ms idle (median; min %.3f), %s ms while busy; raw TCP %.1f MB/s (%.1f M crefs/s at 4 bytes)%s\n",
        k, a, av, mn, b, t / 1e6, t / 4e6, of }'
    [ -z "$short" ] || awk -v k="$k" -v n="$short" -v t="$shortbest" 'BEGIN {
      printf "netbed: server%s: %d bytes on a fresh connection: %.1f MB/s\n", k, n, t / 1e6 }'
  fi
}

measure_together() {  # measure_together SECONDS TRIES KV K...: one stream per server, all at once
  local secs="$1" tries="$2" kv="$3" k sum best=0 bestline="" line dir
  shift 3
  dir="$(statedir)"
  xnlink_tool >/dev/null  # built before the streams start, not by each of them
  for _ in $(seq "$tries"); do
    for k in "$@"; do blast_one "$k" "$secs" >"$dir/together$k" & done
    wait
    sum=0; line=""
    for k in "$@"; do
      read -r r _ <"$dir/together$k" || r=0
      sum="$(awk -v a="$sum" -v b="${r:-0}" 'BEGIN { printf "%.0f", a + b }')"
      line="$line server$k=${r:-0}"
    done
    if awk -v a="$sum" -v b="$best" 'BEGIN { exit !(a > b) }'; then best="$sum"; bestline="$line"; fi
  done
  if [ "$kv" = 1 ]; then
    echo "servers=$# together_tcp_bytes_per_s=$best$bestline"
  else
    awk -v n="$#" -v t="$best" -v each="$bestline" -v tries="$tries" 'BEGIN {
      of = ""; if (tries > 1) of = ", the best of " tries
      gsub(/=/, " ", each)
      printf "netbed: %d stream(s) at once, one per server: raw TCP %.1f MB/s together (%.1f M crefs/s)%s;%s bytes/s\n",
        n, t / 1e6, t / 4e6, of, each }'
  fi
}

cmd_measure() {
  local only="" secs=2 tries=1 kv=0 short="" together=0 k
  while [ $# -gt 0 ]; do
    case "$1" in
      --together) together=1; shift ;;
      --name) name="$2"; shift 2 ;;
      --server) only="$2"; shift 2 ;;
      --seconds) secs="$2"; shift 2 ;;
      --tries) tries="$2"; shift 2 ;;
      --short-bytes) short="$2"; shift 2 ;;
      --kv) kv=1; shift ;;
      *) usage ;;
    esac
  done
  [[ "$tries" =~ ^[1-9][0-9]*$ ]] || die "--tries is a count, not '$tries'"
  [ -z "$short" ] || [[ "$short" =~ ^[1-9][0-9]*$ ]] || die "--short-bytes is a count, not '$short'"
  check_name; require_bed
  if [ "$together" = 1 ]; then
    if [ -n "$only" ]; then measure_together "$secs" "$tries" "$kv" "$only"
    else
      # shellcheck disable=SC2046
      measure_together "$secs" "$tries" "$kv" $(seq "$(servers_of_bed)")
    fi
    return
  fi
  if [ -n "$only" ]; then
    measure_one "$only" "$secs" "$tries" "$kv" "$short"
  else
    for k in $(seq "$(servers_of_bed)"); do measure_one "$k" "$secs" "$tries" "$kv" "$short"; done
  fi
}

# ---- run ------------------------------------------------------------------

cmd_run() {
  local up_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    [ "$1" = "--name" ] && name="$2"
    up_args+=("$1"); shift
  done
  [ $# -gt 1 ] || usage
  shift
  check_name
  trap 'down_bed' EXIT
  trap 'exit 130' INT TERM
  cmd_up "${up_args[@]}"
  trap 'down_bed' EXIT
  # CMD runs in the background so that a signal is handled at once, not when
  # CMD ends; the bed's teardown ends it too, if it is in the bed.
  NETBED_NAME="$name" "$@" &
  local child=$! status=0
  trap 'kill -TERM "$child" 2>/dev/null; exit 130' INT TERM
  wait "$child" || status=$?
  exit "$status"
}

name="${NETBED_NAME:-bed}"
[ $# -gt 0 ] || usage
cmd="$1"; shift
case "$cmd" in
  up) cmd_up "$@" ;;
  down) cmd_down "$@" ;;
  exec) cmd_exec "$@" ;;
  addr) cmd_addr "$@" ;;
  measure) cmd_measure "$@" ;;
  run) cmd_run "$@" ;;
  -h|--help|help) usage 0 2>&1 ;;
  *) usage ;;
esac
