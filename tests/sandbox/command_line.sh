#!/usr/bin/env bash
# scripts/sandbox.sh's command line, from a finished build: --help describes every option, and a
# requests file that is missing or malformed stops it with its reason before anything starts.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export QUILLON_SANDBOX_BUILT=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

help=$(bash "$root/scripts/sandbox.sh" --help) || fail "--help exited with $?"
for option in --keep --requests --instances --help; do
  # Each option on a line of its own with a description beside it.
  grep -Eq "^  (-h, )?$option( FILE| N)? +[a-z]" <<<"$help" || fail "--help does not describe $option"
done

# Each bad file: exit 2, its reason on stderr, and nothing started (no broker, no network).
check_refused() {
  local what=$1 file=$2 reason=$3 status=0
  bash "$root/scripts/sandbox.sh" --requests "$file" > "$work/out" 2> "$work/err" || status=$?
  [ "$status" -eq 2 ] || fail "$what: exit status $status, expected 2"
  grep -qF -- "$reason" "$work/err" || { fail "$what: no \"$reason\" in"; cat "$work/err" >&2; }
  if grep -q "Starting" "$work/out" "$work/err"; then fail "$what: something was started"; fi
}
check_refused "missing file" "$work/absent.json" "cannot read the requests file $work/absent.json"
printf '[{"type": ' > "$work/cut.json"
check_refused "cut JSON" "$work/cut.json" "The requests file $work/cut.json is not JSON"
printf '{"type": "Withdrawal"}' > "$work/object.json"
check_refused "an object" "$work/object.json" "holds a JSON object, not an array of requests"
printf '[]' > "$work/empty.json"
check_refused "an empty array" "$work/empty.json" "holds no request"

[ "$failed" -eq 0 ] && echo "sandbox command line checks passed"
exit "$failed"
