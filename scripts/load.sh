#!/usr/bin/env bash
# One load run on this machine: a private RabbitMQ node, the fake network holding a generated
# world of requests (each call of each service answered after --latency-ms), quillon instances on
# the one intake queue, and the load driver publishing the world and following every request to
# its end. The driver watches each process in /proc and writes everything to the report.
#
#   bash scripts/load.sh --report FILE [--count N] [--mix withdrawal=W,claim=C,sweep=S,swap=P]
#                        [--seed S] [--instances K] [--latency-ms L] [--rate R | --in-flight K]
#                        [--persistent] [--timeout SECONDS] [--warm-up N] [--cpus LIST]
#                        [--jito-calls-per-second N] [--jito-429 AT:SECONDS | --window AT:SECONDS]
#                        [--metrics-scraped] [--runtime]
#
# --warm-up N: the instances first carry N requests of the same world, one at a time, and only the
# requests after them are measured (a first request fills the caches and opens the connections).
# --cpus LIST: every instance runs confined to these CPUs (`taskset -c LIST`, e.g. 3 or 2-3).
# --jito-calls-per-second N: each fake block engine answers N calls a second (429 beyond) and the
# instances are given JITO_REQUESTS_PER_SECOND=N.
# --jito-429 AT:SECONDS: AT s after the measured requests start going out, every block engine
# answers sendBundle with 429 for SECONDS; the run prints the sendBundle calls per second within
# that span. --window AT:SECONDS prints the same figure over the same span of a run without the
# fault, to compare with at the same --rate.
# --metrics-scraped: every instance serves its metrics (METRICS_ADDRESS on a free loopback port) and
# each is scraped once a second for the whole run, as a Prometheus server would.
# --runtime: the fake network executes every transaction in the real Solana runtime (LiteSVM), the
# run's keeper paying fees and tips; the count it executed is printed with the network's calls.
#
# Runs from a finished build (QUILLON_BUILD_DIR, default ./build). Exit 0 when every request
# landed, in the fake network exactly once, and none that landed was closed as failed. Every
# process it starts is stopped by its PID.
set -euo pipefail
invoked_from=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

report=""
count=100
mix=withdrawal=1
seed=1
instances=1
latency=0
warm_up=0
cpus=""
pacing=()
extra=()
network_extra=()
window=""
storm=""
metrics_scraped=0
while [ $# -gt 0 ]; do
  case "$1" in
    --report) report=$(cd "$invoked_from" && realpath -m "$2"); shift 2 ;;
    --count) count=$2; shift 2 ;;
    --mix) mix=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --instances) instances=$2; shift 2 ;;
    --latency-ms) latency=$2; shift 2 ;;
    --rate|--in-flight|--timeout|--settle-ms) pacing+=("$1" "$2"); shift 2 ;;
    --persistent) extra+=(--persistent); shift ;;
    --warm-up) warm_up=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --jito-calls-per-second) network_extra+=("$1" "$2"); shift 2 ;;
    --jito-429|--window)
      [[ "${2:-}" =~ ^[0-9]+:[1-9][0-9]*$ ]] || { echo "load.sh: $1 takes AT:SECONDS" >&2; exit 2; }
      window=$2; [ "$1" = --jito-429 ] && storm=yes; shift 2 ;;
    --metrics-scraped) metrics_scraped=1; shift ;;
    --runtime) network_extra+=(--runtime keeper); shift ;;
    *) echo "load.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$report" ] || { echo "load.sh: --report FILE is required" >&2; exit 2; }

build_dir=${QUILLON_BUILD_DIR:-$root/build}
source scripts/stack.sh

stack_stop_on_exit

stack_init "$build_dir/tools/sandbox/quillon_sandbox" "$build_dir/quillon/quillon"
STACK_QUILLON_CPUS=$cpus
work=$STACK_WORK
stack_start_broker
world=(--world-seed "$seed" --world-count "$((count + warm_up))" --mix "$mix")
stack_start_network "${world[@]}" --latency-ms "$latency" --ledger "$work/ledger" "${network_extra[@]}"
watch=(--network-pid "$STACK_NETWORK_PID")
# Warnings and errors only: a log line per step of thousands of requests would measure the log.
metrics_ports=()
for i in $(seq 1 "$instances"); do
  if [ "$metrics_scraped" -eq 1 ]; then
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    metrics_ports+=("$port")
    METRICS_ADDRESS=127.0.0.1:$port QUILLON_LOG=${QUILLON_LOG:-warn} stack_start_instance "$work/quillon-$i.log"
  else
    QUILLON_LOG=${QUILLON_LOG:-warn} stack_start_instance "$work/quillon-$i.log"
  fi
  watch+=(--quillon-pid "$STACK_LAST_PID")
done
if [ "$metrics_scraped" -eq 1 ]; then
  # One scrape of every instance a second until the run ends; stopped by its PID.
  (
    while true; do
      for port in "${metrics_ports[@]}"; do
        curl -s -o /dev/null -w '%{http_code}\n' --max-time 2 "http://127.0.0.1:$port/metrics" >> "$work/scrapes" || true
      done
      sleep 1
    done
  ) &
  STACK_PIDS+=("$!")
  echo "Scraping the metrics of ${#metrics_ports[@]} instance(s) every second"
fi

mapfile -t broker_args < <(stack_broker_args)

