#!/usr/bin/env bash
# The reliability run (not in CI; tests/sandbox/soak_short.sh runs a short version there). On this
# machine's private broker and the fake network, with two quillon instances under a supervisor:
#
#   R1  requests of all four kinds published persistent while one instance is killed with SIGKILL
#       and the broker is stopped and started again; every request must reach its end, none lost,
#       none landed twice, none that landed closed as failed, and a completion message must name
#       the signature each one landed with
#   R2  the fuzz targets (scripts/fuzz.sh), when this tree has them
#   R3  the fault matrix (tests/reliability/fault_matrix --full), when this tree has it
#   R4  every byte the run produced scanned for every spelling of every secret
#
# Prints one table and rewrites the figures section of docs/RELIABILITY.md. Exit 0 when nothing was
# lost, landed twice or closed as failed after it landed, nothing crashed or hung, no secret was
# found, and the fuzz and fault runs that ran passed.
#
#   bash scripts/soak.sh [--requests N] [--broker-restarts N] [--kills N] [--latency-ms L]
#                        [--fuzz-runs N] [--no-faults] [--no-docs] [--short]
#
#   --latency-ms L  every call of every fake service answers L ms later (default 0), which keeps
#                   requests in flight longer
#   --short         the CI version: 300 requests at 200 ms latency (so that the disturbances find
#                   requests in flight), one kill, one broker restart, no fuzzing, no fault
#                   matrix, the document left alone
#
# Every process it starts is stopped by its PID on every way out, Ctrl-C included.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

requests=10000
broker_restarts=3
kills=1
fuzz_runs=10000000
latency_ms=0
run_faults=yes
write_docs=yes
usage() {
  echo "usage: bash scripts/soak.sh [--requests N] [--broker-restarts N] [--kills N] [--latency-ms L]" >&2
  echo "                            [--fuzz-runs N] [--no-faults] [--no-docs] [--short]" >&2
  exit 2
}
number() { case "$1" in ''|*[!0-9]*) usage ;; esac; echo "$1"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --requests) requests=$(number "${2:-}"); shift 2 ;;
    --broker-restarts) broker_restarts=$(number "${2:-}"); shift 2 ;;
    --kills) kills=$(number "${2:-}"); shift 2 ;;
    --fuzz-runs) fuzz_runs=$(number "${2:-}"); shift 2 ;;
    --latency-ms) latency_ms=$(number "${2:-}"); shift 2 ;;
    --no-faults) run_faults=""; shift ;;
    --no-docs) write_docs=""; shift ;;
    --short) requests=300; broker_restarts=1; kills=1; latency_ms=200; fuzz_runs=0; run_faults=""; write_docs=""; shift ;;
    *) usage ;;
  esac
done
[ "$requests" -gt 0 ] || usage
command_line="bash scripts/soak.sh"
[ "$requests" -ne 10000 ] && command_line+=" --requests $requests"
[ "$broker_restarts" -ne 3 ] && command_line+=" --broker-restarts $broker_restarts"
[ "$kills" -ne 1 ] && command_line+=" --kills $kills"
[ "$latency_ms" -ne 0 ] && command_line+=" --latency-ms $latency_ms"

source scripts/stack.sh

build_dir=${QUILLON_BUILD_DIR:-$root/build}
# The CI version runs from a finished build and sets QUILLON_SANDBOX_BUILT=1.
targets=()
[ -f tests/reliability/CMakeLists.txt ] && targets+=(fault_matrix)
stack_build "$build_dir" "${targets[@]}"
tool="$build_dir/tools/sandbox/quillon_sandbox"
quillon="$build_dir/quillon/quillon"

# Lines in FILE; 0 when there is no such file.
lines_in() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }

# The exit statuses of the instances' ends, e.g. "1 x7, 101 x12, 137 x1".
soak_exit_summary() {
  [ -s "$work/exits" ] || { echo "none"; return; }
  sed -n 's/.* status=\([0-9]*\)$/\1/p' "$work/exits" | sort -n | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep=", " }'
  echo
}

