#!/usr/bin/env bash
# The one test command: installs packages, builds (the test build and a Release build of the
# executable), starts a private RabbitMQ node, runs ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

build_dir=${QUILLON_BUILD_DIR:-$root/build}
jobs=${QUILLON_JOBS:-$(nproc)}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${QUILLON_BUILD_TYPE:-RelWithDebInfo} ${QUILLON_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"

# An operator's optimised build must compile too (-O3 warns where -O2 does not, and warnings are
# errors): the executable and every library it links, in a build directory of its own.
release_dir=${QUILLON_RELEASE_BUILD_DIR:-$build_dir-release}
cmake -S . -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release ${QUILLON_CMAKE_ARGS:-}
cmake --build "$release_dir" -j "$jobs" --target quillon

# --- private broker node -----------------------------------------------------------------
work=$(mktemp -d /tmp/quillon-test.XXXXXX)
source scripts/broker.sh
cleanup() {
  broker_stop
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
# A user with a password of its own, so tests see credentials in the URL like production.
broker_start "$work" "quillon-test-$$" "test-$$-secret"

export QUILLON_TEST_AMQP_URL="$BROKER_URL"
export QUILLON_TEST_RABBITMQ_NODE="$BROKER_NODE"

cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 600
