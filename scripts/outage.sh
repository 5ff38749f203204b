#!/usr/bin/env bash
# The outage run (not in CI): what the service does while a dependency is down. On this machine's
# private broker and the fake network, two quillon instances take requests of all four kinds
# published at a steady rate while, in turn, each for --outage-seconds with --recovery-seconds
# between them:
#
#   signature service answering 500          signature service not answering
#   getLatestBlockhash answering 500         getLatestBlockhash not answering
#
# (getLatestBlockhash on every Solana RPC endpoint). Every request is followed to its end and
# counted from the fake network's ledger (landed) and the checkpoint spans on the broker (closed
# for good, with the reason); the log and the process are only sampled for their rates. Prints,
# per outage: the requests it touched (published before it ended and still open when it began)
# and what became of them, deliveries per second (from the job spans) and failed ones, log lines
# and ERROR lines per second, calls per second to the failing route, and the instances' CPU.
#
#   bash scripts/outage.sh [--rate R] [--outage-seconds S] [--recovery-seconds S]
#                          [--warmup-seconds S] [--drain-seconds S] [--latency-ms L]
#                          [--quillon PATH] [--out DIR]
#
#   --quillon PATH  the executable to measure (default: the build's own), e.g. a build of an
#                   earlier commit; the fake network and the load driver always come from the build
#   --out DIR       keeps the load report, the phases and the table (outage.md) in DIR
#
# Runs from a finished build (QUILLON_BUILD_DIR, default ./build). With the defaults it takes
# about five minutes. Every process it starts is stopped by its PID on every way out, Ctrl-C
# included. Exit 0 when the run completed (whatever the figures), 1 when it could not be made.
set -euo pipefail
invoked_from=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

rate=20
outage_seconds=20
recovery_seconds=30
warmup_seconds=15
drain_seconds=90
latency_ms=0
quillon=""
out=""
usage() {
  echo "usage: bash scripts/outage.sh [--rate R] [--outage-seconds S] [--recovery-seconds S] [--warmup-seconds S]" >&2
  echo "                              [--drain-seconds S] [--latency-ms L] [--quillon PATH] [--out DIR]" >&2
  exit 2
}
number() { case "$1" in ''|*[!0-9]*) usage ;; esac; echo "$1"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --rate) rate=$(number "${2:-}"); shift 2 ;;
    --outage-seconds) outage_seconds=$(number "${2:-}"); shift 2 ;;
    --recovery-seconds) recovery_seconds=$(number "${2:-}"); shift 2 ;;
    --warmup-seconds) warmup_seconds=$(number "${2:-}"); shift 2 ;;
    --drain-seconds) drain_seconds=$(number "${2:-}"); shift 2 ;;
    --latency-ms) latency_ms=$(number "${2:-}"); shift 2 ;;
    --quillon) quillon=$(cd "$invoked_from" && realpath "$2"); shift 2 ;;
    --out) out=$(cd "$invoked_from" && realpath -m "$2"); shift 2 ;;
    *) usage ;;
  esac
done
[ "$rate" -gt 0 ] && [ "$outage_seconds" -gt 0 ] || usage

build_dir=${QUILLON_BUILD_DIR:-$root/build}
tool="$build_dir/tools/sandbox/quillon_sandbox"
quillon=${quillon:-$build_dir/quillon/quillon}
[ -x "$tool" ] && [ -x "$quillon" ] || { echo "outage.sh: build quillon and quillon_sandbox first ($build_dir)" >&2; exit 1; }

