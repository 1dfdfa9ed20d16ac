#!/bin/sh
# Configures and builds everything into build/.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/configure.sh build
cmake --build build -j "$(nproc)"