# The table of the run, on standard output and (unless --no-docs) in docs/RELIABILITY.md.
soak_report() {
  local crashes hangs fuzz_execs fuzz_crashes faults_failed verdict=pass
  crashes=$(soak_crashes | wc -l)
  hangs=$(( $(lines_in "$work/hangs") + r1_unfinished ))
  fuzz_execs=$(sed -n 's/.*executions=\([0-9]*\).*/\1/p' <<< "$fuzz_line")
  fuzz_crashes=$(sed -n 's/.*crashes=\([0-9]*\).*/\1/p' <<< "$fuzz_line")
  faults_failed=$(sed -n 's/.*failed=\([0-9]*\).*/\1/p' <<< "$faults_line")
  [ "$r1_lost" = 0 ] && [ "$crashes" = 0 ] && [ "$hangs" = 0 ] && [ "$secrets_found" = 0 ] || verdict=fail
  # A redelivered request must find its work done: neither do it again nor report it failed.
  [ "$r1_duplicates" = 0 ] && [ "$r1_landed_failed" = 0 ] && [ "$r1_no_completion" = 0 ] || verdict=fail
  case "$fuzz_line" in fuzz:*) [ "$fuzz_crashes" = 0 ] || verdict=fail ;; "not run"*) ;; *) verdict=fail ;; esac
  case "$faults_line" in faults:*) [ "$faults_failed" = 0 ] || verdict=fail ;; "not run"*) ;; *) verdict=fail ;; esac

  local table
  table=$(cat <<TABLE
| check | figure |
|---|---|
| requests published (persistent, all four kinds) | $requests |
| requests lost | $r1_lost |
| crashes | $crashes |
| hangs | $hangs |
| secrets found | $secrets_found (${scan_line#secrets: }) |
| executions fuzzed | ${fuzz_execs:-$fuzz_line}${fuzz_crashes:+ (crashes: $fuzz_crashes; ${fuzz_line#fuzz: })} |
| fault matrix | ${faults_line#faults: } |
| duplicates (requests landed more than once) | $r1_duplicates ($r1_extra_landings extra landings) |
| sweeps landed more than once (the fake network lands a second sweep) | $r1_sweep_duplicates |
| landed requests closed as failed | $r1_landed_failed |
| landed requests without a completion message naming their signature | $r1_no_completion |
| requests ended with a terminal outcome | $r1_terminal |
| broker restarts / SIGKILLs | $(lines_in "$work/outages") / $(lines_in "$work/kills") |
| instance ends by exit status | $(soak_exit_summary) |
| R1 wall time | ${r1_seconds} s |
TABLE
)
  echo
  echo "$table"
  [ -s "$work/notes" ] && { echo; cut -d' ' -f2- "$work/notes"; }
  soak_crashes | sed 's/^/crash: /'
  [ -s "$work/hangs" ] && cut -d' ' -f2- "$work/hangs" | sed 's/^/hang: /'
  echo
  echo "soak: $verdict"
  [ -n "$write_docs" ] && soak_write_docs "$table" "$verdict"
  [ "$verdict" = pass ]
}

# Replaces what stands between the figure markers of docs/RELIABILITY.md.
soak_write_docs() {
  local table=$1 verdict=$2 figures
  figures=$(cat <<FIGURES
Run of $(date -u '+%Y-%m-%d %H:%M UTC') at commit $(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --short HEAD 2>/dev/null || echo unknown) with \`$command_line\` (verdict: $verdict) on
$(nproc) logical processors ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)), load average at the
start $start_load; the broker was down ${outage_seconds} s at each restart.

$table

A request whose first delivery was not acknowledged before its instance lost the broker is
delivered again. The fake network refuses a second execution of a request as the chain does
(\`UniqueRequestAlreadyExists\`, 6011), so the second delivery must find the request carried out
and settle it as landed at the first landing's signature. Duplicates (a request landed more than
once), landed requests closed as failed and landed requests without a completion message naming
their signature are errors of the run. The fake network does not refuse a second sweep of a
deposit: a sweep delivered again after it landed lands again, counted in its own row.
FIGURES
)
  python3 - docs/RELIABILITY.md "$figures" <<'PY'
import sys
path, figures = sys.argv[1], sys.argv[2]
text = open(path).read()
begin, end = "<!-- soak figures: begin -->\n", "<!-- soak figures: end -->"
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
open(path, "w").write(head + begin + figures + "\n" + end + tail)
PY
  echo "docs/RELIABILITY.md: figures rewritten"
}

# --- R1: the world of requests, the load driver and its figures ---------------------------------

world=(--world-seed 22 --world-count "$requests" --mix withdrawal=1,claim=1,sweep=1,swap=1)

# The fake network holding the run's world; it appends every request it lands to the ledger.
soak_start_network() {
  stack_start_network "${world[@]}" --latency-ms "$latency_ms" --ledger "$work/ledger"
}

# Requests the ledger shows landed, each counted once.
soak_settled() {
  [ -s "$work/ledger" ] || { echo 0; return; }
  cut -d' ' -f1 "$work/ledger" | sort -u | wc -l
}

# The load driver publishes the whole world at once, persistent, and follows it through the
# restarts; it gives a request up after $load_timeout s. Its output and report go to $work/load.
load_pid=""
load_status=0
soak_start_load() {
  mkdir -p "$work/load"
  load_timeout=$(( 180 + requests / 10 ))
  local broker_args
  mapfile -t broker_args < <(stack_broker_args)
  "$STACK_TOOL" load "${broker_args[@]}" "${world[@]}" --instances 2 --persistent --ride-out-restarts \
    --timeout "$load_timeout" --settle-ms 3000 --ledger "$work/ledger" --report "$work/load/report.json" \
    > "$work/load/out" 2>&1 &
  load_pid=$!
  # The disturbances start once every request is with the broker: a request the driver had not
  # yet handed over would be the driver's loss, not the service's.
  local _
  for _ in $(seq 1 600); do
    grep -q '^  published all ' "$work/load/out" 2>/dev/null && return 0
    kill -0 "$load_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "The load driver did not publish its requests:" >&2
  cat "$work/load/out" >&2
  exit 1
}

soak_wait_for_load() {
  load_status=0
  wait "$load_pid" || load_status=$?
  # The first lines only: a run that lost requests names every one of them.
  awk '/^(Ended |Duplicates: |load: )/ && ++n <= 20 { print "  " $0 }' "$work/load/out"
}

# Messages in the intake queue, ready and unacknowledged; nothing when the broker does not answer.
soak_queue_depth() {
  timeout 30 rabbitmqctl -n "$BROKER_NODE" list_queues -q name messages 2>/dev/null |
    awk -v q="$STACK_INTAKE_QUEUE" '$1 == q { print $2 }'
}

# After the driver is done, deliveries that are still coming (second deliveries of requests that
# already landed) must come to their end too: the queue must empty and stay empty for 5 s, within
# two minutes.
soak_wait_for_empty_queue() {
  local deadline quiet=0
  deadline=$(( $(date +%s) + 120 ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    if [ "$(soak_queue_depth || true)" = 0 ]; then
      quiet=$((quiet + 1))
      [ "$quiet" -ge 5 ] && return 0
    else
      quiet=0
    fi
    sleep 1
  done
  echo "$(now) the intake queue still held $(soak_queue_depth || echo '?') messages two minutes after the load ended" >> "$work/hangs"
  return 1
}

# R1's figures from the driver's report and the final ledger: lost (a request that neither landed
# nor ended for good), unfinished (the driver gave it up while it was still in the queue: a hang),
# duplicates (landed more than once), terminal outcomes, landed requests whose trace was closed
# for good all the same, and landed requests no completion message named a landed signature of.
soak_r1_figures() {
  soak_wait_for_empty_queue || true
  local queue_empty=yes
  grep -q 'intake queue still held' "$work/hangs" 2>/dev/null && queue_empty=""
  if [ ! -s "$work/load/report.json" ]; then
    echo "The load driver wrote no report (status $load_status):" >&2
    tail -n 20 "$work/load/out" >&2
    r1_lost="unknown (no report)"; r1_unfinished=0; r1_duplicates="?"; r1_extra_landings="?"
    r1_terminal="?"; r1_landed_failed="?"; r1_no_completion="?"; r1_sweep_duplicates="?"
    return
  fi
  # Three ends, told apart: landed (the ledger shows it), closed for good (terminal, its own row;
  # not lost) and neither (lost, or unfinished while the queue still held it).
  read -r r1_lost r1_unfinished r1_duplicates r1_extra_landings r1_terminal r1_landed_failed r1_no_completion \
    r1_sweep_duplicates < <(
    "$tool" soak-figures "$work/load/report.json" "$work/ledger" "${queue_empty:-no}"
  )
}

# --- the run's parts ----------------------------------------------------------------------------

# When something happened, in seconds since the epoch with a fraction: the supervisors
# (stack_supervise) and the disturbances write it into the files the figures are read from.
now() { date +%s.%N; }

# Consumers on the intake queue; nothing when the broker does not answer.
soak_consumers() {
  timeout 30 rabbitmqctl -n "$BROKER_NODE" list_queues -q name consumers 2>/dev/null |
    awk -v q="$STACK_INTAKE_QUEUE" '$1 == q { print $2 }'
}

# Waits until N instances consume the intake queue, at most SECONDS; status 1 when they did not.
soak_wait_for_consumers() {
  local want=$1 seconds=$2 deadline
  deadline=$(( $(date +%s) + seconds ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    [ "$(soak_consumers || true)" = "$want" ] && return 0
    sleep 1
  done
  return 1
}

# The broker node stopped for a few seconds and started again on its ports and data; the
# instances lose their connections and are started again by their supervisors. The outage is
# written into $work/outages as "START END" for the figures: an instance's exit inside one is how
# it ends when its delivery stream is gone (its supervisor starts it again), not a crash.
outage_seconds=${QUILLON_SOAK_OUTAGE_SECONDS:-5}
soak_restart_broker() {
  local began
  began=$(now)
  broker_halt
  sleep "$outage_seconds"
  broker_resume
  echo "$began $(now)" >> "$work/outages"
  if ! soak_wait_for_consumers 2 120; then
    echo "$(now) the instances were not consuming again within 120 s of a broker restart" >> "$work/hangs"
  fi
}

# SIGKILL to instance 1 as it is now; its supervisor starts it again. The run goes on at once:
# on a busy machine the new instance may take longer to consume again than the rest of the load
# takes, and the next disturbance must still find requests in flight. Whether it came back is
# checked after the last disturbance (soak_disturb).
soak_kill_instance() {
  local pid
  pid=$(cat "$work/instance-1.pid")
  echo "$(now) $pid" >> "$work/kills"
  kill -9 "$pid" 2>/dev/null || true
}

# The disturbances, spread evenly over the run by its progress: with K kills and B broker
# restarts there are K+B events, at 1/(K+B+1), 2/(K+B+1), ... of the requests settled, the kills
# first (a kill late in a short run would find nothing in flight). Progress is shown every ten
# seconds meanwhile.
soak_disturb() {
  local total=$1 restarts=$2 kills_left=$3 events=() n i
  n=$((restarts + kills_left))
  for i in $(seq 1 "$kills_left"); do events+=(kill); done
  for i in $(seq 1 "$restarts"); do events+=(restart); done
  local next=0 done_now last_shown=0
  while kill -0 "$load_pid" 2>/dev/null; do
    done_now=$(soak_settled)
    if [ "$next" -lt "$n" ] && [ "$done_now" -ge $(( total * (next + 1) / (n + 1) )) ]; then
      echo "  $(soak_elapsed)  $done_now/$total settled: ${events[$next]}"
      case "${events[$next]}" in
        restart) soak_restart_broker; echo "  $(soak_elapsed)  broker back, both instances consuming" ;;
        kill) soak_kill_instance; echo "  $(soak_elapsed)  instance 1 killed; its supervisor starts it again" ;;
      esac
      next=$((next + 1))
      continue
    fi
    if [ $(( $(date +%s) - last_shown )) -ge 10 ]; then
      echo "  $(soak_elapsed)  $done_now/$total settled"
      last_shown=$(date +%s)
    fi
    sleep 1
  done
  if [ "$next" -lt "$n" ]; then
    echo "$(now) the load ended before every disturbance was made ($next of $n)" >> "$work/notes"
  fi
  if [ "$kills_left" -gt 0 ] && ! soak_wait_for_consumers 2 120; then
    echo "$(now) the killed instance was not consuming again within 120 s of the last disturbance" >> "$work/hangs"
  fi
}

soak_elapsed() { printf '%5ds' $(( $(date +%s) - started_at )); }

# Instance ends that are crashes: ended by a signal the run did not send, or an exit of its own
# while the broker was up (more than 30 s from an outage; a start-up during one fails on purpose).
soak_crashes() {
  "$tool" soak-crashes "$work"
}

started_at=$(date +%s)
start_load=$(cut -d' ' -f1-3 /proc/loadavg)
stop_all() {
  local status=$?
  trap - EXIT INT TERM
  stack_stop_supervisors
  stack_stop
  exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

stack_init "$tool" "$quillon"
work=$STACK_WORK
echo "Work directory: $work (removed at the end)"

# --- R1: requests through restarts and a kill ----------------------------------------------
echo "R1: starting a private RabbitMQ node, the fake network, the message capture and two instances..."
stack_start_broker
soak_start_network "$requests"
stack_start_capture "$work/messages"
stack_start_supervisor 1
stack_start_supervisor 2
soak_wait_for_consumers 2 120 || { echo "The instances did not start consuming within two minutes" >&2; exit 1; }

echo "R1: publishing $requests requests (persistent); $broker_restarts broker restart(s) and $kills SIGKILL(s) on the way"
soak_start_load "$requests"
soak_disturb "$requests" "$broker_restarts" "$kills"
soak_wait_for_load
soak_r1_figures
stack_stop_supervisors
r1_seconds=$(( $(date +%s) - started_at ))

# --- R4: the secret scan over everything the run produced ------------------------------------
echo "R4: scanning everything the run produced for the run's secrets..."
secrets_found=0
scan_line="not run"
scan_paths=("$work"/quillon-*.log "$work/network.log" "$work/messages" "$work/load" "$work/broker/log")
if stack_scan_secrets "${scan_paths[@]}" > "$work/scan.out" 2>&1; then :; fi
scan_line=$(grep '^secrets: ' "$work/scan.out" || true)
if [ -z "$scan_line" ]; then
  echo "The secret scan could not be made:" >&2
  cat "$work/scan.out" >&2
  secrets_found="scan failed"
else
  secrets_found=$(sed -n 's/.*found=\([0-9]*\).*/\1/p' <<< "$scan_line")
  grep '^secret found: ' "$work/scan.out" >&2 || true
fi

# --- R2: fuzzing, when this tree has it -------------------------------------------------------
fuzz_line="not run"
if [ "$fuzz_runs" -gt 0 ] && [ -f scripts/fuzz.sh ]; then
  echo "R2: fuzzing the readers of outside bytes ($fuzz_runs runs)..."
  bash scripts/fuzz.sh --runs "$fuzz_runs" 2>&1 | tee "$work/fuzz.out" | grep --line-buffered '^fuzz' | sed 's/^/  /' || true
  fuzz_line=$(grep '^fuzz: ' "$work/fuzz.out" | tail -n 1 || true)
  [ -n "$fuzz_line" ] || fuzz_line="failed to run (no summary line)"
elif [ "$fuzz_runs" -gt 0 ]; then
  fuzz_line="not run (scripts/fuzz.sh is not in this tree)"
fi

# --- R3: the fault matrix, when this tree has it ----------------------------------------------
faults_line="not run"
fault_matrix="$build_dir/tests/reliability/fault_matrix"
if [ -n "$run_faults" ] && [ -x "$fault_matrix" ]; then
  echo "R3: the fault matrix (every outside service x every fault, and a frozen broker)..."
  # Its cells use a broker as the tests do: this run's node, by the variables the tests read.
  QUILLON_TEST_AMQP_URL=$(cat "$work/broker-url") QUILLON_TEST_RABBITMQ_NODE=$BROKER_NODE \
    "$fault_matrix" --full 2>&1 | tee "$work/faults.out" | sed -n '/^\[  FAILED  \]\|^faults: /p' | sed 's/^/  /' || true
  faults_line=$(grep '^faults: ' "$work/faults.out" | tail -n 1 || true)
  [ -n "$faults_line" ] || faults_line="failed to run (no summary line)"
elif [ -n "$run_faults" ]; then
  faults_line="not run (no fault matrix in this tree)"
fi

soak_report
