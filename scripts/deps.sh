#!/usr/bin/env bash
# Installs what a command needs, when it is missing (Debian), quietly: one
# line per step, and the package manager's own output only when it fails.
#
#   scripts/deps.sh build     what building the library and its programs needs
#   scripts/deps.sh test      the same, and what the tests need (also the
#                             package test's lintian and systemd-analyze, and
#                             the DNS tests' iproute2 and dnsmasq, and the
#                             metrics test's promtool)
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
  # The manual pages' test (label man): mandoc's lint, and man (with groff) for their width.
  command -v mandoc >/dev/null 2>&1 || need+=(mandoc)
  command -v man >/dev/null 2>&1 || need+=(man-db)
  # The Debian packages (scripts/package.sh, tests/install/package_test.sh):
  # dpkg-shlibdeps for their Depends, file for CPack to find the libraries.
  command -v dpkg-shlibdeps >/dev/null 2>&1 || need+=(dpkg-dev)
  command -v file >/dev/null 2>&1 || need+=(file)
  # The package test's checks: lintian on the packages, systemd-analyze on the unit.
  command -v lintian >/dev/null 2>&1 || need+=(lintian)
  command -v systemd-analyze >/dev/null 2>&1 || need+=(systemd)
  # The fleets named in DNS (tests/dns): namespaces, and a name server (the
  # program alone, not the system service).
  command -v ip >/dev/null 2>&1 || need+=(iproute2)
  [ -x /usr/sbin/dnsmasq ] || command -v dnsmasq >/dev/null 2>&1 || need+=(dnsmasq-base)
  # Prometheus's checker of the metrics page (tests/metrics): Debian ships promtool only with the server.
  command -v promtool >/dev/null 2>&1 || need+=(prometheus)
fi
if [ "$group" = all ]; then
  command -v clang++ >/dev/null 2>&1 || need+=(clang)
  # The format check (scripts/format-check.sh) and the clang build's analysis.
  command -v clang-format >/dev/null 2>&1 || need+=(clang-format)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  # The network test bed (scripts/netbed.sh): namespaces, hubs and wirefilters.
  command -v ip >/dev/null 2>&1 || need+=(iproute2)
  command -v ping >/dev/null 2>&1 || need+=(iputils-ping)
  if ! command -v vde_switch >/dev/null 2>&1 || ! command -v wirefilter >/dev/null 2>&1; then
    need+=(vde2)
  fi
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
