#!/usr/bin/env bash
# One instance on a three-node RabbitMQ cluster, from a finished build: a quorum intake queue, the
# instance given the three nodes' URLs and restarted whenever it exits, requests published through
# another node at a steady rate. The node the instance uses is stopped while requests are in
# flight and stays down: the instance must end, start again on a node that is up, and every
# request must land (counted from the fake network's ledger, not from the service's log).
#
# Three nodes cost about 40 s of CPU (one minute of wall time on a quiet machine, three to four on a
# loaded one): QUILLON_TEST_CLUSTER=0 skips it (status 77) where that is too much.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${QUILLON_TEST_CLUSTER:-1}" = 0 ]; then
  echo "skipped: QUILLON_TEST_CLUSTER=0 leaves out the three-node cluster test"
  exit 77
fi
build_dir=${QUILLON_BUILD_DIR:-$root/build}
cd "$root"
source scripts/stack.sh
source scripts/cluster_nodes.sh

count=60
rate=5
fail() { echo "FAILED: $*" >&2; exit 1; }

cluster_stop_on_exit

stack_init "$build_dir/tools/sandbox/quillon_sandbox" "$build_dir/quillon/quillon" cluster-test
STACK_PASSWORD=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
STACK_INTAKE_QUEUE=cluster-test.intake
export INTENT_EXECUTION_QUEUE_TYPE=quorum
world=(--world-seed 43 --world-count "$count" --mix withdrawal=1)

cluster_start
# Each call answered 200 ms later, so that the stop finds requests in flight.
stack_start_network "${world[@]}" --latency-ms 200 --ledger "$STACK_WORK/ledger"
stack_start_supervisor 1 "$STACK_WORK/urls-1"
for _ in $(seq 1 240); do [ "$(consumers || true)" = 1 ] && break; sleep 0.5; done
[ "$(consumers || true)" = 1 ] || fail "the instance did not consume within two minutes"
first=$(instance_node 1)
[ "$first" = a ] || fail "the instance uses node '$first', not the first of its URLs (a)"
[ "$(queue_node)" = a ] || fail "the quorum queue is not led by node a, where the instance declared it"

mapfile -t broker_args < <(stack_broker_args)
"$STACK_TOOL" load "${broker_args[@]}" "${world[@]}" --count "$count" --rate "$rate" --instances 1 --persistent \
  --ride-out-restarts --timeout 240 --settle-ms 3000 --ledger "$STACK_WORK/ledger" \
  --report "$STACK_WORK/report.json" > "$STACK_WORK/load.out" 2>&1 &
load_pid=$!
STACK_PIDS+=("$load_pid")

landed() { if [ -f "$STACK_WORK/ledger" ]; then wc -l < "$STACK_WORK/ledger"; else echo 0; fi; }
for _ in $(seq 1 600); do [ "$(landed)" -ge 10 ] && break; sleep 0.2; done
in_flight_from=$(landed)
[ "$in_flight_from" -ge 10 ] && [ "$in_flight_from" -lt "$count" ] ||
  fail "the stop did not come while requests were in flight ($in_flight_from of $count landed)"
echo "stopping node a (the instance's node and the queue's leader) with $in_flight_from of $count landed"
node_halt a

status=0
wait "$load_pid" || status=$?
sed -n '/^Ended \|^load: /p' "$STACK_WORK/load.out"
read -r lost unfinished duplicates extra terminal landed_failed _ < <("$STACK_TOOL" soak-figures "$STACK_WORK/report.json" \
  "$STACK_WORK/ledger" no) || fail "no figures from the load report (driver status $status)"
echo "lost $lost, given up $unfinished, landed more than once $duplicates, ended for good $terminal"
[ "$lost" = 0 ] && [ "$unfinished" = 0 ] || fail "requests did not land: $lost lost, $unfinished given up"
[ "$terminal" = 0 ] || fail "$terminal requests ended for good instead of landing"
[ "$landed_failed" = 0 ] || fail "$landed_failed requests landed and were then closed as failed"

# The landings after the stop were the restarted instance's, on another node.
grep -q ' instance=1 run=1 .* status=1$' "$STACK_WORK/exits" ||
  fail "the instance did not end with status 1 when its node went: $(cat "$STACK_WORK/exits" 2>/dev/null)"
now_on=$(instance_node 1)
[ -n "$now_on" ] && [ "$now_on" != a ] || fail "the restarted instance is not on a node that is up ('$now_on')"
echo "the instance serves again from node $now_on"
echo "cluster failover passed"
