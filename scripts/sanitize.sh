#!/bin/sh
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, any finding fatal) into build-san/ and runs every test there.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh clang
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DECFLASH_SANITIZE=ON >/dev/null
cmake --build build-san -j "$(nproc)"
cd build-san
# The programs the end-to-end tests start inherit these.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1 \
    ctest -j "$(nproc)" --output-on-failure
