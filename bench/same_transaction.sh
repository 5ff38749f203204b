#!/usr/bin/env bash
# The C++ and web3.js benchmarks are only comparable when they do the same work: both build the
# fixture's swap transaction and print it (base64); the two must be byte for byte the same.
#   same_transaction.sh <solana_bench binary> <tools directory>
# Without Node or the tools' packages the check is skipped (exit 77), except under CI=true.
set -euo pipefail
bench=$1
tools=$2

unavailable() {
  echo "web3.js comparison cannot run: $1" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
}
command -v node >/dev/null 2>&1 || unavailable "node is not installed"
[ -d "$tools/node_modules/@solana/web3.js" ] || unavailable "$tools/node_modules has no @solana/web3.js (run scripts/setup.sh)"

ours=$("$bench" --print-tx)
theirs=$(cd "$tools" && node bench_web3.js --print-tx 2>/dev/null)
if [ -z "$ours" ] || [ "$ours" != "$theirs" ]; then
  printf 'the two benchmarks build different transactions\n  C++:     %s\n  web3.js: %s\n' "$ours" "$theirs" >&2
  exit 1
fi
echo "same transaction: $ours"
