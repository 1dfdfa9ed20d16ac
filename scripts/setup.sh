#!/bin/sh
# Installs what the build needs and a fresh machine may lack (Debian).
#   sh scripts/setup.sh          the build and the tests
#   sh scripts/setup.sh clang    also clang and its sanitizer and fuzzer runtimes
set -eu
packages="cmake ninja-build g++ g++-multilib binutils make nlohmann-json3-dev libgtest-dev libbenchmark-dev mtools dosbox libx86emu-dev"
packages="$packages strace"  # the end-to-end tests kill and fail saves at each system call
packages="$packages libpng-dev"  # notebook screenshot writes PNG files
packages="$packages zlib1g-dev"  # traces named *.gz are written and read gzip-compressed (sim/trace_file.cpp)
packages="$packages console-data"  # the console's code page 437 font (default8x16) notebook screenshot draws with
packages="$packages gnu-efi"  # the UEFI build: crt0, linker script and relocation code
packages="$packages ovmf"  # the UEFI tests: the firmware, with its built-in UEFI Shell
packages="$packages qemu-system-x86"  # the UEFI tests run the firmware in QEMU, and FreeDOS on a PC model (tests/qemu/)
packages="$packages flashrom"  # scripts/bench.sh: its dummy programmer is the reference flasher the host run is timed against
if [ "${1:-}" = clang ]; then packages="$packages clang libclang-rt-dev"; fi
need=""
for pkg in $packages; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need="$need $pkg"
done
if [ -n "$need" ]; then
    echo "installing:$need"
    as_root=""
    [ "$(id -u)" -eq 0 ] || as_root="sudo"
    $as_root apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq $need
fi
