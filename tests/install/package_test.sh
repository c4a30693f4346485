#!/usr/bin/env bash
# The Debian packages as an operator gets them (label "package"): built by
# scripts/package.sh, checked by lintian (an error fails), installed with
# dpkg into a fresh root of the test's own (the machine's own packages stay
# as they were), the service's command line taken from the packaged unit and
# started from that root, walked with the packaged xnwalk and the packaged
# Python module, reloaded with the unit's ExecReload, stopped with its
# KillSignal; the example plugin built against the packaged headers and
# served; the unit verified and rated by systemd-analyze; then every package
# purged, leaving nothing behind.
#
#   package_test.sh SOURCE_DIR WORK_DIR
#
# Exits 77 (skipped, saying why) without the tools it needs: dpkg, dpkg-deb,
# dpkg-shlibdeps and file (dpkg-dev, file), cpack, lintian and systemd-analyze
# (scripts/deps.sh all installs those that Debian's packages have).
set -euo pipefail
src="$1"
work="$2"
skip=77

for tool in dpkg dpkg-deb dpkg-shlibdeps file cpack cmake lintian systemd-analyze; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is missing: the packages cannot be built and checked here (scripts/deps.sh all)"
    exit $skip
  fi
done

mkdir -p "$work"
root="$work/root"
rm -rf "$root"
pids=()
finish() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}
trap finish EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# Waits, within a generous bound, until FILE holds TEXT.
wait_for_text() {
  local file="$1" text="$2" i
  for ((i = 0; i < 3000; i++)); do
    if [ -f "$file" ] && grep -qF -- "$text" "$file"; then return 0; fi
    sleep 0.01
  done
  echo "--- $file:" >&2
  cat "$file" >&2 || true
  return 1
}

step "building the packages"
# Half the cores: the other tests go on meanwhile.
cores="$(nproc 2>/dev/null || echo 2)"
export CMAKE_BUILD_PARALLEL_LEVEL=$((cores > 3 ? cores / 2 : 2))
mapfile -t debs < <("$src/scripts/package.sh" "$work/build" 2>"$work/package.log") ||
  { cat "$work/package.log" >&2; fail "scripts/package.sh failed"; }
[ "${#debs[@]}" -gt 0 ] || fail "no package was made"
printf '%s\n' "${debs[@]}"
deb_of() {
  local d
  for d in "${debs[@]}"; do
    case "$(basename "$d")" in "$1"_*) echo "$d" && return 0 ;; esac
  done
  fail "no package $1 among ${debs[*]}"
}
for name in libqorxn2 libqorxn-dev qorxn-server qorxn-tools; do deb_of "$name" >/dev/null; done

step "control fields"
for deb in "${debs[@]}"; do
  for field in Package Version Section Priority Maintainer Description Depends; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "$(basename "$deb") has no $field"
  done
done
# Depends from dpkg-shlibdeps (the C library) beside this tree's own library.
server_depends="$(dpkg-deb -f "$(deb_of qorxn-server)" Depends)"
case "$server_depends" in *libqorxn2*libc6*) ;; *) fail "qorxn-server Depends: $server_depends" ;; esac
dpkg-deb --ctrl-tarfile "$(deb_of qorxn-server)" | tar -xO ./conffiles | grep -qx /etc/qorxn/xnserve.conf ||
  fail "/etc/qorxn/xnserve.conf is not a conffile of qorxn-server"
dpkg-deb --ctrl-tarfile "$(deb_of libqorxn2)" | tar -xO ./shlibs | grep -q "^libQORxn 2 libqorxn2 " ||
  fail "libqorxn2 has no shlibs line for libQORxn.so.2"

step "lintian"
lintian_out="$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true)"
[ -z "$lintian_out" ] || echo "$lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then fail "lintian reports errors"; fi

step "installing into a fresh root"
# dpkg's own database in the root; the maintainer scripts (ldconfig's
# call, which the loader does not need here) run outside it, since the root
# holds no shell of its own. The machine's libraries stand in for the
# dependencies the root does not hold.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root=(dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null)
[ "$(id -u)" -eq 0 ] || dpkg_root+=(--force-not-root)
"${dpkg_root[@]}" -i "${debs[@]}" >"$work/dpkg-install.log" 2>&1 ||
  { cat "$work/dpkg-install.log" >&2; fail "dpkg -i into $root failed"; }
for f in usr/bin/xnserve usr/bin/xnwalk usr/bin/xnpasswd etc/qorxn/xnserve.conf lib/systemd/system/xnserve.service \
  usr/share/bash-completion/completions/xnwalk usr/lib/x86_64-linux-gnu/pkgconfig/qorxn.pc \
  usr/share/qorxn/examples/xn_evensPlugin.cpp; do
  [ -e "$root/$f" ] || fail "$f is not installed"
done
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
export LD_LIBRARY_PATH="$root/usr/lib/$multiarch"

