#!/usr/bin/env bash
# quillon on a RabbitMQ cluster (not in the suite; tests/sandbox/cluster_failover.sh is its one-stop
# version). Three nodes on loopback joined into one cluster (scripts/cluster_nodes.sh: their own
# node names, ports, data directories and Erlang cookie), the fake network, and two quillon
# instances, each given the three nodes' URLs and
# started again by this script (their supervisor) whenever they exit. Requests of all four kinds
# are published at a steady rate through the third node, which is never stopped, while:
#
#   Q1  the node an instance is connected to (not the leader) is stopped, then started again
#   Q2  the node that leads the quorum intake queue is stopped, then started again
#   C1  the same stop of the queue's node with a classic intake queue (type left empty), for
#       comparison
#
# The figures come from the fake network's ledger and the broker, not from the service's log:
# requests lost (neither landed nor ended for good), landed more than once, the longest stretch of
# whole seconds in which no request landed, and how long after each stop both instances consumed
# the intake queue again. Prints a table and (unless --no-docs or --short) writes it into
# docs/RELIABILITY.md.
#
#   bash scripts/cluster.sh [--rate R] [--seconds S] [--outage-seconds O] [--short] [--no-docs]
#
#   --rate R            requests published per second (default 20)
#   --seconds S         seconds of publishing in the quorum phase (default 180; the classic phase
#                       publishes half as long); both stops must fall within it
#   --outage-seconds O  how long each stopped node stays down (default 20)
#   --short             10 requests a second, 100 s, 10 s outages, the document left alone
#
# Every process it starts (the nodes, the network, the instances, the load driver) is stopped by
# its PID on every way out, Ctrl-C included.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

rate=20
seconds=180
outage=20
write_docs=yes
usage() {
  echo "usage: bash scripts/cluster.sh [--rate R] [--seconds S] [--outage-seconds O] [--short] [--no-docs]" >&2
  exit 2
}
number() { case "$1" in ''|*[!0-9]*) usage ;; esac; echo "$1"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --rate) rate=$(number "${2:-}"); shift 2 ;;
    --seconds) seconds=$(number "${2:-}"); shift 2 ;;
    --outage-seconds) outage=$(number "${2:-}"); shift 2 ;;
    --short) rate=10; seconds=100; outage=10; write_docs=""; shift ;;
    --no-docs) write_docs=""; shift ;;
    *) usage ;;
  esac
done
[ "$rate" -gt 0 ] && [ "$seconds" -ge 40 ] || usage
command_line="bash scripts/cluster.sh --rate $rate --seconds $seconds --outage-seconds $outage"

source scripts/stack.sh
source scripts/cluster_nodes.sh

build_dir=${QUILLON_BUILD_DIR:-$root/build}
stack_build "$build_dir"
tool="$build_dir/tools/sandbox/quillon_sandbox"
quillon="$build_dir/quillon/quillon"

now() { date +%s.%N; }
# Seconds from a `now` time until now, to a tenth.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
note() { echo "  $(printf '%5ds' $(( $(date +%s) - started_at )))  $*"; }

