# shellcheck shell=bash
# Shared pieces of the scripts that run the built service against local
# servers (scripts/run-local.sh and the benches under bench/).
# Source it from the repository root after `set -euo pipefail`:
#
#   source scripts/local-world.sh
#   world_init quillon-local          # $work: a private directory; $pids: stopped on exit
#   start_redis                       # $redis_port
#   start_echo "$build_dir" echo.log  # $echo_addr (host:port)
#   addr=$(wait_listening "$work/gateway.log")
#   bench_config "$work/config.yaml" 2   # a service configuration
#   bench_programs "$build_dir" quillon-devgateway  # $bin, $gw, $delay_bin, $load
#
# Every process whose PID is added to $pids is stopped, and $work removed,
# when the script exits.

# Sets bin, gw, delay_bin and load to the service and the bench's tools in
# the build directory $1; exits naming the build command when the service or
# one of the tools named after it ($2...) is missing.
bench_programs() {
  local dir=$1
  shift
  bin=$dir/cmd/quillon/quillon
  gw=$dir/tools/gateway/quillon-devgateway
  delay_bin=$dir/tools/delayserver/quillon-delayserver
  load=$dir/tools/loadclient/quillon-loadclient
  local -A path=([quillon-devgateway]=$gw [quillon-delayserver]=$delay_bin [quillon-loadclient]=$load)
  local b
  for b in "$bin" "$@"; do
    [[ $b == */* ]] || b=${path[$b]}
    [[ -x $b ]] || { echo "missing $b: cmake --build $dir --target quillon $*" >&2; exit 1; }
  done
}

world_init() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap world_cleanup EXIT
}

world_cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits for the "listening HOST:PORT" line of a tool and prints HOST:PORT.
wait_listening() {
  local file=$1 _
  for _ in $(seq 1 200); do
    if grep -q '^listening ' "$file" 2>/dev/null; then
      grep -m1 '^listening ' "$file" | cut -d' ' -f2
      return 0
    fi
    sleep 0.05
  done
  echo "no listening line in $file" >&2
  return 1
}

# A Redis server without persistence on a free port: sets redis_port.
start_redis() {
  local _
  redis_port=$(free_port)
  redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
    --daemonize no >"$work/redis.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
}

# start_echo BUILD_DIR LOG [httpecho options]: the echo endpoint on a free
# port, its output in $work/LOG; sets echo_addr.
start_echo() {
  local build_dir=$1 log=$2
  shift 2
  "$build_dir/tools/httpecho/quillon-httpecho" --port 0 "$@" >"$work/$log" 2>&1 &
  pids+=($!)
  # shellcheck disable=SC2034  # read by the sourcing script
  echo_addr=$(wait_listening "$work/$log")
}

# bench_config FILE LOG_LEVEL: a service configuration for the benches, with
# the Redis server of start_redis; the gateway is given by ZEEBE_ADDRESS.
bench_config() {
  cat >"$1" <<YAML
RunMode: bench
FlowTypeName: http-task
Log:
  Level: $2
Zeebe:
  GatewayAddress: 127.0.0.1:1
  UsePlaintextConnection: true
Redis:
  Addrs:
    - 127.0.0.1:$redis_port
YAML
}

# settled_count GATEWAY_LOG: how many jobs the dev gateway saw completed, failed or thrown.
settled_count() {
  grep -c '"event"' "$1" || true
}

# wait_settled GATEWAY_LOG N TRIES [PID]: polls every 0.1 s until N jobs are
# settled, TRIES polls pass or the process PID ends; prints the count.
wait_settled() {
  local log=$1 n=$2 tries=$3 pid=${4:-} count=0 _
  for _ in $(seq 1 "$tries"); do
    count=$(settled_count "$log")
    [ "$count" -ge "$n" ] && break
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "$count"
}