unit="$root/lib/systemd/system/xnserve.service"
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
# A path of the unit, as it lies in the root.
in_root() {
  local w
  for w in "$@"; do
    if [[ "$w" == /* && -e "$root$w" ]]; then printf '%s\n' "$root$w"; else printf '%s\n' "$w"; fi
  done
}

step "the service's command line, from the unit"
exec_start="$(unit_value ExecStart)"
[ -n "$exec_start" ] || fail "the unit has no ExecStart"
read -r -a start_words <<<"$exec_start"
mapfile -t command < <(in_root "${start_words[@]}")
echo "ExecStart=$exec_start"
# The packaged file listens on 127.0.0.1:7300; a free port instead, given on
# the command line (which wins over the file), lets this run beside anything.
"${command[@]}" --listen 127.0.0.1:0 >"$work/serve.out" 2>"$work/serve.err" &
pids+=($!)
server_pid=$!
wait_for_text "$work/serve.out" "listening on " || fail "the service did not start: $(cat "$work/serve.err")"
address="$(sed -n 's/^listening on //p' "$work/serve.out")"
echo "listening on $address"

walk_expect() {
  local expected="$1"
  shift
  local out
  out="$("$root/usr/bin/xnwalk" --server "$address" "$@" 2>&1)" || fail "xnwalk $*: $out"
  [ "$out" = "$expected" ] || fail "xnwalk $*: '$out', not '$expected'"
}
walk_expect "$(printf '1\n2\n3\n4\n5')" range 1 5

if [ -n "$(find "$root/usr/lib/python3/dist-packages/qorxn" -name '_core*.so' 2>/dev/null)" ]; then
  step "the Python package"
  py="$(PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c \
    "import qorxn; print(list(qorxn.walk('$address', 'range', 1, 4)))" 2>&1)" || fail "python3: $py"
  [ "$py" = "[1, 2, 3, 4]" ] || fail "the Python walk gave $py"
fi

step "reload: the unit's ExecReload"
exec_reload="$(unit_value ExecReload)"
read -r -a reload_words <<<"${exec_reload//\$MAINPID/$server_pid}"
"${reload_words[@]}" || fail "ExecReload=$exec_reload failed"
wait_for_text "$work/serve.err" "SIGHUP: " || fail "no reload in the log"
kill -0 "$server_pid" || fail "the reload ended the server"
walk_expect "$(printf '6\n7')" range 6 7

step "stop: the unit's KillSignal"
kill_signal="$(unit_value KillSignal)"
kill -s "${kill_signal#SIG}" "$server_pid"
status=0
wait "$server_pid" || status=$?
[ "$status" -eq 0 ] || fail "xnserve exited $status on $kill_signal"
grep -qx "xnserve: stopped" "$work/serve.err" || fail "no 'stopped' line: $(cat "$work/serve.err")"

step "the example plugin, built against the packaged library"
# Under the work folder: xnserve loads a plugin only from folders that no
# one else may write.
plugin_build="$work/plugin"
rm -rf "$plugin_build"
cmake -S "$root/usr/share/qorxn/examples" -B "$plugin_build" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_BUILD_TYPE=Release >"$work/plugin.log" 2>&1 &&
  cmake --build "$plugin_build" >>"$work/plugin.log" 2>&1 ||
  { cat "$work/plugin.log" >&2; fail "the example plugin did not build"; }
chmod -R go-w "$work"
"$root/usr/bin/xnserve" --listen 127.0.0.1:0 --load "$plugin_build/xn_evens.so" >"$work/plugin.out" \
  2>"$work/plugin.err" &
pids+=($!)
plugin_pid=$!
wait_for_text "$work/plugin.out" "listening on " || fail "xnserve --load: $(cat "$work/plugin.err")"
address="$(sed -n 's/^listening on //p' "$work/plugin.out")"
walk_expect "$(printf '2\n4\n6')" evens 1 7
kill -TERM "$plugin_pid"
wait "$plugin_pid" || fail "xnserve with the plugin did not stop cleanly"

step "systemd-analyze"
# verify wants the unit's programs where it names them: a copy whose
# paths point into the root, with the manual pages it names checked here.
verify_dir="$work/verify"
rm -rf "$verify_dir"
mkdir -p "$verify_dir"
sed -e "s|^\(Exec[A-Za-z]*=\)\(/usr/bin/\)|\1$root\2|" "$unit" >"$verify_dir/xnserve.service"
verify_out="$(systemd-analyze verify --man=no "$verify_dir/xnserve.service" 2>&1)" ||
  fail "systemd-analyze verify: $verify_out"
[ -z "$verify_out" ] || fail "systemd-analyze verify: $verify_out"
for page in $(unit_value Documentation); do
  [[ "$page" =~ ^man:([^\(]+)\(([0-9])\)$ ]] || continue
  name="${BASH_REMATCH[1]}" section="${BASH_REMATCH[2]}"
  ls "$root/usr/share/man/man$section/$name.$section"* >/dev/null 2>&1 ||
    fail "the unit names man:$name($section), which no package installs"
done
security="$(systemd-analyze security --offline=true "$unit" 2>&1 || true)"
score="$(sed -n 's/.*Overall exposure level for xnserve.service: \([0-9.]*\).*/\1/p' <<<"$security")"
[ -n "$score" ] || fail "no exposure level: $security"
echo "exposure level $score"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure level $score, above 2.0"

step "purging"
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done
"${dpkg_root[@]}" --purge "${packages[@]}" >"$work/dpkg-purge.log" 2>&1 ||
  { cat "$work/dpkg-purge.log" >&2; fail "dpkg --purge failed"; }
left="$(cd "$root" && find . -mindepth 1 \( -path ./var/lib/dpkg -prune \) -o \( ! -type d -print \))"
[ -z "$left" ] || fail "left behind after the purge: $left"
[ ! -e "$root/etc/qorxn" ] || fail "/etc/qorxn is left behind"
rm -rf "$root"
echo "PASS"
