#!/usr/bin/env bash
# Coverage-guided fuzzing of every reader of outside bytes: builds the libFuzzer build (clang 16,
# ASan + UBSan, build-fuzz/) and runs each target from its committed corpus
# (tests/hostile_input/corpus/<target>).
#
#   fuzz.sh [--seconds S | --runs N] [--jobs J] [--no-setup] [--build-only]
#
# --seconds S   each target fuzzes for S seconds (default 30)
# --runs N      rounds of 60 seconds per target until N executions have run in all
# --jobs J      targets fuzzed at once (default: the number of cores)
# --build-only  builds the libFuzzer build and stops (the test script builds it this way before
#               the tests, so the short fuzzing test does not build under its time limit)
#
# Prints one line per target with its executions and a last line
#   fuzz: targets=<n> executions=<total> crashes=<n>
# and exits non-zero on any crash, leak, time-out, memory blow-up or sanitizer report; the input
# that caused it is kept under the work folder it names. New inputs the runs find stay in the
# work folder (build-fuzz/fuzz-work); the committed corpus is not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=30
runs=
jobs=$(nproc)
setup=1
build_only=
while [ $# -gt 0 ]; do
  case $1 in
    --build-only) build_only=1; shift ;;
    --seconds) seconds=$2; runs=; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --no-setup) setup=; shift ;;
    *) echo "usage: fuzz.sh [--seconds S | --runs N] [--jobs J] [--no-setup] [--build-only]" >&2; exit 2 ;;
  esac
done
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: --seconds takes a positive whole number" >&2; exit 2; }
[[ -z $runs || $runs =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: --runs takes a positive whole number" >&2; exit 2; }
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: --jobs takes a positive whole number" >&2; exit 2; }

if [ -n "$setup" ]; then bash scripts/setup.sh; fi
command -v clang++-16 >/dev/null 2>&1 || { echo "fuzz: clang++-16 is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

build_dir=${QUILLON_FUZZ_BUILD_DIR:-$root/build-fuzz}
echo "fuzz: building $build_dir"
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j "${QUILLON_JOBS:-$(nproc)}" >/dev/null
[ -z "$build_only" ] || exit 0
IFS=';' read -r -a targets < "$build_dir/fuzz_readers.txt"

# Reports name source lines; a sanitizer finding stops the run where it happened.
if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer; fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

work=$build_dir/fuzz-work
mkdir -p "$work"
for target in "${targets[@]}"; do
  mkdir -p "$work/$target/corpus" "$work/$target/found"
  rm -f "$work/$target/executions" "$work/$target/failed"
done

# Inputs may grow past the longest error text the readers may give (tests/hostile_input/readers.cpp),
# so a reader that quotes its whole input is caught.
# One round of one target: fuzzes its work corpus (seeded from the committed one) for the given
# seconds, then adds the round's executions to its count. A failure leaves the input libFuzzer
# wrote (crash-*, leak-*, timeout-*, oom-*) in found/ and the log in round.log.
fuzz_one() {
  local target=$1 seconds=$2 dir=$work/$1
  local status=0
  "$build_dir/tests/hostile_input/fuzz/fuzz_$target" \
    -max_total_time="$seconds" -max_len=12288 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/found/" "$dir/corpus" "$root/tests/hostile_input/corpus/$target" \
    > "$dir/round.log" 2>&1 || status=$?
  local done_runs
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$dir/round.log" | tail -1)
  echo $(( $(cat "$dir/executions" 2>/dev/null || echo 0) + ${done_runs:-0} )) > "$dir/executions"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $target FAILED (exit $status): $(grep -m1 -E 'ERROR|BROKEN|error text|Timeout|out-of-memory|leak' "$dir/round.log" || true)"
    echo "fuzz: $target reproducer: $(ls -t "$dir"/found/* 2>/dev/null | head -1) (log: $dir/round.log)"
    touch "$dir/failed"
  fi
  echo "fuzz: $target round done: $(cat "$dir/executions") executions so far"
}
export -f fuzz_one
export build_dir work root

total() {
  local sum=0
  for target in "${targets[@]}"; do sum=$(( sum + $(cat "$work/$target/executions" 2>/dev/null || echo 0) )); done
  echo "$sum"
}

round_seconds=$seconds
[ -n "$runs" ] && round_seconds=60
round=0
while :; do
  round=$(( round + 1 ))
  echo "fuzz: round $round: ${#targets[@]} targets, ${round_seconds} s each, $jobs at a time"
  printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1" "$2"' _ {} "$round_seconds"
  failed=$(find "$work" -mindepth 2 -maxdepth 2 -name failed | wc -l)
  executions=$(total)
  echo "fuzz: after round $round: $executions executions"
  if [ "$failed" -gt 0 ] || [ -z "$runs" ] || [ "$executions" -ge "$runs" ]; then break; fi
done

crashes=0
for target in "${targets[@]}"; do
  state=ok
  if [ -e "$work/$target/failed" ]; then state=FAILED; crashes=$(( crashes + 1 )); fi
  printf 'fuzz: %-18s executions=%s %s\n' "$target" "$(cat "$work/$target/executions")" "$state"
done
echo "fuzz: targets=${#targets[@]} executions=$(total) crashes=$crashes"
[ "$crashes" -eq 0 ]
