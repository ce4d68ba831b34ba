#!/usr/bin/env bash
# Job latency with polling and with job streaming, side by side in one run.
#
# Each row runs the built service against the dev gateway and an instant
# endpoint (quillon-delayserver, no delay). A driver adds jobs to the running
# dev gateway at a steady rate through its --add-jobs FIFO; the dev gateway
# stamps each job with its creation time (variable createdAtUs, CLOCK_REALTIME)
# and the job's URL carries it to the endpoint, which logs it with the time
# the request's first bytes arrived, on the same clock. Per row:
#   p50/p99/max  time from job creation at the gateway to the request's arrival (ms)
#   jobs/s       jobs settled per second, from the first job added to the last settled
#   svc_cpu      the service's CPU seconds per 1000 jobs
#   gw_cpu       the dev gateway's CPU seconds per 1000 jobs (empty polls included)
#   calls/job    ActivateJobs calls the gateway received per job
#   pushed/polled  jobs that left the gateway by a stream / by ActivateJobs
# "stream" rows start the service with QUILLON_WORKER_STREAM=true. A service
# whose start-up settings line does not mention streaming polls alone: its
# stream rows then measure polling, and the output says so.
#
#   bench/stream_bench.sh [RATE:SECONDS ...]   default: 50:10 1000:10
# Environment: BUILD_DIR (default build), CONCURRENCY (default 32).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
source scripts/local-world.sh
bench_programs "$build_dir" quillon-devgateway quillon-delayserver
conc=${CONCURRENCY:-32}

rows=("$@")
[[ ${#rows[@]} -eq 0 ]] && rows=(50:10 1000:10)

world_init quillon-stream-bench
start_redis

bench_config "$work/config.yaml" 4

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Stops a process started by this script and waits for it.
stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# run_row MODE RATE SECONDS: prints the row's figures, and a note on stderr
# when a stream row ran without streaming.
run_row() {
  local mode=$1 rate=$2 secs=$3
  local n=$((rate * secs)) dir="$work/$1-$2"
  mkdir "$dir"
  "$delay_bin" --port 0 --delay-ms 0 --arrivals "$dir/arrivals" >"$dir/ep.out" 2>&1 &
  local ep_pid=$!
  local ep_addr
  ep_addr=$(wait_listening "$dir/ep.out")
  "$gw" --add-jobs "$dir/add-jobs" --stamp-variable createdAtUs --port 0 >"$dir/gw.out" 2>"$dir/gw.err" &
  local gw_pid=$!
  local gw_addr
  gw_addr=$(wait_listening "$dir/gw.out")
  local stream_env=()
  [[ $mode == stream ]] && stream_env=(QUILLON_WORKER_STREAM=true)
  env ZEEBE_ADDRESS="$gw_addr" QUILLON_WORKER_CONCURRENCY="$conc" QUILLON_WORKER_MAX_JOBS_ACTIVE="$conc" \
    QUILLON_SHUTDOWN_TIMEOUT=5 "${stream_env[@]}" "$bin" -c "$work/config.yaml" >"$dir/svc.out" 2>"$dir/svc.err" &
  local svc_pid=$!
  # Let the service connect (and open its stream) before the first job.
  sleep 1
  if ! kill -0 "$svc_pid" 2>/dev/null; then
    echo "the service ended at start ($mode row):" >&2
    cat "$dir/svc.out" "$dir/svc.err" >&2
    stop "$gw_pid"
    stop "$ep_pid"
    return 1
  fi
  local streaming=no
  grep -q 'job worker settings:.*stream' "$dir/svc.out" "$dir/svc.err" && streaming=yes

  local gw_before svc_before start end
  gw_before=$(cpu_ticks "$gw_pid")
  svc_before=$(cpu_ticks "$svc_pid")
  start=$(date +%s.%N)
  python3 - "$dir/add-jobs" "$ep_addr" "$rate" "$n" <<'PY'
import json, sys, time
fifo, addr, rate, n = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
cfg = json.dumps({"url": "http://%s/c/${createdAtUs}" % addr})
line = (json.dumps({"type": "http-task", "bpmnProcessId": "bench", "elementId": "Task_1",
                    "customHeaders": {"config": cfg}, "variables": {"#project": "p1"}}) + "\n").encode()
with open(fifo, "wb", buffering=0) as out:
    t0 = time.monotonic()
    for i in range(n):
        wait = t0 + i / rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        out.write(line)
PY
  local settled
  settled=$(wait_settled "$dir/gw.out" "$n" 600 "$svc_pid")
  end=$(date +%s.%N)
  local gw_after svc_after
  gw_after=$(cpu_ticks "$gw_pid")
  svc_after=$(cpu_ticks "$svc_pid")
  stop "$svc_pid"
  stop "$gw_pid"
  stop "$ep_pid"
  [[ $settled -lt $n ]] && echo "warning: $mode $rate/s: $settled of $n jobs settled" >&2
  if [[ $mode == stream && $streaming == no ]]; then
    echo "note: the service does not report streaming in its start-up settings: the stream row at $rate/s measures polling" >&2
  fi
  python3 - "$dir/arrivals" "$dir/gw.out" "$mode" "$rate" "$n" "$settled" "$streaming" "$start" "$end" \
    "$gw_before" "$gw_after" "$svc_before" "$svc_after" "$(getconf CLK_TCK)" <<'PY'
import json, sys
(arrivals, gw_out, mode, rate, n, settled, streaming, start, end,
 gw0, gw1, svc0, svc1, tck) = sys.argv[1:]
n, settled, tck = int(n), int(settled), float(tck)
lat = sorted((int(a) - int(c)) / 1000.0 for c, a in (l.split() for l in open(arrivals) if l.strip()))
def pct(p):
    return lat[min(len(lat) - 1, int(p * len(lat)))] if lat else float("nan")
stats = {}
for l in open(gw_out):
    if l.startswith("stats "):
        stats = json.loads(l[6:])
per_k = 1000.0 / max(settled, 1)
print("%-6s %6s %6d %-4s %8.2f %8.2f %8.2f %8.0f %8.3f %8.3f %9.3f %7d %7d" % (
    mode, rate, settled, streaming, pct(0.50), pct(0.99), lat[-1] if lat else float("nan"),
    settled / (float(end) - float(start)), (float(svc1) - float(svc0)) / tck * per_k,
    (float(gw1) - float(gw0)) / tck * per_k, stats.get("activateJobsCalls", 0) / max(settled, 1),
    stats.get("pushed", 0), stats.get("polled", 0)))
PY
}

printf '%-6s %6s %6s %-4s %8s %8s %8s %8s %8s %8s %9s %7s %7s\n' mode rate jobs strm p50_ms p99_ms max_ms jobs/s \
  svc_cpu gw_cpu calls/job pushed polled
for row in "${rows[@]}"; do
  IFS=: read -r rate secs <<<"$row"
  for mode in poll stream; do
    run_row "$mode" "$rate" "${secs:-10}"
  done
done
