#!/usr/bin/env bash
# The one test command: installs packages, builds (the test build and a Release build of the
# executable; one build when QUILLON_BUILD_TYPE=Release), starts a private RabbitMQ node, runs ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/suite.sh

jobs=${QUILLON_JOBS:-$(nproc)}
suite_build "$jobs"
suite_broker

# Most tests spend their time waiting on sockets, processes and the broker: twice as many at once
# as build jobs keeps the cores busy (scripts/stress_test.sh runs the suite that way on a loaded
# machine).
cd "$SUITE_BUILD_DIR"
ctest --output-on-failure -j $((2 * jobs)) --timeout 600
