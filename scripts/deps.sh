#!/usr/bin/env bash
# Installs what building and testing needs, when it is missing (Debian).
set -euo pipefail

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v clang++ >/dev/null 2>&1 || need+=(clang)
command -v make >/dev/null 2>&1 || need+=(make)
command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# TLS and password authentication (OpenSSL).
[ -f /usr/include/openssl/ssl.h ] || need+=(libssl-dev)
# The network test bed (scripts/netbed.sh): namespaces, hubs and wirefilters.
command -v ip >/dev/null 2>&1 || need+=(iproute2)
command -v ping >/dev/null 2>&1 || need+=(iputils-ping)
if ! command -v vde_switch >/dev/null 2>&1 || ! command -v wirefilter >/dev/null 2>&1; then
  need+=(vde2)
fi
# The Python package (python/): pybind11, numpy and pytest for /usr/bin/python3.
[ -f /usr/lib/python3/dist-packages/pybind11/share/cmake/pybind11/pybind11Config.cmake ] || need+=(python3-pybind11)
ls /usr/include/python3*/Python.h >/dev/null 2>&1 || need+=(python3-dev)
/usr/bin/python3 -c "import numpy" >/dev/null 2>&1 || need+=(python3-numpy)
/usr/bin/python3 -c "import pytest" >/dev/null 2>&1 || need+=(python3-pytest)
for pkg in "${@}"; do need+=("$pkg"); done

if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${need[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
