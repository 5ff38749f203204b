#!/usr/bin/env bash
# The whole test suite several times in a row on a loaded machine, to find tests that depend on
# timing (not part of CI). Builds as scripts/test.sh does, starts one private RabbitMQ node, keeps
# every core busy with a spinning process per core, and runs ctest with twice as many jobs as
# cores, RUNS times. Prints each run's failed tests and a closing table:
#
#   run  tests  failed  wall
#
#   stress_test.sh [--runs N] [--cores C]
#
# --runs N   full ctest runs, one after the other (default 3)
# --cores C  cores to load and to size the ctest jobs by (default: nproc, which follows taskset)
#
# Exits non-zero when any run had a failure. The spinning processes are stopped by their PIDs on
# exit, also on Ctrl-C. Each run's full ctest output stays in build/stress/run-<n>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/suite.sh

runs=3
cores=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=${2:-}; shift 2 ;;
    --cores) cores=${2:-}; shift 2 ;;
    *) echo "usage: stress_test.sh [--runs N] [--cores C]" >&2; exit 2 ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "stress: --runs takes a positive whole number" >&2; exit 2; }
[[ $cores =~ ^[1-9][0-9]*$ ]] || { echo "stress: --cores takes a positive whole number" >&2; exit 2; }
export CI=${CI:-true}

suite_build "${QUILLON_JOBS:-$cores}"

hogs=()
stop_hogs() {
  local pid
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
SUITE_CLEANUP=stop_hogs
suite_broker

for _ in $(seq 1 "$cores"); do
  # A plain busy loop: no package needed, and it competes with the tests at their own priority.
  bash -c 'while :; do :; done' &
  hogs+=($!)
done
echo "stress: ${#hogs[@]} spinning processes (PIDs ${hogs[*]}), ctest -j $((2 * cores)), $runs runs"

logs=$SUITE_BUILD_DIR/stress
mkdir -p "$logs"
rows=()
any_failed=0
for run in $(seq 1 "$runs"); do
  log=$logs/run-$run.log
  started=$(date +%s)
  status=0
  (cd "$SUITE_BUILD_DIR" && ctest --output-on-failure -j $((2 * cores)) --timeout 600) > "$log" 2>&1 || status=$?
  wall=$(( $(date +%s) - started ))
  total=$(sed -n 's/.*tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
  failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of [0-9]*.*/\1/p' "$log" | tail -1)
  if [ -z "$total" ]; then
    echo "stress: run $run: ctest ended with status $status without a summary; see $log" >&2
    total=?; failed=?; any_failed=1
  elif [ "$failed" != 0 ] || [ "$status" -ne 0 ]; then
    any_failed=1
    echo "stress: run $run: $failed of $total failed:"
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || true
  else
    echo "stress: run $run: all $total passed"
  fi
  rows+=("$(printf '%3s  %5s  %6s  %3dm%02ds' "$run" "$total" "$failed" $((wall / 60)) $((wall % 60)))")
done
stop_hogs

echo
echo "run  tests  failed     wall"
for row in "${rows[@]}"; do echo "$row"; done
exit "$any_failed"
