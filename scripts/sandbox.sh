#!/usr/bin/env bash
# README command 1: the whole service on this machine. A private RabbitMQ node, the fake network
# (signature service, Solana nodes, block engines, aggregator, tip-floor worker) as a process of
# its own, and quillon with all twenty settings pointing at them; then a scenario of requests,
# their progress, outcomes and traces. Exit 0 when every request ended as expected.
#
#   bash scripts/sandbox.sh [--keep] [--requests FILE] [--instances N] [--runtime]   (--help: what each does)
#
# Every process it starts is stopped by its PID on every way out, Ctrl-C included.
set -euo pipefail
invoked_from=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  cat <<'USAGE'
usage: bash scripts/sandbox.sh [--keep] [--requests FILE] [--instances N] [--runtime]

Installs what is missing, builds quillon and the sandbox tool, then starts a private RabbitMQ
node, a fake Solana network with its services and quillon, publishes requests, shows each step
the service reports, a table of every request's outcome and each request's trace. Exits 0 when
every request ended as expected, 1 otherwise; stops everything it started, also on Ctrl-C.

  --keep           after the report, leave everything running until Ctrl-C and print the fake
                   services' URLs and the file (mode 0600) holding the broker URL, to publish
                   requests of your own
  --requests FILE  publish the JSON array of requests in FILE instead of the built-in scenario
                   (an element that is a string is published as it stands); each must land or
                   end for good. The file is checked before anything starts.
  --instances N    run N quillon processes on the one intake queue (default 1); the report then
                   shows how many deliveries each instance settled
  --runtime        the fake network executes every transaction in the real Solana runtime
                   (LiteSVM), the keeper paying fees and tips; the report ends with the count
  -h, --help       show this text
USAGE
}

keep=""
requests=""
instances=1
network_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=yes; shift ;;
    --requests)
      if [ $# -lt 2 ]; then echo "--requests takes a file" >&2; exit 2; fi
      requests=$(cd "$invoked_from" && realpath -m -- "$2"); shift 2 ;;
    --instances)
      if [ $# -lt 2 ]; then echo "--instances takes a positive number" >&2; exit 2; fi
      instances=$2; shift 2 ;;
    --runtime) network_args=(--runtime keeper); shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
case "$instances" in ''|*[!0-9]*|0) echo "--instances takes a positive number" >&2; exit 2 ;; esac
# A file that is not there is told at once, before the install and the build.
if [ -n "$requests" ] && [ ! -r "$requests" ]; then
  echo "sandbox: cannot read the requests file $requests" >&2
  exit 2
fi

source scripts/stack.sh

build_dir=${QUILLON_BUILD_DIR:-$root/build}
# The end-to-end test runs from a finished build and sets QUILLON_SANDBOX_BUILT=1.
stack_build "$build_dir"
tool="$build_dir/tools/sandbox/quillon_sandbox"
quillon="$build_dir/quillon/quillon"

# A malformed requests file is told before the stack starts.
if [ -n "$requests" ]; then
  "$tool" check-requests "$requests" || exit 2
fi

stack_stop_on_exit

stack_init "$tool" "$quillon" sandbox
work=$STACK_WORK
echo "Starting a private RabbitMQ node..."
stack_start_broker
echo "Starting the fake network..."
stack_start_network "${network_args[@]}"

echo "Starting $instances quillon instance(s)..."
logs=()
instance_pids=()
for i in $(seq 1 "$instances"); do
  stack_start_instance "$work/quillon-$i.log"
  instance_pids+=("$STACK_LAST_PID")
  logs+=(--log "$work/quillon-$i.log")
done

# Every message on the service's exchanges, for the secret scan below.
stack_start_capture "$work/messages"

mapfile -t broker_args < <(stack_broker_args)
drive=("$tool" drive "${broker_args[@]}" --instances "$instances" "${logs[@]}")
[ -n "$requests" ] && drive+=(--requests "$requests")
status=0
"${drive[@]}" | tee "$work/report.out" || status=$?
[ ${#network_args[@]} -eq 0 ] || echo "Transactions executed by the Solana runtime: $(curl -s --max-time 10 "$NETWORK_CONTROL_URL/runtime")" | tee -a "$work/report.out"

# The run's secrets must not have reached anything it printed, logged or published.
leaked=""
if stack_scan_secrets "$work"/quillon-*.log "$work/network.log" "$work/report.out" "$work/messages" > "$work/scan.out" 2>&1; then
  echo "Secret scan of the logs, the report and every message published: $(tail -n 1 "$work/scan.out")"
else
  leaked=$(grep '^secret found: ' "$work/scan.out" || true)
  echo "The secret scan did not pass:" >&2
  cat "$work/scan.out" >&2
  status=1
fi
for i in $(seq 1 "$instances"); do
  if ! kill -0 "${instance_pids[$((i - 1))]}" 2>/dev/null; then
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
  intake exchange "$STACK_INTAKE_EXCHANGE" (routing key "900"), checkpoint exchange "$STACK_CHECKPOINT_EXCHANGE",
  completion exchange "$STACK_COMPLETION_EXCHANGE"; quillon logs: $work/quillon-*.log
INFO
  # Ctrl-C now ends a run that already reported: its status is the report's.
  trap 'exit "$status"' INT TERM
  while true; do sleep 1; done
fi
exit "$status"
