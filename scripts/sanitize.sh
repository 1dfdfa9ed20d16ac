#!/bin/sh
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
# (any finding fatal) into build-san/ and runs every test there. g++, as the
# ordinary build: its UndefinedBehaviorSanitizer also knows which library
# arguments must not be null (a null buffer handed to fwrite), clang's does
# not; the fuzz targets cover clang. The cases hosted in an emulator (DOSBox,
# QEMU; label "emulator") run the DOS programs, not this build: the README's
# test command runs them once.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DECFLASH_SANITIZE=ON >/dev/null
cmake --build build-san -j "$(nproc)"
cd build-san
# The programs the end-to-end tests start inherit these.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1 \
    ctest -j "$(nproc)" --output-on-failure -LE emulator
