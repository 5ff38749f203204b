#!/usr/bin/env bash
# The sandbox's scenario end to end, from a finished build: once with one quillon instance (on the
# real runtime where it is installed), once with two sharing the intake queue. The sandbox itself judges every request (ending, deliveries,
# completion messages, what each instance settled) and exits 1 on any difference; this adds that
# both runs leave no process of theirs behind and that the second run's work was shared.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export QUILLON_SANDBOX_BUILT=1
out=$(mktemp)
# The runs' directories go below one of this test's own, so that other sandboxes running on the
# machine at the same time are not taken for processes these runs left behind.
export QUILLON_STACK_PARENT
QUILLON_STACK_PARENT=$(mktemp -d /tmp/quillon-end-to-end.XXXXXX)
chmod 711 "$QUILLON_STACK_PARENT"
trap 'rm -f "$out"; rm -rf "$QUILLON_STACK_PARENT"' EXIT

# Processes of a sandbox run: quillon and the fake network work in the run's directory, the
# broker node carries the run's PID in its name.
sandbox_processes() {
  local sandbox_pid=$1
  for proc in /proc/[0-9]*; do
    case "$(readlink "$proc/cwd" 2>/dev/null)" in "$QUILLON_STACK_PARENT"/quillon-sandbox.*) echo "${proc#/proc/}" ;; esac
  done
  pgrep -f "quillon-sandbox-$sandbox_pid@" || true
}

run() {
  local status=0
  bash "$root/scripts/sandbox.sh" "$@" > "$out" 2>&1 &
  local sandbox_pid=$!
  wait "$sandbox_pid" || status=$?
  cat "$out"
  if [ "$status" -ne 0 ]; then
    echo "FAILED: sandbox.sh $* exited with $status" >&2
    exit 1
  fi
  local left
  left=$(sandbox_processes "$sandbox_pid")
  if [ -n "$left" ]; then
    echo "FAILED: sandbox.sh $* left processes behind:" >&2
    ps -o pid,args -p $left >&2 || true
    exit 1
  fi
}

# The single instance's run executes every transaction in the real runtime where LiteSVM is
# installed: the same endings, and the report counts what the runtime executed.
if [ -d "$root/tools/node_modules/litesvm" ]; then
  run --runtime
  grep -q "Every request ended as expected." "$out"
  executed=$(sed -n 's/^Transactions executed by the Solana runtime: \([0-9][0-9]*\)$/\1/p' "$out")
  if [ -z "$executed" ] || [ "$executed" -eq 0 ]; then
    echo "FAILED: the report does not count the runtime's executions" >&2
    exit 1
  fi
else
  run
  grep -q "Every request ended as expected." "$out"
fi

run --instances 2
# Both instances took part: each settled at least one delivery.
for i in 1 2; do
  if grep -q "instance $i: 0 acknowledged, 0 republished, 0 undecodable" "$out"; then
    echo "FAILED: instance $i settled nothing" >&2
    exit 1
  fi
done
echo "end-to-end sandbox runs passed"
