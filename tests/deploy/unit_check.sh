#!/usr/bin/env bash
# deploy/quillon.service as systemd reads it: `systemd-analyze verify` finds nothing to say about
# it (with the built executable in place of the installed one), and it stops the service the way
# the drain needs: SIGTERM, with a stop timeout above the executable's default grace.
# Usage: unit_check.sh <unit file> <quillon executable>
set -euo pipefail
unit=$1
binary=$2

if ! command -v systemd-analyze >/dev/null 2>&1; then
  if [ "${CI:-}" = "true" ]; then
    echo "systemd-analyze is missing (scripts/setup.sh installs the systemd package)" >&2
    exit 1
  fi
  echo "systemd-analyze is missing: skipped"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s#^ExecStart=.*#ExecStart=$binary#" "$unit" > "$work/quillon.service"
# A unit with an unknown or misspelt key still verifies with status 0: any line it writes fails.
if ! output=$(systemd-analyze verify --man=no "$work/quillon.service" 2>&1) || [ -n "$output" ]; then
  echo "systemd-analyze verify: $output" >&2
  exit 1
fi

value() { sed -n "s/^$1=//p" "$unit"; }
fail() { echo "$1" >&2; exit 1; }
[ "$(value Restart)" = always ] || fail "Restart is not always"
[ "$(value KillSignal)" = SIGTERM ] || fail "KillSignal is not SIGTERM"
[ -n "$(value EnvironmentFile)" ] || fail "no EnvironmentFile"
grep -q "^ExecStart=/usr/local/bin/quillon$" "$unit" || fail "ExecStart is not the installed executable"
grace_ms=$("$binary" --help | sed -n 's/.*\[env: SHUTDOWN_GRACE_MS\] \[default: \([0-9]*\)\].*/\1/p')
[ -n "$grace_ms" ] || fail "the help names no default grace"
stop_s=$(value TimeoutStopSec)
[[ "$stop_s" =~ ^[0-9]+$ ]] || fail "TimeoutStopSec is not a number of seconds: $stop_s"
[ $((stop_s * 1000)) -gt "$grace_ms" ] || fail "TimeoutStopSec ${stop_s}s is not above the ${grace_ms} ms grace"
echo "unit verified; stop timeout ${stop_s}s above the ${grace_ms} ms grace"
