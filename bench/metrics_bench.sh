#!/usr/bin/env bash
# CPU cost of the monitoring: the built service works N jobs against an
# endpoint that answers at once, with the metrics listener and the job log off
# and on, R rounds each (alternating). Prints the service's CPU time per job
# (user + system, from /proc) per round and the median of each mode: off,
# metrics (QUILLON_METRICS_ADDR) and metrics with the job log (QUILLON_JOB_LOG).
#   bench/metrics_bench.sh [JOBS] [ROUNDS]      (defaults 5000 and 3)
# Uses the binaries of $BUILD_DIR (default build); builds them when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-5000}
rounds=${2:-3}
build_dir=${BUILD_DIR:-build}
if [ ! -x "$build_dir/cmd/quillon/quillon" ] || [ ! -x "$build_dir/tools/gateway/quillon-devgateway" ] ||
  [ ! -x "$build_dir/tools/httpecho/quillon-httpecho" ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j"${JOBS:-2}" --target quillon quillon-devgateway quillon-httpecho
fi

source scripts/local-world.sh
world_init quillon-mbench
start_redis
start_echo "$build_dir" echo.log

python3 - "$jobs" "$echo_addr" >"$work/jobs.json" <<'PY'
import json, sys
n, addr = int(sys.argv[1]), sys.argv[2]
config = json.dumps({"url": f"http://{addr}/instant", "method": "POST", "template": {"n": "${n}"}})
print(json.dumps([{"type": "http-task", "bpmnProcessId": "bench", "elementId": "Task_1",
                   "customHeaders": {"config": config}, "variables": {"#project": "p1", "n": i}}
                  for i in range(n)]))
PY
printf 'FlowTypeName: http-task\nLog:\n  Level: 4\nZeebe:\n  GatewayAddress: x\n  UsePlaintextConnection: true\nRedis:\n  Addrs:\n    - x\n' \
  >"$work/config.yaml"

# One run; prints the service's CPU seconds per job.
run() {
  local mode=$1
  : >"$work/gateway.log"
  "$build_dir/tools/gateway/quillon-devgateway" --jobs "$work/jobs.json" --port 0 >"$work/gateway.log" 2>&1 &
  local gw=$!
  local gateway_addr
  gateway_addr=$(wait_listening "$work/gateway.log")
  local extra=()
  case $mode in
    metrics) extra=(QUILLON_METRICS_ADDR="127.0.0.1:$(free_port)") ;;
    metrics+log) extra=(QUILLON_METRICS_ADDR="127.0.0.1:$(free_port)" QUILLON_JOB_LOG=true) ;;
  esac
  env "${extra[@]}" "ZEEBE.GATEWAYADDRESS=$gateway_addr" "REDIS.ADDRS=127.0.0.1:$redis_port" \
    "$build_dir/cmd/quillon/quillon" -c "$work/config.yaml" >/dev/null 2>"$work/quillon.log" &
  local q=$!
  wait_settled "$work/gateway.log" "$jobs" 6000 >/dev/null
  # utime + stime in clock ticks (fields 14 and 15).
  local ticks
  ticks=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$q/stat")
  kill -TERM "$q" "$gw" 2>/dev/null || true
  wait "$q" "$gw" 2>/dev/null || true
  python3 -c "import os,sys; print('%.1f' % (int(sys.argv[1]) / os.sysconf('SC_CLK_TCK') / int(sys.argv[2]) * 1e6))" \
    "$ticks" "$jobs"
}

declare -A results=([off]="" [metrics]="" [metrics+log]="")
for r in $(seq 1 "$rounds"); do
  for mode in off metrics metrics+log; do
    us=$(run "$mode")
    results[$mode]="${results[$mode]} $us"
    echo "round $r $mode: $us us CPU per job"
  done
done
python3 - "${results[off]}" "${results[metrics]}" "${results[metrics+log]}" <<'PY'
import statistics, sys
off, metrics, log = (statistics.median(float(x) for x in a.split()) for a in sys.argv[1:4])
print(f"median CPU per job: off {off:.1f} us, metrics {metrics:.1f} us ({100 * (metrics - off) / off:+.1f} %), "
      f"metrics and job log {log:.1f} us ({100 * (log - off) / off:+.1f} %)")
PY
