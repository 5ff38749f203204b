#!/usr/bin/env bash
# Runs scripts/include_scan.sh on small trees of its own: each case writes a few files, names the
# check, whether it passes, and a line the report must hold.
set -euo pipefail

scan="$(cd "$(dirname "$0")/.." && pwd)/scripts/include_scan.sh"
work=$(mktemp -d /tmp/include-scan-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0

# put TREE PATH INCLUDE...: a source file holding one #include per argument (<x> kept as is).
put() {
  local tree=$1 path=$2 include
  shift 2
  mkdir -p "$tree/$(dirname "$path")"
  : >"$tree/$path"
  for include in "$@"; do
    case $include in
      '<'*) echo "#include $include" >>"$tree/$path" ;;
      *) echo "#include \"$include\"" >>"$tree/$path" ;;
    esac
  done
}

# expect NAME CHECK pass|fail LINE: runs the check on "$work/$NAME" and compares.
expect() {
  local name=$1 check=$2 verdict=$3 line=$4 output status=0
  output=$(bash "$scan" --root "$work/$name" "$check") || status=$?
  local want=0
  [ "$verdict" = fail ] && want=1
  if [ "$status" -ne "$want" ]; then
    echo "FAIL $name: $check exited $status, expected $want"; echo "$output"
    failures=$((failures + 1))
  elif ! grep -qF -- "$line" <<<"$output"; then
    echo "FAIL $name: no line \"$line\" in:"; echo "$output"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# A tree whose includes all run downwards, system and package headers beside them.
clean() {
  local tree=$work/$1
  put "$tree" platform/error.hpp '<string>'
  put "$tree" solana/pubkey.hpp platform/error.hpp '<array>'
  put "$tree" common/amqp.hpp solana/pubkey.hpp 'nlohmann/json.hpp'
  put "$tree" quillon/chain.hpp
  put "$tree" quillon/processor/execution_outcome.hpp platform/error.hpp
  put "$tree" quillon/processor/road_context.hpp quillon/processor/execution_outcome.hpp quillon/chain.hpp
  put "$tree" quillon/processor/process_message.hpp quillon/processor/road_context.hpp
  put "$tree" quillon/processor/process_message.cpp quillon/processor/process_message.hpp
  put "$tree" quillon/runtime/service.cpp quillon/processor/process_message.hpp quillon/app.hpp
  put "$tree" quillon/app.hpp common/amqp.hpp
  put "$tree" tests/solana/vectors.hpp solana/pubkey.hpp
  put "$tree" tests/solana/pubkey_test.cpp vectors.hpp tests/support/fake.hpp
  put "$tree" tests/support/fake.hpp quillon/app.hpp
  put "$tree" tools/sandbox/main.cpp quillon/app.hpp fakes/network.hpp
  put "$tree" fakes/network.hpp solana/pubkey.hpp
}

clean downward
expect downward layers pass "include_scan: layers: passed"
expect downward tools-apart pass "include_scan: tools-apart: passed"

# A road's header including the dispatcher above it.
clean dispatcher
put "$work/dispatcher" quillon/processor/road_context.hpp quillon/processor/process_message.hpp
expect dispatcher layers fail \
  "quillon/processor/road_context.hpp (layer 54) includes quillon/processor/process_message.hpp (layer 55), above it"

# A module including one above it.
clean module
put "$work/module" platform/error.hpp solana/pubkey.hpp
expect module layers fail "platform/error.hpp (layer 10) includes solana/pubkey.hpp (layer 20), above it"

# Product code including test code.
clean product_test
put "$work/product_test" quillon/app.hpp tests/support/fake.hpp
expect product_test layers fail "quillon/app.hpp (layer 56) includes tests/support/fake.hpp (layer 60), above it"

# An include written relative to the including file is judged by the file it names.
clean relative
put "$work/relative" quillon/processor/road_context.hpp ../runtime/service.cpp
expect relative layers fail "quillon/processor/road_context.hpp (layer 54) includes quillon/runtime/service.cpp (layer 58), above it"

# A folder the table does not know.
clean unknown
put "$work/unknown" quillon/gateway/entry.hpp quillon/chain.hpp
expect unknown layers fail "quillon/gateway/entry.hpp belongs to no layer"

# A tool built on a test helper: only the tools-apart check sees it.
clean tool_on_test
put "$work/tool_on_test" tools/sandbox/world.hpp tests/support/fake.hpp
expect tool_on_test layers pass "include_scan: layers: passed"
expect tool_on_test tools-apart fail "tools/sandbox/world.hpp includes tests/support/fake.hpp, a file of the tests"

# write TREE PATH LINE: appends one line of code to a source file.
write() {
  mkdir -p "$1/$(dirname "$2")"
  echo "$3" >>"$1/$2"
}

# Real time: read in the time source, the broker heartbeat and a test, never in a client.
clean clock
write "$work/clock" platform/time_source.cpp 'auto now() { return std::chrono::steady_clock::now(); }'
write "$work/clock" common/amqp_pool.cpp 'const auto now = std::chrono::steady_clock::now();'
write "$work/clock" tests/solana/pubkey_test.cpp 'const auto start = std::chrono::steady_clock::now();'
expect clock real-time pass "include_scan: real-time: passed"

clean client_clock
write "$work/client_clock" quillon/clients/rpc.cpp '    const auto deadline = std::chrono::steady_clock::now() + timeout;'
expect client_clock real-time fail "real-time: quillon/clients/rpc.cpp:1:    const auto deadline = std::chrono::steady_clock::now()"

# An alias of a clock, and a sleep on the thread, in a fake.
clean fake_sleep
write "$work/fake_sleep" fakes/network.hpp 'using Clock = std::chrono::system_clock; auto t = Clock::now();'
write "$work/fake_sleep" fakes/network.hpp 'std::this_thread::sleep_for(delay);'
expect fake_sleep real-time fail "real-time: fakes/network.hpp:3:std::this_thread::sleep_for(delay);"
expect fake_sleep real-time fail "real-time: fakes/network.hpp:2:using Clock"

if [ "$failures" -gt 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
