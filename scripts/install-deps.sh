#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent; runs as root on a fresh Debian 12.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates openssl
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libhiredis-dev libcurl4-openssl-dev libyaml-cpp-dev libtomlplusplus-dev
  libboost-stacktrace-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  redis-server redis-tools libcpp-httplib-dev libssl-dev
  # promtool, which checks the metrics exposition and the alert rules in the tests
  prometheus
  python3 procps iproute2 curl
  # fuzz targets (libFuzzer lives in libclang-rt-14-dev), the format check,
  # and a compiler cache the scripts use when it is there
  clang libclang-rt-14-dev clang-format ccache
  # the Debian package and its checks (scripts/package.sh, package-test.sh)
  dpkg-dev file lintian adduser systemd logrotate
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# node and npm for the Modeler template check (scripts/check-modeler.sh), a
# development and CI tool only. A node that brings its own npm is kept.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
