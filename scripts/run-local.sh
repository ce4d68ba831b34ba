#!/usr/bin/env bash
# Runs the service on a local default: installs the packages, builds, starts a
# Redis server, the dev gateway loaded with the sample jobs (etc/sample-jobs.json)
# and an HTTP endpoint that prints what it receives, then runs
#   quillon -c etc/config.yaml
# until every sample job is completed, failed or thrown. Everything it started is
# stopped when it is done or on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"${JOBS:-2}" --target quillon quillon-devgateway quillon-httpecho

source scripts/local-world.sh
world_init quillon-local
trap 'echo; echo "stopping"; exit 130' INT TERM

start_redis
echo "redis        127.0.0.1:$redis_port"

# The echo endpoint is also the OAuth token endpoint of the auth samples.
start_echo "$build_dir" echo.log --token-path /oauth/token
echo "http echo    $echo_addr"

sed "s/@ECHO@/$echo_addr/g" etc/sample-jobs.json >"$work/jobs.json"
# Further jobs can be added while it runs: one JSON job (or list) per line into the FIFO.
"$build_dir/tools/gateway/quillon-devgateway" --jobs "$work/jobs.json" --add-jobs "$work/add-jobs" --port 0 \
  >"$work/gateway.log" 2>&1 &
pids+=($!)
gateway_addr=$(wait_listening "$work/gateway.log")
echo "dev gateway  $gateway_addr"
echo "add a job    echo '{\"type\":\"http-task\",\"customHeaders\":{\"config\":\"{\\\"url\\\":\\\"http://$echo_addr/added\\\"}\"}}' >$work/add-jobs"
echo

jobs_total=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$work/jobs.json")

# Secrets of the auth samples: files in a directory (as a mounted Kubernetes
# secret) and one from the environment.
mkdir -m 700 "$work/secrets"
printf 'erp-pa55word\n' >"$work/secrets/erp-password"
printf 'maps-k3y\n' >"$work/secrets/maps-key"
printf 'billing-s3cret\n' >"$work/secrets/billing-client-secret"

# The file's addresses are overridden by environment variables named after the keys.
env "ZEEBE.GATEWAYADDRESS=$gateway_addr" "REDIS.ADDRS=127.0.0.1:$redis_port" \
  "QUILLON_SECRETS_DIR=$work/secrets" "QUILLON_SECRET_alerts-token=alerts-t0ken" \
  "$build_dir/cmd/quillon/quillon" -c etc/config.yaml >"$work/quillon.out" 2>"$work/quillon.log" &
quillon_pid=$!
pids+=($quillon_pid)

tail -n +2 -f "$work/gateway.log" 2>/dev/null | sed -u 's/^/gateway: /' &
pids+=($!)
tail -n +2 -f "$work/echo.log" 2>/dev/null | sed -u 's/^/endpoint: /' &
pids+=($!)

done_count=$(wait_settled "$work/gateway.log" "$jobs_total" 600 "$quillon_pid")

kill -TERM "$quillon_pid" 2>/dev/null || true
status=0
wait "$quillon_pid" || status=$?
sleep 0.2
echo
echo "---- quillon log ($build_dir/cmd/quillon/quillon -c etc/config.yaml, exit status $status)"
cat "$work/quillon.out" "$work/quillon.log"
echo "---- $done_count of $jobs_total jobs completed, failed or thrown"
