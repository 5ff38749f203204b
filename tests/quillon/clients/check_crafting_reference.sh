#!/bin/sh
# Builds the crafting client's transactions through its test (which writes them to a file) and has
# web3.js decode them, verify their signatures and compare them with the reference.
#   check_crafting_reference.sh <test binary> <tools dir> <dump file>
set -e
QUILLON_CRAFTING_DUMP="$3" "$1" --gtest_filter='CraftingTest.*' >/dev/null
cd "$2"
exec node gen_crafting_vectors.js --check "$3"
