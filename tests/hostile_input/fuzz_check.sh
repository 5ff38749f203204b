#!/usr/bin/env bash
# The short fuzzing run of the test suite: builds the libFuzzer build and fuzzes every reader for
# a few seconds (scripts/fuzz.sh). Without clang 16 the check is skipped (exit 77), except under
# CI=true, where it fails: there it must run.
#   fuzz_check.sh <source dir> <build dir> [seconds per target]
set -euo pipefail
source_dir=$1
build_dir=$2
seconds=${3:-5}

if ! command -v clang++-16 >/dev/null 2>&1; then
  echo "fuzz check cannot run: clang++-16 is not installed (scripts/setup.sh installs it)" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
fi
QUILLON_FUZZ_BUILD_DIR=$build_dir exec bash "$source_dir/scripts/fuzz.sh" --no-setup --seconds "$seconds"
