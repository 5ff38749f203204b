#!/usr/bin/env bash
# README command 1: the whole service on this machine. A private RabbitMQ node, the fake network
# (signature service, Solana nodes, block engines, aggregator, tip-floor worker) as a process of
# its own, and quillon with all twenty settings pointing at them; then a scenario of requests,
# their progress, outcomes and traces. Exit 0 when every request ended as expected.
#
#   bash scripts/sandbox.sh [--keep] [--requests FILE] [--instances N]
#
#   --keep           leave everything running after the report, until Ctrl-C
#   --requests FILE  publish the JSON array of requests in FILE instead of the scenario
#   --instances N    run N quillon processes on the one intake queue (default 1)
#
# Every process it starts is stopped by its PID on every way out, Ctrl-C included.
set -euo pipefail
invoked_from=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

keep=""
requests=""
instances=1
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=yes; shift ;;
    --requests) requests=$(cd "$invoked_from" && realpath "$2"); shift 2 ;;
    --instances) instances=$2; shift 2 ;;
    *) echo "usage: bash scripts/sandbox.sh [--keep] [--requests FILE] [--instances N]" >&2; exit 2 ;;
  esac
done
case "$instances" in ''|*[!0-9]*|0) echo "--instances takes a positive number" >&2; exit 2 ;; esac

build_dir=${QUILLON_BUILD_DIR:-$root/build}
# The end-to-end test runs from a finished build and sets QUILLON_SANDBOX_BUILT=1.
if [ -z "${QUILLON_SANDBOX_BUILT:-}" ]; then
  bash scripts/setup.sh
  echo "Building quillon and the sandbox tool..."
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${QUILLON_BUILD_TYPE:-RelWithDebInfo} >/dev/null
  cmake --build "$build_dir" -j "${QUILLON_BUILD_JOBS:-$(nproc)}" --target quillon quillon_sandbox >/dev/null
fi
tool="$build_dir/tools/sandbox/quillon_sandbox"
quillon="$build_dir/quillon/quillon"

work=$(mktemp -d /tmp/quillon-sandbox.XXXXXX)
# Others may pass through (the broker runs as its own user) but not list it; the secret files
# in it are readable by their owner only.
chmod 711 "$work"
source scripts/broker.sh
pids=()

stop_all() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  broker_stop
  rm -rf "$work"
  exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

echo "Starting a private RabbitMQ node..."
password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
broker_start "$work/broker" "quillon-sandbox-$$" "$password"
(umask 077; printf '%s\n' "$BROKER_URL" > "$work/broker-url")

"$tool" keeper "$work/keeper"

echo "Starting the fake network..."
(cd "$work" && exec "$tool" network "$work/network.env") > "$work/network.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$work/network.env" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "The fake network did not start:" >&2; cat "$work/network.log" >&2; exit 1; }
  sleep 0.1
done
source "$work/network.env"

intake_exchange=sandbox.intake
intake_queue=sandbox.intake
checkpoint_exchange=sandbox.checkpoints
completion_exchange=sandbox.completions

# The settings reach quillon through its environment only: a command line is visible to everyone.
start_instance() {
  local log=$1
  (
    cd "$work"
    export SOLANA_KEEPER_KEYPAIR
    SOLANA_KEEPER_KEYPAIR=$(cat "$work/keeper")
    export SOLANA_RPC_URL SOLANA_QUOTE_URL TX_RPCS JITO_RPCS TRELK_WORKER_URL BLS_SIGNATURE_SERVER_BASE_URL HEARTBEAT_URL
    export SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES
    export ZORVEX_SWAP_INTERNAL_KEY=sandbox-aggregator-key
    export JITO_API_KEY=sandbox-jito-key
    export MAX_ACCOUNTS_TO_QUOTE=64
    export JITO_TIP_MAX_AMOUNT=100000
    export INTENT_EXECUTION_AMQP_URL
    INTENT_EXECUTION_AMQP_URL=$(cat "$work/broker-url")
    export INTENT_EXECUTION_EXCHANGE=$intake_exchange
    export CHECKPOINT_EVENTS_EXCHANGE=$checkpoint_exchange
    export INTENT_COMPLETION_EXCHANGE=$completion_exchange
    export INTENT_EXECUTION_QUEUE=$intake_queue
    export HEARTBEAT_INTERVAL_MS=5000
    export EXCLUDE_DEXES=
    export QUILLON_LOG=info
    exec "$quillon"
  ) > "$log" 2>&1 &
  pids+=($!)
}

echo "Starting $instances quillon instance(s)..."
logs=()
for i in $(seq 1 "$instances"); do
  start_instance "$work/quillon-$i.log"
  logs+=(--log "$work/quillon-$i.log")
done

drive=("$tool" drive --broker-url-file "$work/broker-url" --intake-exchange "$intake_exchange"
       --intake-queue "$intake_queue" --checkpoint-exchange "$checkpoint_exchange"
       --completion-exchange "$completion_exchange" --instances "$instances" "${logs[@]}")
[ -n "$requests" ] && drive+=(--requests "$requests")
status=0
"${drive[@]}" | tee "$work/report.out" || status=$?

# The run's secrets must not have reached anything it printed or logged.
keeper=$(cat "$work/keeper")
leaked=""
for file in "$work"/quillon-*.log "$work/network.log" "$work/report.out"; do
  if grep -qF -e "$password" -e "$keeper" -e sandbox-aggregator-key -e sandbox-jito-key "$file"; then
    echo "A secret appeared in $(basename "$file")" >&2
    leaked="$leaked $file"
    status=1
  fi
done
keeper=""

for i in $(seq 1 "$instances"); do
  if ! kill -0 "${pids[$i]}" 2>/dev/null; then
    echo "quillon instance $i is no longer running" >&2
    case "$leaked" in
      *"quillon-$i.log"*) ;;
      *) echo "The end of its log:" >&2; tail -n 20 "$work/quillon-$i.log" >&2 ;;
    esac
    status=1
  fi
done

if [ -n "$keep" ]; then
  cat <<INFO

Everything keeps running until Ctrl-C.
  Solana RPC (main node):  $SOLANA_RPC_URL
  transaction RPCs:        $TX_RPCS
  block engines:           $JITO_RPCS
  aggregator:              $SOLANA_QUOTE_URL
  signature service:       $BLS_SIGNATURE_SERVER_BASE_URL
  tip-floor worker:        $TRELK_WORKER_URL
  broker URL (mode 0600):  $work/broker-url
  intake exchange "$intake_exchange" (routing key "900"), checkpoint exchange "$checkpoint_exchange",
  completion exchange "$completion_exchange"; quillon logs: $work/quillon-*.log
INFO
  # Ctrl-C now ends a run that already reported: its status is the report's.
  trap 'exit "$status"' INT TERM
  while true; do sleep 1; done
fi
exit "$status"
