#!/usr/bin/env bash
# Builds and runs the Redis benchmark: HGET through the pooled client with 4
# threads against redis-benchmark with 4 connections on the same local server.
#   bench/redis_bench.sh [benchmark flags, e.g. --benchmark_min_time=3]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=ON -DQUILLON_BENCH=ON >/dev/null
cmake --build "$build_dir" -j"${JOBS:-2}" --target redis_bench
"$build_dir/bench/redis_bench" "$@"
