#!/bin/sh
# Configures and builds everything into build/ (Ninja; a build/ configured
# earlier keeps the generator it was made with).
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
generator="-G Ninja"
[ -f build/CMakeCache.txt ] && generator=""
# shellcheck disable=SC2086
cmake -S . -B build $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
