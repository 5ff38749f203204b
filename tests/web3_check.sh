#!/usr/bin/env bash
# Has @solana/web3.js read what one of our test programs built: runs the test program with its
# export switched on (QUILLON_SOLANA_CHECK_DIR), then a checker from tools/ on the exported file.
#   web3_check.sh <exported file> <test program> [its arguments...] -- <checker.js> [checker arguments...]
# The checker gets the exported file as its last argument. Without Node or the tools' packages
# (tools/node_modules, installed by scripts/setup.sh) the check is skipped (exit 77), except under
# CI=true, where it fails: there the check must run.
set -euo pipefail

export_file=$1
shift
test_command=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  test_command+=("$1")
  shift
done
if [ ${#test_command[@]} -eq 0 ] || [ $# -lt 2 ]; then
  echo "usage: web3_check.sh <exported file> <test program> [args...] -- <checker.js> [args...]" >&2
  exit 2
fi
shift
checker=$1
shift

unavailable() {
  echo "web3.js check cannot run: $1" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
}
command -v node >/dev/null 2>&1 || unavailable "node is not installed"
tools=$(dirname "$checker")
[ -d "$tools/node_modules/@solana/web3.js" ] || unavailable "$tools/node_modules has no @solana/web3.js (run scripts/setup.sh)"

# A file left by an earlier run must not pass for this one.
mkdir -p "$(dirname "$export_file")"
rm -f "$export_file"
QUILLON_SOLANA_CHECK_DIR=$(dirname "$export_file") "${test_command[@]}" >/dev/null
[ -s "$export_file" ] || { echo "the test program wrote no $export_file" >&2; exit 1; }
exec node "$checker" "$@" "$export_file"
