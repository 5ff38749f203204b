#!/usr/bin/env bash
# The reliability run in short, from a finished build: 300 requests while the broker restarts once
# and an instance is killed once, then the secret scan over everything the run produced. The run
# judges itself (exit status); this also holds it to the figures it prints and checks that it left
# no process behind.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export QUILLON_SANDBOX_BUILT=1
out=$(mktemp)
trap 'rm -f "$out"' EXIT

status=0
bash "$root/scripts/soak.sh" --short > "$out" 2>&1 &
soak_pid=$!
wait "$soak_pid" || status=$?
cat "$out"
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "soak.sh --short exited with $status"

for row in "| requests published (persistent, all four kinds) | 300 |" "| requests lost | 0 |" "| crashes | 0 |" \
           "| hangs | 0 |" "| secrets found | 0 (files=" "| broker restarts / SIGKILLs | 1 / 1 |" \
           "| duplicates (requests landed more than once) | 0 (0 extra landings) |" \
           "| landed requests closed as failed | 0 |" \
           "| landed requests without a completion message naming their signature | 0 |"; do
  grep -qF -- "$row" "$out" || fail "the table has no row \"$row\""
done
grep -q '^soak: pass$' "$out" || fail "no passing verdict"

# Nothing of the run is left: its instances and fake network worked in its directory, its broker
# node carries its PID in its name.
work=$(sed -n 's/^Work directory: \(.*\) (removed at the end)$/\1/p' "$out")
[ -n "$work" ] || fail "the run did not name its work directory"
[ ! -e "$work" ] || fail "the work directory $work is still there"
left=""
for proc in /proc/[0-9]*; do
  [ "$(readlink "$proc/cwd" 2>/dev/null)" = "$work" ] && left="$left ${proc#/proc/}"
done
left="$left $(pgrep -f "quillon-stack-$soak_pid@" || true)"
if [ -n "${left// /}" ]; then
  ps -o pid,args -p $left >&2 || true
  fail "the run left processes behind"
fi
echo "short soak passed"
