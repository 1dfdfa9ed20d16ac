#!/bin/sh
# Builds the host side (the programs, dosrun, the notebook tool and the
# tests) with AddressSanitizer and UndefinedBehaviorSanitizer (any finding
# fatal) into build-san/ and runs every test there but the boots. g++, as the
# ordinary build: its UndefinedBehaviorSanitizer also knows which library
# arguments must not be null (a null buffer handed to fwrite), clang's does
# not; the fuzz targets cover clang. The DOS and UEFI programs are the same
# bytes whatever the host side is built with: they come from build/ (made
# there first when they are not up to date), and the cases hosted in an
# emulator (DOSBox, QEMU; label "emulator") run them, not this build, so the
# README's test command runs those once.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/configure.sh build
cmake --build build -j "$(nproc)" --target dos uefi
sh scripts/configure.sh build-san -DCMAKE_CXX_COMPILER=g++ -DECFLASH_SANITIZE=ON -DECFLASH_PROGRAMS_FROM="$PWD/build"
cmake --build build-san -j "$(nproc)"
cd build-san
# The programs the end-to-end tests start inherit these.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1 \
    ctest -j "$(nproc)" --output-on-failure -LE emulator
