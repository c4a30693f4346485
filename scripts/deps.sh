#!/usr/bin/env bash
# Installs what a command needs, when it is missing (Debian), quietly: one
# line per step, and the package manager's own output only when it fails.
#
#   scripts/deps.sh build     what building the library and its programs needs
#   scripts/deps.sh test      the same, and what the tests need
#   scripts/deps.sh all       everything CI runs: also clang, the benchmarks'
#                             library and the network test bed's tools
#   scripts/deps.sh [GROUP] PACKAGE...   and these packages too
set -euo pipefail

group=test
case "${1:-}" in
  build | test | all)
    group="$1"
    shift
    ;;
esac

need=()
# Building: a compiler, cmake, make, and OpenSSL for TLS and authentication.
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
[ -f /usr/include/openssl/ssl.h ] || need+=(libssl-dev)
if [ "$group" != build ]; then
  # The tests: GoogleTest, and pkg-config for the install test's consumer.
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
  # The Python package (python/) and its tests: pybind11, numpy and pytest for /usr/bin/python3.
  [ -f /usr/lib/python3/dist-packages/pybind11/share/cmake/pybind11/pybind11Config.cmake ] || need+=(python3-pybind11)
  ls /usr/include/python3*/Python.h >/dev/null 2>&1 || need+=(python3-dev)
  /usr/bin/python3 -c "import numpy" >/dev/null 2>&1 || need+=(python3-numpy)
  /usr/bin/python3 -c "import pytest" >/dev/null 2>&1 || need+=(python3-pytest)
fi
if [ "$group" = all ]; then
  command -v clang++ >/dev/null 2>&1 || need+=(clang)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  # The network test bed (scripts/netbed.sh): namespaces, hubs and wirefilters.
  command -v ip >/dev/null 2>&1 || need+=(iproute2)
  command -v ping >/dev/null 2>&1 || need+=(iputils-ping)
  if ! command -v vde_switch >/dev/null 2>&1 || ! command -v wirefilter >/dev/null 2>&1; then
    need+=(vde2)
  fi
  # A name server for the fleets named in DNS (tests/dns): the program alone, not the system service.
  [ -x /usr/sbin/dnsmasq ] || command -v dnsmasq >/dev/null 2>&1 || need+=(dnsmasq-base)
  # Prometheus's checker of the metrics page (tests/metrics): Debian ships promtool only with the server.
  command -v promtool >/dev/null 2>&1 || need+=(prometheus)
fi
for pkg in "${@}"; do need+=("$pkg"); done

if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  log="$(mktemp)"
  trap 'rm -f "$log"' EXIT
  echo "deps: installing ${need[*]}"
  if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
           --no-install-recommends "${need[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "deps: the installation failed" >&2
    exit 1
  fi
  echo "deps: installed"
fi