# The outages in turn: a name for the table, the fake network's switch, and the calls (keys of the
# network's call counts, by prefix) that go to the failing dependency.
outages=(
  "signature service answers 500|service=signature&route=*&fault=status_500|signature service "
  "signature service does not answer|service=signature&route=*&fault=no_answer|signature service "
  "getLatestBlockhash answers 500|service=rpc&route=getLatestBlockhash&fault=status_500|rpc getLatestBlockhash"
  "getLatestBlockhash does not answer|service=rpc&route=getLatestBlockhash&fault=no_answer|rpc getLatestBlockhash"
)
schedule_seconds=$(( warmup_seconds + ${#outages[@]} * (outage_seconds + recovery_seconds) ))
count=$(( rate * schedule_seconds ))

source scripts/stack.sh
stack_stop_on_exit
stack_init "$tool" "$quillon" outage
work=$STACK_WORK
[ -n "$out" ] || out="$work/out"
mkdir -p "$out"
echo "Work directory: $work (removed at the end); figures in $out"
echo "Measuring $quillon"

stack_start_broker
world=(--world-seed 27 --world-count "$count" --mix withdrawal=1,claim=1,sweep=1,swap=1)
stack_start_network "${world[@]}" --latency-ms "$latency_ms" --ledger "$work/ledger"
# The log at its usual level: every line an outage adds is part of what is measured.
instance_pids=()
for i in 1 2; do
  QUILLON_LOG=info stack_start_instance "$work/quillon-$i.log"
  instance_pids+=("$STACK_LAST_PID")
done

# Every request may take until the end of the schedule and the drain: the driver gives one up
# (and ends the run) only then.
mapfile -t broker_args < <(stack_broker_args)
"$STACK_TOOL" load "${broker_args[@]}" "${world[@]}" --instances 2 --rate "$rate" --persistent \
  --timeout $(( schedule_seconds + drain_seconds )) --settle-ms 3000 --ledger "$work/ledger" \
  --report "$out/report.json" --quillon-pid "${instance_pids[0]}" --quillon-pid "${instance_pids[1]}" \
  --network-pid "$STACK_NETWORK_PID" > "$out/load.out" 2>&1 &
load_pid=$!
STACK_PIDS+=("$load_pid")
for _ in $(seq 1 1200); do
  grep -q '^Publishing ' "$out/load.out" 2>/dev/null && break
  kill -0 "$load_pid" 2>/dev/null || { echo "The load driver did not start:" >&2; cat "$out/load.out" >&2; exit 1; }
  sleep 0.1
done
grep -q '^Publishing ' "$out/load.out" || { echo "The instances did not consume within two minutes" >&2; exit 1; }
echo "Publishing $count requests at $rate/s to two instances; outages of ${outage_seconds} s after ${warmup_seconds} s, ${recovery_seconds} s apart"

now_ms() { date +%s%3N; }
# Lines and ERROR lines of both instances' logs so far.
log_lines() { cat "$work"/quillon-*.log | wc -l; }
error_lines() { cat "$work"/quillon-*.log | awk '$2 == "error"' | wc -l; }
# CPU ticks of both instances so far (user + system).
cpu_ticks() {
  local pid total=0 fields
  for pid in "${instance_pids[@]}"; do
    fields=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    total=$(( total + $(awk '{ print $12 + $13 }' <<< "$fields") ))
  done
  echo "$total"
}
calls() { curl -sg --max-time 10 "$NETWORK_CONTROL_URL/calls" || echo '{}'; }
switch_fault() {
  curl -sg --fail --max-time 10 -d "" "$NETWORK_CONTROL_URL/fault?$1" > /dev/null ||
    { echo "The fake network refused the switch $1" >&2; exit 1; }
}
# A snapshot: time, log lines, ERROR lines, CPU ticks; the network's call counts go into FILE.
snapshot() {
  local at
  at=$(now_ms)
  calls > "$1"
  printf '%s %s %s %s\n' "$at" "$(log_lines)" "$(error_lines)" "$(cpu_ticks)"
}

sleep "$warmup_seconds"
: > "$out/phases"
n=0
for outage in "${outages[@]}"; do
  IFS='|' read -r name query calls_prefix <<< "$outage"
  n=$((n + 1))
  # Each snapshot follows its switch at once: its time bounds the outage from outside.
  switch_fault "$query"
  on=$(snapshot "$out/calls-$n-on.json")
  echo "  $(date +%T)  on:  $name"
  sleep "$outage_seconds"
  switch_fault "${query%fault=*}fault=none"
  off=$(snapshot "$out/calls-$n-off.json")
  echo "  $(date +%T)  off: $name"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$calls_prefix" "$on" "$off" "$out/calls-$n-on.json" \
    "$out/calls-$n-off.json" >> "$out/phases"
  kill -0 "$load_pid" 2>/dev/null && sleep "$recovery_seconds"
done

echo "Waiting for the driver: every request ended, or the drain of ${drain_seconds} s is over..."
load_status=0
wait "$load_pid" || load_status=$?
awk '/^(Ended |Ends: |  terminal x)/ { print "  " $0 }' "$out/load.out"
[ -s "$out/report.json" ] || { echo "The load driver wrote no report (status $load_status):" >&2; tail -n 20 "$out/load.out" >&2; exit 1; }
# What the broker still holds: requests neither acknowledged nor lost.
queued=$(timeout 30 rabbitmqctl -n "$BROKER_NODE" list_queues -q name messages 2>/dev/null |
  awk -v q="$STACK_INTAKE_QUEUE" '$1 == q { print $2 }' || true)

python3 - "$out/report.json" "$work/ledger" "$out/phases" "${queued:-?}" "$(getconf CLK_TCK)" "$quillon" \
  "$rate" "$outage_seconds" "$recovery_seconds" > "$out/outage.md" <<'PY'
import json, sys
from collections import Counter
report_path, ledger_path, phases_path, queued, ticks_per_s, quillon, rate, outage_s, recovery_s = sys.argv[1:]
report = json.load(open(report_path))
landings = Counter(line.split()[0] for line in open(ledger_path) if len(line.split()) >= 2)
requests = report["requests"]
per_second = {second: (n, failed) for second, n, failed in report["deliveries_per_second"]}

def end_of(r):
    if landings[r["address"]] > 0: return "landed"
    if r["state"] == "terminal": return "terminal"
    return "not ended"

def snapshot(text, calls_file):
    at, lines, errors, ticks = text.split()
    try:
        calls = json.load(open(calls_file))
    except ValueError:
        calls = {}
    return int(at), int(lines), int(errors), int(ticks), calls

phases = []
for line in open(phases_path):
    name, prefix, on, off, on_calls, off_calls = line.rstrip("\n").split("\t")
    phases.append((name, prefix, snapshot(on, on_calls), snapshot(off, off_calls)))

# Each request belongs to the first outage it met: published before the outage ended and not
# ended before it began.
owner = {}
for index, (_, _, on, off) in enumerate(phases):
    for r in requests:
        if r["address"] in owner or r["published_ms"] < 0 or r["published_ms"] >= off[0]: continue
        if 0 <= r["ended_ms"] < on[0] and end_of(r) != "not ended": continue
        owner[r["address"]] = index

rows = []
for index, (name, prefix, on, off) in enumerate(phases):
    seconds = (off[0] - on[0]) / 1000
    mine = [r for r in requests if owner.get(r["address"]) == index]
    ends = Counter(end_of(r) for r in mine)
    reasons = Counter(r["kind"] for r in mine if end_of(r) == "terminal")
    first, last = on[0] // 1000, off[0] // 1000
    deliveries = sum(per_second.get(s, (0, 0))[0] for s in range(first, last))
    failed = sum(per_second.get(s, (0, 0))[1] for s in range(first, last))
    span = max(last - first, 1)
    calls = sum(v for k, v in off[4].items() if k.startswith(prefix)) - sum(v for k, v in on[4].items() if k.startswith(prefix))
    cpu = (off[3] - on[3]) / int(ticks_per_s) / seconds
    rows.append([name, len(mine), ends["terminal"], ", ".join(f"{k} {v}" for k, v in sorted(reasons.items())) or "-",
                 ends["landed"], ends["not ended"], f"{deliveries / span:.1f}", f"{failed / span:.1f}",
                 f"{(off[1] - on[1]) / seconds:.1f}", f"{(off[2] - on[2]) / seconds:.1f}", f"{calls / seconds:.1f}",
                 f"{100 * cpu:.0f}%"])

outside = [r for r in requests if r["address"] not in owner]
all_ends = Counter(end_of(r) for r in requests)
head = ["outage", "requests it met", "closed for good (terminal)", "terminal by kind", "landed", "not ended",
        "deliveries/s", "failed deliveries/s", "log lines/s", "ERROR lines/s", "calls/s to it", "CPU (2 instances)"]
print(f"`{quillon}`: {len(requests)} requests at {rate}/s, each outage {outage_s} s, {recovery_s} s apart.\n")
print("| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for row in rows: print("| " + " | ".join(str(v) for v in row) + " |")
outside_ends = Counter(end_of(r) for r in outside)
print(f"\nRequests that met no outage: {len(outside)} ({outside_ends['landed']} landed, {outside_ends['terminal']} terminal, "
      f"{outside_ends['not ended']} not ended). Whole run: {all_ends['landed']} landed, {all_ends['terminal']} terminal, "
      f"{all_ends['not ended']} not ended; {queued} messages left in the intake queue; "
      f"{sum(1 for r in requests if landings[r['address']] > 1)} requests landed more than once.")
reasons = Counter(r["outcome"] for r in requests if end_of(r) == "terminal")
for reason, n in reasons.most_common(6): print(f"- terminal x{n}: {reason}")
PY
echo
cat "$out/outage.md"
