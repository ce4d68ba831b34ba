#!/usr/bin/env bash
# Worker throughput at several settings, side by side in one run.
#
# Each row runs the built service against the dev gateway (a fresh job set of
# the row's size) and a delaying endpoint (quillon-delayserver), and reports
# jobs/s (from the service's start until the last job is settled), CPU seconds
# per 1000 jobs, the service's peak RSS and its most threads (sampled every
# 100 ms while the jobs run; the metrics listener is off). "load" rows run the plain load
# client (a new connection per request, like the service) against the same
# endpoint at the same concurrency: the ceiling the service is compared to.
#
#   bench/worker_bench.sh [ROW ...]   ROW = kind:delay_ms:concurrency:max_jobs:jobs[:poll_threshold]
#                                     kind: svc or load (max_jobs and threshold unused)
#   bench/worker_bench.sh bar         the rows of the worker's quality bar: a 1 s
#                                     endpoint at 4,096 and 1,024, 20 ms at 32,
#                                     100 ms at 256 and an instant one at the defaults
# Environment:
#   BUILD_DIR    the build directory (default build)
#   BASELINE     path to another quillon binary, run on the svc rows too
#                (e.g. a build of an older revision)
#   REPEAT=N     runs each row (and its baseline) N times in turn and ends
#                with the median of each figure
#   BIG_CFG_KB=N each job's configuration carries a body of about N KiB with
#                a reference in each member: a job heavy on CPU, whose
#                variables stay small so that the dev gateway's cost stays low
# The service's own settings (QUILLON_WORKER_LOOPS, for example) pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
source scripts/local-world.sh
bench_programs "$build_dir" quillon-devgateway quillon-delayserver quillon-loadclient

