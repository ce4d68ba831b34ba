#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (fuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each one for a while.
#   scripts/fuzz.sh                   every target for 30 s
#   scripts/fuzz.sh 600               every target for 10 minutes
#   scripts/fuzz.sh 120 json_path_fuzz one target
# Targets are the quillon_add_fuzz(<name>_fuzz ...) entries under tests/fuzz,
# JOBS of them at a time; <name>_fuzz starts from the seeds in
# tests/fuzz/corpus/<name>. New inputs go to <build>/corpus/<target> (kept
# between runs), crashes to <build>/artifacts/. Prints the executions per
# target; exits 1 if a target found a crash, a leak or a timeout.
#   BUILD_DIR (default build-fuzz), JOBS (default 2) as in scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

duration=${1:-30}
shift || true
case "$duration" in
  '' | *[!0-9]*)
    echo "fuzz.sh: the duration must be whole seconds, not '$duration'" >&2
    exit 2
    ;;
esac

build_dir=${BUILD_DIR:-build-fuzz}
jobs=${JOBS:-2}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DQUILLON_TESTS=ON -DQUILLON_FUZZ=ON -DQUILLON_SANITIZE=address,undefined "${launcher[@]}" >/dev/null

# Every target the fuzz tree declares (quillon_add_fuzz names end in _fuzz).
mapfile -t all_targets < <(cmake --build "$build_dir" --target help | grep -oE '[A-Za-z0-9_]+_fuzz\b' | sort -u)
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=("${all_targets[@]}")
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets (quillon_add_fuzz in tests/fuzz/CMakeLists.txt)" >&2
  exit 1
fi
cmake --build "$build_dir" -j"$jobs" --target "${targets[@]}"

mkdir -p "$build_dir/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Runs one target; its output goes to <build>/artifacts/<target>.log.
run_one() {
  local t=$1
  local seeds="$root/tests/fuzz/corpus/${t%_fuzz}" work="$build_dir/corpus/$t"
  local dirs=("$work") rc
  mkdir -p "$work"
  [ -d "$seeds" ] && dirs+=("$seeds")
  "$build_dir/tests/fuzz/$t" -max_total_time="$duration" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build_dir/artifacts/$t-" "${dirs[@]}" >"$build_dir/artifacts/$t.log" 2>&1 && rc=0 || rc=$?
  echo "$rc" >"$build_dir/artifacts/$t.status"
}

# The targets run side by side, JOBS at a time (each one is single-threaded).
echo "fuzzing ${#targets[@]} targets for ${duration}s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  rm -f "$build_dir/artifacts/$t.status"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

summary=()
failed=0
for t in "${targets[@]}"; do
  log="$build_dir/artifacts/$t.log"
  status=$(cat "$build_dir/artifacts/$t.status" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "==== $t failed (exit $status); the end of $log:"
    tail -n 60 "$log"
    summary+=("$(printf '%-24s %12s execs %8s/s  FAILED (exit %d, see %s)' "$t" "${execs:-?}" "${rate:-?}" "$status" "$log")")
  else
    summary+=("$(printf '%-24s %12s execs %8s/s  ok' "$t" "${execs:-?}" "${rate:-?}")")
  fi
done

echo
echo "fuzz summary (${duration}s per target):"
printf '  %s\n' "${summary[@]}"
exit "$failed"
