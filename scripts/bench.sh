#!/usr/bin/env bash
# The performance figures of this machine, each next to its target: the Google Benchmarks of the
# hot pure paths (against @solana/web3.js doing the same, when Node is present), the floor (the
# client-side CPU of one bare HTTP exchange, broker channel cycle and signature, on a private broker
# of its own) and load runs of the whole service against the fake network with 0 ms and 50 ms per
# call. Prints one table and rewrites docs/PERFORMANCE.md with it, the machine and the command.
# Not run by CI (CI only builds the benchmarks); takes about ten minutes.
#
#   bash scripts/bench.sh
#
# QUILLON_BENCH_BUILD_DIR (default ./build-bench) holds the Release build; QUILLON_BUILD_JOBS the
# parallel compile jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${QUILLON_BENCH_BUILD_DIR:-$root/build-bench}
# Every run's full report stays here for a closer look (samples over time, every request).
results=$build_dir/bench-results
rm -rf "$results"
mkdir -p "$results"

step() { printf '\n== %s  [%s]\n' "$1" "$(date -u +%H:%M:%S)"; }

step "Setup"
bash scripts/setup.sh

step "Release build"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "${QUILLON_BUILD_JOBS:-$(nproc)}" --target quillon quillon_sandbox solana_bench records_bench floor_bench

# The machine's load while the figures are taken, not while this script compiled.
loadavg_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
started_at=$(date -u '+%Y-%m-%d %H:%M UTC')

step "Google Benchmarks"
"$build_dir/bench/solana_bench" --benchmark_format=json --benchmark_out="$results/solana_bench.json" \
  --benchmark_out_format=json --benchmark_min_time=0.5 >/dev/null
"$build_dir/bench/records_bench" --benchmark_format=json --benchmark_out="$results/records_bench.json" \
  --benchmark_out_format=json --benchmark_min_time=0.5 >/dev/null
python3 - "$results/solana_bench.json" "$results/records_bench.json" <<'PY'
import json, sys
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        print(f"  {b['name']:<40} {b['real_time']:>12.0f} {b['time_unit']}")
PY

step "The floor: bare exchanges, client-side CPU"
# A broker of its own, stopped by PID when the subshell ends.
(
  source scripts/broker.sh
  floor_work=$(mktemp -d /tmp/quillon-bench-floor.XXXXXX)
  trap 'broker_stop; rm -rf "$floor_work"' EXIT
  if broker_start "$floor_work" "quillon-bench-floor-$$" "floor-$$-$RANDOM$RANDOM"; then
    export QUILLON_BENCH_AMQP_URL=$BROKER_URL
  else
    echo "  the private broker did not start: the channel cycle is not measured"
  fi
  "$build_dir/bench/floor_bench" --benchmark_format=json --benchmark_out="$results/floor_bench.json" \
    --benchmark_out_format=json --benchmark_min_time=1 >/dev/null
) || echo "  floor_bench did not end cleanly"
python3 - "$results/floor_bench.json" <<'PY' || true
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    figure = b.get("error_message") or f"{b['cpu_time']:.1f} {b['time_unit']} CPU"
    print(f"  {b['name']:<40} {figure}")
PY

step "web3.js side of P1"
if command -v node >/dev/null 2>&1 && [ -d tools/node_modules/@solana/web3.js ]; then
  (cd tools && node bench_web3.js --json) > "$results/web3.jsonl" 2> "$results/web3.err" || {
    echo "  bench_web3.js failed:"; sed 's/^/    /' "$results/web3.err"; : > "$results/web3.jsonl"; }
  sed 's/^/  /' "$results/web3.jsonl"
else
  echo "  Node or the tools' packages are missing: P1 is not measured"
  : > "$results/web3.jsonl"
fi

load() {
  local name=$1; shift
  step "Load run $name: $*"
  QUILLON_BUILD_DIR=$build_dir bash scripts/load.sh --report "$results/$name.json" "$@" 2>&1 | sed 's/^/  /'
  [ "${PIPESTATUS[0]}" -eq 0 ] || echo "  (the run did not end cleanly; its figures are reported as they are)"
}
set +e
# 10,000 withdrawals at once on one instance: the prefetch keeps 50 in flight. CPU per request,
# memory over the run, throughput of one instance.
load one_instance --count 10000 --seed 21 --instances 1 --latency-ms 0 --timeout 300
# The same withdrawals with the metrics listener open and scraped every second: what the metrics cost.
load one_instance_scraped --count 10000 --seed 21 --instances 1 --latency-ms 0 --timeout 300 --metrics-scraped
# The same withdrawals on an instance confined to one CPU (the last): fifty threads that mostly wait
# are woken wherever a CPU is idle, and each wake-up on a cold CPU costs; the floor's benchmark
# runs on one thread. The difference between the two P2 rows is that placement.
load one_cpu --count 4000 --seed 25 --instances 1 --latency-ms 0 --timeout 300 --cpus "$(( $(nproc) - 1 ))"
# The same work shared by two instances on the one queue.
load two_instances --count 4000 --seed 22 --instances 2 --latency-ms 0 --timeout 300
# 50 ms a call: one withdrawal at a time, then 50 at once.
load alone_50ms --count 5 --seed 23 --instances 1 --latency-ms 50 --in-flight 1 --timeout 60
load burst_50ms --count 50 --seed 24 --instances 1 --latency-ms 50 --timeout 60 --warm-up 1
set -e
loadavg_at_end=$(cut -d' ' -f1-3 /proc/loadavg)

step "Report (the runs' own reports are in $results)"
python3 scripts/bench_report.py --results "$results" --out docs/PERFORMANCE.md \
  --started "$started_at" --loadavg "$loadavg_at_start" --loadavg-end "$loadavg_at_end" --command "bash scripts/bench.sh"
