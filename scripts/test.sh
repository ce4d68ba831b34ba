#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the test suite.
#   scripts/test.sh            build in ./build and run ctest
#   BUILD_DIR=x scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-2}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_TESTS=ON ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j"$jobs"
cd "$build_dir"
ctest --output-on-failure -j"$jobs" ${CTEST_ARGS:-}
