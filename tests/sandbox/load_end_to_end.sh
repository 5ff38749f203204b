#!/usr/bin/env bash
# A small load of all four kinds through the real executables: its own broker node, the fake
# network holding the generated world, two quillon instances on the one intake queue. The driver
# exits 1 unless every request landed, in the fake network exactly once; this adds that the
# report says so, holds every kind, measured both instances, and carries the fake network's counts.
# Two warm-up requests go first: the report must hold only the forty after them. Where LiteSVM is
# installed every transaction executes in the real runtime, and the report counts them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
report=$(mktemp)
trap 'rm -f "$report"' EXIT
runtime=()
[ -d "$root/tools/node_modules/litesvm" ] && runtime=(--runtime)

bash "$root/scripts/load.sh" --count 40 --mix withdrawal=1,claim=1,sweep=1,swap=1 --instances 2 --seed 11 \
  --warm-up 2 --report "$report" --timeout 300 "${runtime[@]}"

python3 - "$report" "${#runtime[@]}" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
on_runtime = sys.argv[2] != "0"
aggregate = report["aggregate"]
problems = []
if aggregate["requests"] != 40 or aggregate["landed"] != 40:
    problems.append(f"{aggregate['landed']} of {aggregate['requests']} requests landed, expected 40 of 40")
if aggregate.get("ledger_mismatches") != []:
    problems.append(f"ledger mismatches: {aggregate.get('ledger_mismatches')}")
kinds = sorted({r["kind"] for r in report["requests"]})
if kinds != ["claim", "swap", "sweep", "withdrawal"]:
    problems.append(f"kinds published: {kinds}")
quillons = [p for p in aggregate["processes"] if p["role"] == "quillon"]
if len(quillons) != 2 or any(p.get("cpu_ms", 0) <= 0 for p in quillons):
    problems.append(f"instances measured: {quillons}")
# The fake network's counts, from which the performance report computes the floor of a request.
network = report.get("network") or {}
if sum((network.get("calls") or {}).values()) < 40:
    problems.append(f"the network's call counts in the report: {network.get('calls')}")
if not isinstance(network.get("signatures"), int) or network["signatures"] < 40:
    problems.append(f"the network's signature count in the report: {network.get('signatures')}")
# No engine limit in this run: no 429 may have been given, and the count must be there to say so.
if network.get("jito_rate_limited") != 0:
    problems.append(f"the engines' 429 replies in the report: {network.get('jito_rate_limited')}")
# On the runtime each landed request had at least its landing executed there.
if on_runtime and not (isinstance(network.get("runtime_executions"), int) and network["runtime_executions"] >= 40):
    problems.append(f"the runtime's execution count in the report: {network.get('runtime_executions')}")
for problem in problems:
    print("FAILED:", problem, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
echo "load end to end passed"