rows=("$@")
if [[ ${#rows[@]} -eq 1 && ${rows[0]} == bar ]]; then
  rows=(
    svc:1000:4096:4096:24000
    load:1000:4096:0:24000
    svc:1000:1024:1024:8000
    load:1000:1024:0:8000
    svc:20:32:32:8000
    load:20:32:0:8000
    svc:100:256:256:20000
    load:100:256:0:20000
    svc:0:4:32:6000
  )
elif [[ ${#rows[@]} -eq 0 ]]; then
  rows=(
    svc:0:4:32:6000
    svc:20:4:32:1500
    svc:20:32:32:8000
    load:20:32:0:8000
    svc:100:256:256:20000
    load:100:256:0:20000
  )
fi

world_init quillon-bench
start_redis

# One delaying endpoint per delay, started here (not in a subshell) so that
# the clean-up knows them. It answers from one epoll thread: a thread per
# waiting request would take a good share of the two cores the service runs on.
declare -A endpoints endpoint_pids
for row in "${rows[@]}"; do
  IFS=: read -r _ d _ <<<"$row"
  [[ -n ${endpoints[$d]:-} ]] && continue
  "$delay_bin" --port 0 --delay-ms "$d" >"$work/delay-$d.out" 2>&1 &
  pids+=($!)
  endpoint_pids[$d]=$!
  endpoints[$d]=$(wait_listening "$work/delay-$d.out")
done

bench_config "$work/config.yaml" 2

# Runs one service row; prints "jobs/s cpu_s_per_1000 peak_rss_mib gw_cpu_per_1000 threads".
run_service() {
  local binary=$1 addr=$2 conc=$3 max=$4 jobs=$5 threshold=$6
  python3 - "$addr" "$jobs" >"$work/jobs.json" <<'PY'
import json, os, sys
addr, n = sys.argv[1], int(sys.argv[2])
variables = {"#project": "p1"}
conf = {"url": "http://%s/job" % addr}
# A job heavy on CPU: a configuration body of about BIG_CFG_KB KiB with a
# reference in each of its members.
bigcfg = int(os.environ.get("BIG_CFG_KB", "0"))
if bigcfg:
    variables.update({"v%d" % i: "value %d" % i for i in range(10)})
    conf["body"] = {"f%d" % i: ("text " * 10) + "${v%d}" % (i % 10) for i in range(bigcfg * 1024 // 70)}
cfg = json.dumps(conf)
print(json.dumps([{"type": "http-task", "bpmnProcessId": "bench", "elementId": "Task_1",
                   "customHeaders": {"config": cfg}, "variables": variables, "retries": 3}] * n))
PY
  /usr/bin/time -f '%U %S' -o "$work/gwtime.out" \
    "$gw" --jobs "$work/jobs.json" --port 0 --exit-when-done >"$work/gw.out" 2>"$work/gw.err" &
  local gw_pid=$!
  local gw_addr
  gw_addr=$(wait_listening "$work/gw.out")
  local start end
  start=$(date +%s.%N)
  env ZEEBE_ADDRESS="$gw_addr" QUILLON_WORKER_CONCURRENCY="$conc" QUILLON_WORKER_MAX_JOBS_ACTIVE="$max" \
    QUILLON_WORKER_POLL_THRESHOLD="$threshold" QUILLON_SHUTDOWN_TIMEOUT=5 "$binary" -c "$work/config.yaml" >"$work/svc.out" 2>"$work/svc.err" &
  local svc_pid=$!
  local threads=0 now
  while kill -0 "$gw_pid" 2>/dev/null; do
    now=$(awk '/^Threads:/ {print $2}' "/proc/$svc_pid/status" 2>/dev/null || echo 0)
    [[ ${now:-0} -gt $threads ]] && threads=$now
    sleep 0.1
  done
  wait "$gw_pid"
  end=$(date +%s.%N)
  # CPU time and peak RSS so far, read before the stop signal.
  local ticks user sys rss
  ticks=$(getconf CLK_TCK)
  read -r user sys < <(awk -v t="$ticks" '{print $14/t, $15/t}' "/proc/$svc_pid/stat")
  rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$svc_pid/status")
  kill -TERM "$svc_pid"
  wait "$svc_pid" || true
  local fails
  fails=$(grep -c '"event":"fail"' "$work/gw.out" || true)
  if [[ $fails -gt 0 ]]; then
    echo "warning: $fails jobs failed, e.g. $(grep -m1 '"event":"fail"' "$work/gw.out")" >&2
  fi
  local gw_user gw_sys
  read -r gw_user gw_sys <"$work/gwtime.out"
  python3 -c "import sys; j,s,e,u,y,r,gu,gs=map(float,sys.argv[1:9]); print('%.0f %.3f %.1f %.3f %s' % (j/(e-s), (u+y)/j*1000, r/1024, (gu+gs)/j*1000, sys.argv[9]))" \
    "$jobs" "$start" "$end" "$user" "$sys" "$rss" "$gw_user" "$gw_sys" "$threads"
}

# CPU clock ticks (user + system) a process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# print_row KIND DELAY CONC MAX THR JOBS RATE CPU RSS GW_CPU EP_TICKS_BEFORE EP_PID THREADS
print_row() {
  local ep_cpu
  ep_cpu=$(python3 -c "import os,sys; t=os.sysconf('SC_CLK_TCK'); print('%.3f' % ((float(sys.argv[1])-float(sys.argv[2]))/t/float(sys.argv[3])*1000))" \
    "$(cpu_ticks "${12}")" "${11}" "$6")
  printf '%-8s %-9s %6s %6s %5s %7s %9.0f %13s %10s %12s %12s %8s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$8" "$9" "${10}" "$ep_cpu" "${13}" |
    tee -a "$work/rows.txt"
}

printf '%-8s %-9s %6s %6s %5s %7s %9s %13s %10s %12s %12s %8s\n' kind delay_ms conc max thr jobs jobs/s cpu_s/1000 rss_MiB gw_cpu/1000 ep_cpu/1000 threads
repeat=${REPEAT:-1}
for row in "${rows[@]}"; do
 for ((rep = 0; rep < repeat; rep++)); do
  IFS=: read -r kind delay conc max jobs threshold <<<"$row"
  threshold=${threshold:-}
  addr=${endpoints[$delay]}
  ep_pid=${endpoint_pids[$delay]}
  ep_before=$(cpu_ticks "$ep_pid")
  if [[ $kind == load ]]; then
    out=$(/usr/bin/time -f '%U %S' -o "$work/time.out" "$load" --url "http://$addr/job" --concurrency "$conc" --requests "$jobs")
    rate=$(sed -n 's/.*rate=\([0-9.]*\).*/\1/p' <<<"$out")
    read -r user sys <"$work/time.out"
    cpu=$(python3 -c "import sys; print('%.3f' % ((float(sys.argv[1])+float(sys.argv[2]))/int(sys.argv[3])*1000))" "$user" "$sys" "$jobs")
    print_row load "$delay" "$conc" - - "$jobs" "$rate" "$cpu" - - "$ep_before" "$ep_pid" -
    continue
  fi
  read -r rate cpu rss gwcpu threads < <(run_service "$bin" "$addr" "$conc" "$max" "$jobs" "$threshold")
  print_row svc "$delay" "$conc" "$max" "${threshold:-0.3}" "$jobs" "$rate" "$cpu" "$rss" "$gwcpu" "$ep_before" "$ep_pid" "$threads"
  if [[ -n ${BASELINE:-} ]]; then
    ep_before=$(cpu_ticks "$ep_pid")
    read -r rate cpu rss gwcpu threads < <(run_service "$BASELINE" "$addr" "$conc" "$max" "$jobs" "$threshold")
    print_row baseline "$delay" "$conc" "$max" "${threshold:-0.3}" "$jobs" "$rate" "$cpu" "$rss" "$gwcpu" "$ep_before" "$ep_pid" "$threads"
  fi
 done
done

# With REPEAT above 1: the median of each figure over a row's runs.
if ((repeat > 1)); then
  echo
  echo "medians of $repeat runs:"
  python3 - "$work/rows.txt" <<'PY'
import statistics, sys
groups = {}
for line in open(sys.argv[1]):
    f = line.split()
    groups.setdefault(tuple(f[:6]), []).append(f[6:])
for key, runs in groups.items():
    cells = []
    for col in zip(*runs):
        try:
            median = statistics.median(float(v) for v in col)
        except ValueError:
            cells.append(col[0])
            continue
        # As many decimals as the runs' own figures.
        places = max(len(v.partition(".")[2]) for v in col)
        cells.append("%.*f" % (places, median))
    print("%-8s %-9s %6s %6s %5s %7s %9s %13s %10s %12s %12s %8s" % (key + tuple(cells)))
PY
fi
