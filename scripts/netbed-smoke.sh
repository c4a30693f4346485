#!/usr/bin/env bash
# A short walk across the network test bed, so that the bed keeps working:
# a client and one server host, no delay; xnserve in the server's namespace,
# xnwalk --count in the client's, the count checked; the link measured once
# (a stream and a short transfer); the bed torn down however the run ends,
# and checked to be gone.
# Usage: scripts/netbed-smoke.sh [BUILD_DIR]   (default build/, as
# scripts/test.sh makes it; xnserve and xnwalk are built there if missing,
# with JOBS parallel jobs, default one per CPU)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
bed=scripts/netbed.sh
export NETBED_NAME="smoke$$"

if [ ! -x "$build/bin/xnserve" ] || [ ! -x "$build/bin/xnwalk" ]; then
  if [ "$build" = build ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default --target xnserve xnwalk -j "${JOBS:-$(nproc)}" >/dev/null
  else
    echo "netbed smoke: no xnserve and xnwalk in $build/bin" >&2
    exit 1
  fi
fi
serve="$(cd "$build/bin" && pwd)/xnserve"
walk="$(cd "$build/bin" && pwd)/xnwalk"

tmp="$(mktemp -d)"
cleanup() {
  "$bed" down >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$bed" up --servers 1
"$bed" measure --seconds 0.5 --short-bytes 1000000

addr="$("$bed" addr server1)"
mkfifo "$tmp/serve.out"
"$bed" exec server1 -- "$serve" --listen "$addr:0" --insecure-open --quiet >"$tmp/serve.out" 2>"$tmp/serve.err" &
servepid=$!
exec 8<"$tmp/serve.out"
if ! read -r -t 20 line <&8; then
  echo "netbed smoke: xnserve did not start: $(cat "$tmp/serve.err")" >&2
  exit 1
fi
server="${line#listening on }"
echo "netbed smoke: xnserve $line in server1"

count="$("$bed" exec client -- "$walk" --server "$server" --batch 1000 --timeout 20 --count range 1 100000)"
if [ "$count" != 100000 ]; then
  echo "netbed smoke: the walk across the bed counted '$count' crefs, not 100000" >&2
  exit 1
fi
echo "netbed smoke: xnwalk in client counted $count crefs from $server"

kill -TERM "$servepid"
status=0
wait "$servepid" || status=$?
exec 8<&-
if [ "$status" != 0 ]; then
  echo "netbed smoke: xnserve exited $status after SIGTERM: $(cat "$tmp/serve.err")" >&2
  exit 1
fi

"$bed" down
if ip netns list | grep -q "^xnbed-$NETBED_NAME-"; then
  echo "netbed smoke: namespaces left after down: $(ip netns list | grep "^xnbed-$NETBED_NAME-" | tr '\n' ' ')" >&2
  exit 1
fi
echo "netbed smoke: ok"
