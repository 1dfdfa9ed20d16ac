#!/bin/sh
# Builds everything and runs every test.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh
cd build
ctest -j "$(nproc)" --output-on-failure
