#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the test suite.
#   scripts/test.sh            build in ./build and run ctest
#   BUILD_DIR=x scripts/test.sh
#   CMAKE_ARGS="-DQUILLON_SANITIZE=address,undefined" BUILD_DIR=build-asan scripts/test.sh
#   TARGETS="zeebe_test e2e_test" CTEST_ARGS="-R '^(zeebe|e2e)$'" scripts/test.sh
# CMAKE_ARGS and CTEST_ARGS are read with shell quoting ("'-DX=a b'").
# A sanitized tree writes its findings to <build>/sanitizer-reports (see
# cmake/quillon.cmake); any report there fails the run and is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-2}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
eval "cmake_args=(${CMAKE_ARGS:-})"
# The commit id that quillon_build_info shows; "unknown" outside a git tree.
revision=$(git rev-parse HEAD 2>/dev/null || true)
eval "ctest_args=(${CTEST_ARGS:-})"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_TESTS=ON -DQUILLON_REVISION="$revision" \
  "${launcher[@]}" "${cmake_args[@]}"
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j"$jobs" "${targets[@]}"

reports="$build_dir/sanitizer-reports"
rm -rf "$reports"/*
status=0
(cd "$build_dir" && ctest --output-on-failure -j"$jobs" "${ctest_args[@]}") || status=$?

if [ -d "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
  for f in "$reports"/*; do
    echo "==== sanitizer report $f"
    cat "$f"
  done
  echo "test.sh: $(ls "$reports" | wc -l) sanitizer report(s) in $reports" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
