#!/usr/bin/env bash
# Scans every quoted #include of the source tree and fails when one runs the wrong way.
#
#   scripts/include_scan.sh [--root DIR] CHECK...
#
# Checks:
#   layers       no file includes a file of a higher layer (the table below). Within a layer
#                files include each other freely.
#   tools-apart  nothing under tools/ includes a file under tests/: the shipped tools build on the
#                product and on fakes/, never on test code.
#   real-time    no product file and no fake reads a real clock (`...clock::now`) or sleeps on the
#                thread (`this_thread::sleep_for/until`) outside the allow-list below: everything
#                else reads the time and pauses through the injected time source, so that tests
#                can run it on a clock of their own and a stop ends every wait. Tests, tools and
#                benches are not scanned: they measure real time on purpose.
#
# A layer is a rank; a file takes the rank of the first pattern its path (from the root) matches.
# Lower layers never include higher ones. From the bottom:
#
#   10 platform/                      20 solana/
#   30 onchain/, zorvex_swap_api_client/
#   40 common/
#   then quillon/, floor by floor:
#   50 quillon/{chain,config,settings,startup_checks,build_info,checkpoint_events_channel}.*,
#      quillon/models/, quillon/observability/ (health, readiness and their listener)
#   51 quillon/helpers/               52 quillon/clients/
#   53 quillon/background/
#   54 quillon/processor/             (the steps and the roads)
#   55 quillon/processor/process_message.*   (the dispatcher above the roads)
#   56 quillon/app.*                  (the composition root)
#   57 quillon/intake_consumer.*, quillon/runtime/   (deliveries)
#   58 quillon/runtime/service.*      (the run of the service, above the deliveries)
#   59 quillon/main.cpp
#   60 fakes/, tests/support/         (the fake network and the other helpers tests and tools share)
#   70 tests/, tools/, bench/
#
# A file under one of these folders that no pattern names is reported too, so the table keeps up
# with the tree. An include that names no file of the tree (a system or package header) is not
# judged. Exits 0 when every check passes, 1 when one fails, 2 on a usage error.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
checks=()
while [ $# -gt 0 ]; do
  case $1 in
    --root) root=$(cd "$2" && pwd); shift 2 ;;
    layers | tools-apart | real-time) checks+=("$1"); shift ;;
    *) echo "include_scan: unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ ${#checks[@]} -eq 0 ]; then
  echo "usage: include_scan.sh [--root DIR] layers|tools-apart|real-time ..." >&2
  exit 2
fi

# "rank pattern" rows; the first match wins, so narrower patterns come before wider ones.
layer_table=(
  "10 platform/*"
  "20 solana/*"
  "30 onchain/*"
  "30 zorvex_swap_api_client/*"
  "40 common/*"
  "50 quillon/chain.*"
  "50 quillon/config.*"
  "50 quillon/settings.*"
  "50 quillon/startup_checks.*"
  "50 quillon/build_info.*"
  "50 quillon/checkpoint_events_channel.*"
  "50 quillon/models/*"
  "50 quillon/observability/*"
  "51 quillon/helpers/*"
  "52 quillon/clients/*"
  "53 quillon/background/*"
  "55 quillon/processor/process_message.*"
  "54 quillon/processor/*"
  "56 quillon/app.*"
  "57 quillon/intake_consumer.*"
  "58 quillon/runtime/service.*"
  "57 quillon/runtime/*"
  "59 quillon/main.cpp"
  "60 fakes/*"
  "60 tests/support/*"
  "70 tests/*"
  "70 tools/*"
  "70 bench/*"
)
scanned_folders=(platform solana onchain zorvex_swap_api_client common quillon fakes tests tools bench)