# sendBundle calls the fake block engines received so far.
send_bundle_calls() {
  curl -sg --max-time 10 "$NETWORK_CONTROL_URL/calls" | jq '."jito sendBundle" // 0'
}
switch_send_bundle() {
  curl -sg --fail --max-time 10 -d "" "$NETWORK_CONTROL_URL/fault?service=jito&route=sendBundle&fault=$1" > /dev/null
}
# The window of --jito-429 / --window: waits until the driver publishes, then AT s, then counts
# the sendBundle calls over SECONDS (with the engines answering 429 meanwhile for a storm).
load_window() {
  local pid=$1 at=${2%%:*} seconds=${2#*:} storm=$3 before after started ended _
  for _ in $(seq 1 1200); do
    grep -q '^Publishing ' "$work/load.out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^Publishing ' "$work/load.out" || { echo "load.sh: the driver never started publishing" >&2; return 1; }
  sleep "$at"
  if [ -n "$storm" ]; then switch_send_bundle status_429 || { echo "load.sh: the fake network refused the 429 switch" >&2; return 1; }; fi
  before=$(send_bundle_calls); started=$(date +%s%3N)
  sleep "$seconds"
  after=$(send_bundle_calls); ended=$(date +%s%3N)
  if [ -n "$storm" ]; then switch_send_bundle none || { echo "load.sh: the fake network refused to end the 429s" >&2; return 1; }; fi
  python3 -c 'import sys; calls, ms = int(sys.argv[1]), int(sys.argv[2]); print(f"sendBundle calls over the window ({sys.argv[3]}): {calls} in {ms / 1000:.1f} s, {calls * 1000 / ms:.2f} per second")' \
    "$((after - before))" "$((ended - started))" "$([ -n "$storm" ] && echo "engines answering 429" || echo "no fault")"
}
status=0
if [ "$warm_up" -gt 0 ]; then
  "$STACK_TOOL" load "${broker_args[@]}" "${world[@]}" --instances "$instances" --first 0 --count "$warm_up" \
    --in-flight 1 --ledger "$work/ledger" --report "$work/warm-up.json" > "$work/warm-up.out" || {
    echo "load.sh: the warm-up requests did not all land (see $work/warm-up.out)" >&2; exit 1; }
fi
measured=("$STACK_TOOL" load "${broker_args[@]}" "${world[@]}" --first "$warm_up" --count "$count"
  --instances "$instances" "${pacing[@]}" "${extra[@]}" "${watch[@]}" --ledger "$work/ledger" --report "$report")
if [ -z "$window" ]; then
  "${measured[@]}" || status=$?
else
  # The driver runs beside the window's measurement; its output follows once it is done.
  "${measured[@]}" > "$work/load.out" 2>&1 &
  load_pid=$!
  load_window "$load_pid" "$window" "$storm" || status=1
  wait "$load_pid" || status=$?
  cat "$work/load.out"
fi

if [ "$metrics_scraped" -eq 1 ]; then
  echo "Metrics scrapes answered 200: $(grep -c '^200$' "$work/scrapes" 2>/dev/null || echo 0) of $(wc -l < "$work/scrapes" 2>/dev/null || echo 0)"
fi

# The fake network writes how many calls each route received as it stops.
kill "$STACK_NETWORK_PID" 2>/dev/null || true
# On a loaded machine its stop can take seconds; killed before it ends, it writes no counts.
for _ in $(seq 1 300); do kill -0 "$STACK_NETWORK_PID" 2>/dev/null || break; sleep 0.1; done
echo "The fake network's calls (over $((count + warm_up)) requests and the idle time around them):"
grep '^calls: ' "$work/network.log" | sed 's/^calls: /  /' || true
grep '^jito calls refused' "$work/network.log" || true
grep '^signatures: ' "$work/network.log" | sed 's/^/  /' || true
grep '^runtime executions: ' "$work/network.log" | sed 's/^runtime executions: /  transactions executed by the runtime: /' || true
# The same counts go into the report, where the floor of a request is computed from them.
if [ -s "$report" ]; then
  python3 - "$report" "$work/network.log" <<'PY' || echo "load.sh: the network's counts were not added to the report" >&2
import json, sys
report_path, log_path = sys.argv[1], sys.argv[2]
calls, signatures, rate_limited, runtime_executions = {}, None, None, None
with open(log_path) as f:
    for line in f:
        if line.startswith("calls: "):
            route, count = line[len("calls: "):].rstrip().rsplit(None, 1)
            calls[route.strip()] = int(count)
        elif line.startswith("signatures: "):
            signatures = int(line.split()[1])
        elif line.startswith("jito calls refused for the rate limit: "):
            rate_limited = int(line.rsplit(None, 1)[1])
        elif line.startswith("runtime executions: "):
            runtime_executions = int(line.split()[2])
with open(report_path) as f:
    report = json.load(f)
# jito_rate_limited: the 429 replies the fake engines gave the instances, all engines together.
report["network"] = {"calls": calls, "signatures": signatures, "jito_rate_limited": rate_limited}
if runtime_executions is not None:
    report["network"]["runtime_executions"] = runtime_executions
with open(report_path, "w") as f:
    json.dump(report, f)
PY
fi

leaked=""
if ! stack_scan_secrets "$work"/quillon-*.log "$work/network.log" "$report" > "$work/scan.out" 2>&1; then
  leaked=$(grep '^secret found: ' "$work/scan.out" || true)
  echo "The secret scan did not pass:" >&2
  cat "$work/scan.out" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  for i in $(seq 1 "$instances"); do
    case "$leaked" in *"quillon-$i.log"*) continue ;; esac
    echo "--- end of quillon instance $i's log:" >&2
    tail -n 20 "$work/quillon-$i.log" >&2
  done
fi
exit "$status"
