#!/usr/bin/env bash
# The pieces of a suite run, shared by scripts/test.sh and scripts/stress_test.sh. Sourced from the
# repository root:
#
#   source scripts/suite.sh
#   suite_build JOBS      # packages, the test build, the libFuzzer build and a Release build of
#                         # the executable
#   suite_broker          # a private RabbitMQ node, stopped on exit; exports what the tests read
#
# suite_build sets SUITE_BUILD_DIR (QUILLON_BUILD_DIR, default build/).

suite_build() {
  local jobs=$1
  bash scripts/setup.sh
  SUITE_BUILD_DIR=${QUILLON_BUILD_DIR:-$(pwd)/build}
  local build_type=${QUILLON_BUILD_TYPE:-RelWithDebInfo}
  cmake -S . -B "$SUITE_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" ${QUILLON_CMAKE_ARGS:-}
  cmake --build "$SUITE_BUILD_DIR" -j "$jobs"

  # The libFuzzer build the short fuzzing test runs (clang 16; without it that test is skipped,
  # or fails under CI=true): built here, not under the test's time limit.
  if command -v clang++-16 >/dev/null 2>&1; then
    QUILLON_FUZZ_BUILD_DIR=$SUITE_BUILD_DIR-fuzz QUILLON_JOBS=$jobs bash scripts/fuzz.sh --no-setup --build-only
  fi

  # An operator's optimised build must compile too (-O3 warns where -O2 does not, and warnings are
  # errors): the executable and every library it links, in a build directory of its own, unless
  # the test build is that build already.
  [ "$build_type" = Release ] && return 0
  local release_dir=${QUILLON_RELEASE_BUILD_DIR:-$SUITE_BUILD_DIR-release}
  cmake -S . -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release ${QUILLON_CMAKE_ARGS:-}
  cmake --build "$release_dir" -j "$jobs" --target quillon
}

# The node's directory and the broker itself go when the shell exits, also on Ctrl-C. A caller
# with cleanup of its own passes it as SUITE_CLEANUP (a function name), run first.
suite_broker() {
  suite_work=$(mktemp -d /tmp/quillon-test.XXXXXX)
  source scripts/broker.sh
  trap suite_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # A user with a password of its own, so tests see credentials in the URL like production.
  broker_start "$suite_work" "quillon-test-$$" "test-$$-secret"
  export QUILLON_TEST_AMQP_URL="$BROKER_URL"
  export QUILLON_TEST_RABBITMQ_NODE="$BROKER_NODE"
}

suite_cleanup() {
  if [ -n "${SUITE_CLEANUP:-}" ]; then "$SUITE_CLEANUP" || true; fi
  broker_stop
  rm -rf "$suite_work"
}
