#!/usr/bin/env bash
# The one test command: installs packages, builds (the test build and a Release build of the
# executable), starts a private RabbitMQ node, runs ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/suite.sh

jobs=${QUILLON_JOBS:-$(nproc)}
suite_build "$jobs"
suite_broker

cd "$SUITE_BUILD_DIR"
ctest --output-on-failure -j "$jobs" --timeout 600