# Sets `rank` to the rank of a path from the root, or to nothing when no pattern names it (no
# subshell: the scan asks this once per include).
rank_of() {
  local path=$1 row
  rank=
  for row in "${layer_table[@]}"; do
    # shellcheck disable=SC2053  # the pattern is meant to glob
    if [[ $path == ${row#* } ]]; then
      rank=${row%% *}
      return
    fi
  done
}

# The tree's source files, as paths from the root.
source_files() {
  local folder
  for folder in "${scanned_folders[@]}"; do
    [ -d "$root/$folder" ] || continue
    (cd "$root" && find "$folder" -type d -name node_modules -prune -o -type f \
      \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.cc' \) -print)
  done | sort
}

# "file included" pairs: every quoted include of the tree resolved to a path from the root where
# it names a file of the tree (from the root first, then beside the including file); includes of
# other files are left out. One grep over the whole tree, as a per-file run is slow on a busy
# machine.
resolved_includes() {
  local file target
  (cd "$root" && source_files | tr '\n' '\0' |
    xargs -0 -r grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true) |
    sed -n 's/^\([^:]*\):[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1 \2/p' |
    while read -r file target; do
      if [ -f "$root/$target" ]; then
        echo "$file $target"
      elif [ -f "$root/${file%/*}/$target" ]; then
        echo "$file $(realpath -m --relative-to="$root" "$root/${file%/*}/$target")"
      fi
    done
}

check_layers() {
  local failures=0 file included file_rank rank
  while IFS= read -r file; do
    rank_of "$file"
    if [ -z "$rank" ]; then
      echo "layers: $file belongs to no layer (add it to the table in scripts/include_scan.sh)"
      failures=$((failures + 1))
    fi
  done < <(source_files)
  while read -r file included; do
    rank_of "$file"
    file_rank=$rank
    rank_of "$included"
    [ -n "$file_rank" ] && [ -n "$rank" ] || continue
    if [ "$rank" -gt "$file_rank" ]; then
      echo "layers: $file (layer $file_rank) includes $included (layer $rank), above it"
      failures=$((failures + 1))
    fi
  done < <(resolved_includes)
  return $((failures > 0))
}

check_tools_apart() {
  local failures=0 file included
  while read -r file included; do
    if [[ $file == tools/* && $included == tests/* ]]; then
      echo "tools-apart: $file includes $included, a file of the tests"
      failures=$((failures + 1))
    fi
  done < <(resolved_includes)
  return $((failures > 0))
}

# The files that may read real time, each for its reason; keep the list short.
real_time_allowed=(
  platform/time_source.cpp      # the real time source itself
  platform/runtime.cpp          # the runtime's stoppable sleep and wall clock, which the time source wraps
  common/amqp_internal.hpp      # the broker heartbeat: the broker keeps its interval in real time
  common/amqp_pool.cpp          # the broker heartbeat (idle connections)
  common/amqp_delivery_stream.cpp  # the broker heartbeat (the consumer's connection)
  fakes/fake_http_server.cpp    # a reply's delay is met by the client's transport time-out, which runs on real time
  fakes/fake_network.cpp        # the fake network's default clock, when a test hands none
)
real_time_folders=(platform solana onchain zorvex_swap_api_client common quillon fakes)
real_time_pattern='[A-Za-z_]*clock::now|this_thread::sleep_(for|until)'

check_real_time() {
  local failures=0 folder line file
  for folder in "${real_time_folders[@]}"; do
    [ -d "$root/$folder" ] || continue
    while IFS= read -r line; do
      file=${line%%:*}
      if printf '%s\n' "${real_time_allowed[@]}" | grep -qxF -- "$file"; then continue; fi
      echo "real-time: $line (read the time and pause through platform::TimeSource)"
      failures=$((failures + 1))
    done < <(cd "$root" && grep -rnEi --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.cc' \
               -- "$real_time_pattern" "$folder" || true)
  done
  return $((failures > 0))
}

status=0
for check in "${checks[@]}"; do
  if "check_${check//-/_}"; then
    echo "include_scan: $check: passed"
  else
    echo "include_scan: $check: FAILED"
    status=1
  fi
done
exit $status