# Seconds (with a fraction) until both instances consume the intake queue again, at most 180.
wait_for_consumers() {
  local began deadline
  began=$(now)
  deadline=$(( $(date +%s) + 180 ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    [ "$(consumers || true)" = 2 ] && { since "$began"; return 0; }
    sleep 0.5
  done
  echo "not within 180"
  return 1
}

# --- the instances, under this script as their supervisor ----------------------------------------

start_instances() {
  stack_start_supervisor 1 "$work/urls-1"
  # The first instance declares the queue on its first node, which then leads it.
  local _
  for _ in $(seq 1 120); do [ "$(consumers || true)" = 1 ] && break; sleep 0.5; done
  stack_start_supervisor 2 "$work/urls-2"
  wait_for_consumers >/dev/null || { echo "The instances did not consume within three minutes" >&2; exit 1; }
}

stop_instances() {
  local _
  stack_stop_supervisors
  # Nothing of the phase may consume the next phase's queue.
  for _ in $(seq 1 100); do pgrep -f "^$STACK_QUILLON\$" >/dev/null || break; sleep 0.1; done
}

# --- a phase: publishing at the rate while nodes are stopped ------------------------------------

ledger_lines() { if [ -f "$work/ledger" ]; then wc -l < "$work/ledger"; else echo 0; fi; }

# Publishes COUNT requests from world index FIRST at the rate, follows them to their end, and
# samples the ledger every second into $work/samples-PHASE.
load_pid=""
start_load() {
  local phase=$1 first=$2 count=$3 broker_args
  mapfile -t broker_args < <(stack_broker_args)
  # A request still not ended two minutes after the last was published is not coming back.
  "$STACK_TOOL" load "${broker_args[@]}" "${world[@]}" --first "$first" --count "$count" --rate "$rate" \
    --instances 2 --persistent --ride-out-restarts --timeout $(( 120 + count / rate )) --settle-ms 3000 \
    --ledger "$work/ledger" --report "$work/report-$phase.json" > "$work/load-$phase.out" 2>&1 &
  load_pid=$!
  STACK_PIDS+=("$load_pid")
  # Sampled while requests are being published (and ten seconds more), not while the driver
  # waits for requests that will never come.
  ( left=10
    while kill -0 "$load_pid" 2>/dev/null && [ "$left" -gt 0 ]; do
      echo "$(date +%s) $(ledger_lines)"
      grep -q '^  published all ' "$work/load-$phase.out" 2>/dev/null && left=$((left - 1))
      sleep 1
    done ) > "$work/samples-$phase" &
}

# Stops node N for the outage and starts it again. How long both instances took to consume again
# is counted from the stop (once the node is down, so that an instance still on it is not
# counted) and watched during the outage too: with a quorum queue they should not need the node.
stop_node_for_outage() {
  local label=$1 n=$2 stopped back="" until
  note "$label: stopping node $n"
  node_halt "$n"
  stopped=$(now)
  until=$(( $(date +%s) + outage ))
  while [ "$(date +%s)" -lt "$until" ]; do
    if [ -z "$back" ] && [ "$(consumers || true)" = 2 ]; then back="$(since "$stopped") s (node still down)"; fi
    sleep 0.5
  done
  node_launch "$n"
  note "$label: node $n is back"
  local _
  for _ in $(seq 1 360); do
    [ -n "$back" ] && break
    if [ "$(consumers || true)" = 2 ]; then back="$(since "$stopped") s (node back)"; break; fi
    sleep 0.5
  done
  echo "$label|$n|${back:-not within 180 s of its return}" >> "$work/events"
  note "$label: both instances consuming again ${back:-not within 180 s of its return} after the stop"
}

# The longest run of whole seconds in which the ledger did not grow, while requests were being
# published (from the phase's samples).
longest_quiet() {
  awk 'NR > 1 && $2 == last { run++; if (run > best) best = run } NR > 1 && $2 != last { run = 0 }
       { last = $2 } END { print best + 0 }' "$1"
}

phase_figures() {
  local phase=$1
  wait "$load_pid" || true
  local lost unfinished duplicates extra terminal queue_empty=no
  # A request that has not ended is lost once the queue is empty; while it still holds messages,
  # the driver gave up on requests that were still coming.
  [ "$(queue_depth || true)" = 0 ] && queue_empty=yes
  read -r lost unfinished duplicates extra terminal _ < <("$tool" soak-figures "$work/report-$phase.json" \
    "$work/ledger" "$queue_empty" 2>/dev/null || echo "? ? ? ? ?")
  echo "$phase|$lost|$unfinished|$duplicates|$terminal|$(longest_quiet "$work/samples-$phase")" >> "$work/figures"
}

# --- the run ------------------------------------------------------------------------------------

started_at=$(date +%s)
# What was measured, and on what, as the run begins.
measured_at=$(git rev-parse --short HEAD)
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
cluster_stop_on_exit

stack_init "$tool" "$quillon" cluster
work=$STACK_WORK
STACK_PASSWORD=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
per_phase=$(( rate * seconds ))
classic_count=$(( per_phase / 2 ))
world=(--world-seed 31 --world-count $(( per_phase + classic_count )) --mix withdrawal=1,claim=1,sweep=1,swap=1)

echo "Starting three RabbitMQ nodes as one cluster, the fake network and two instances..."
cluster_start
stack_start_network "${world[@]}" --ledger "$work/ledger"

# Quorum queue: first the node of the instance that does not use the leader (instance 1 declared
# the queue on its first node, which leads it; instance 2 starts on another), then the leader.
export INTENT_EXECUTION_QUEUE_TYPE=quorum
STACK_INTAKE_QUEUE=cluster.intake.quorum
start_instances
leader=$(queue_node)
note "quorum queue led by node $leader; publishing $per_phase requests at $rate a second"
start_load quorum 0 "$per_phase"
sleep $(( seconds / 8 ))
target=""
for i in 2 1; do
  n=$(instance_node "$i" || true)
  if [ -n "$n" ] && [ "$n" != "$leader" ]; then target=$n; break; fi
done
if [ -n "$target" ]; then
  stop_node_for_outage "quorum, an instance's node stopped (leader: $leader)" "$target"
else
  echo "quorum, an instance's node stopped|-|skipped: both instances use the leader $leader" >> "$work/events"
fi
leader=$(queue_node)
stop_node_for_outage "quorum, leader stopped" "$leader"
phase_figures quorum
stop_instances

# Classic queue: its node stopped.
export INTENT_EXECUTION_QUEUE_TYPE=
STACK_INTAKE_QUEUE=cluster.intake.classic
start_instances
home=$(queue_node)
note "classic queue on node $home; publishing $classic_count requests at $rate a second"
start_load classic "$per_phase" "$classic_count"
sleep $(( seconds / 8 ))
stop_node_for_outage "classic, the queue's node stopped" "$home"
phase_figures classic
stop_instances

table=$(
  echo "| queue | requests | lost | not ended (given up) | landed more than once | ended for good | longest stretch with nothing landed |"
  echo "|---|---|---|---|---|---|---|"
  while IFS='|' read -r phase lost unfinished duplicates terminal quiet; do
    count=$per_phase
    [ "$phase" = classic ] && count=$classic_count
    echo "| $phase | $count | $lost | $unfinished | $duplicates | $terminal | $quiet s |"
  done < "$work/figures"
  echo
  echo "| stop | node | both instances consuming again after |"
  echo "|---|---|---|"
  while IFS='|' read -r label n back; do echo "| $label | $n | $back |"; done < "$work/events"
  echo
  echo "Instance exits by status: $(sed -n 's/.* status=\([0-9]*\)$/\1/p' "$work/exits" | sort -n | uniq -c |
    awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')"
  echo "Instances that did not end within 5 s of SIGTERM: $(if [ -f "$work/hangs" ]; then wc -l < "$work/hangs"; else echo 0; fi)"
)
echo
echo "$table"

verdict=pass
quorum_lost=$(awk -F'|' '$1 == "quorum" { print $2 }' "$work/figures")
quorum_given_up=$(awk -F'|' '$1 == "quorum" { print $3 }' "$work/figures")
[ "$quorum_lost" = 0 ] && [ "$quorum_given_up" = 0 ] || verdict=fail
echo
echo "cluster: $verdict (quorum queue: $quorum_lost lost, $quorum_given_up given up)"

if [ -n "$write_docs" ]; then
  figures=$(cat <<FIGURES
Run ended $(date -u '+%Y-%m-%d %H:%M UTC'), begun at commit $measured_at, with \`$command_line\`
(verdict: $verdict) on $(nproc) logical processors, load average (1, 5, 15 min) $load_at_start at
the start and $(cut -d' ' -f1-3 /proc/loadavg) at the end; each stopped node was down $outage s.

$table
FIGURES
)
  python3 - docs/RELIABILITY.md "$figures" <<'PY'
import sys
path, figures = sys.argv[1], sys.argv[2]
text = open(path).read()
begin, end = "<!-- cluster figures: begin -->\n", "<!-- cluster figures: end -->"
if begin not in text:
    text += "\n## On a broker cluster\n\n" + begin + end + "\n"
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
open(path, "w").write(head + begin + figures + "\n" + end + tail)
PY
  echo "docs/RELIABILITY.md: cluster figures rewritten"
fi
[ "$verdict" = pass ]
