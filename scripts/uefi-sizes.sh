#!/bin/sh
# Prints the size of each UEFI program against its target (ZORNAVEX.EFI at
# most 64 KiB, TALMOR.EFI at most 24 KiB); ends 1 when one is over.
set -eu
cd "$(dirname "$0")/.."
# The build folder: build/ unless named (the tests name their own).
build=${1:-build}
[ -f "$build"/uefi/ZORNAVEX.EFI ] || sh scripts/build.sh >/dev/null
over=0
for entry in ZORNAVEX:65536 TALMOR:24576; do
    name=${entry%%:*} limit=${entry#*:}
    size=$(wc -c < "$build/uefi/$name.EFI")
    awk -v n="$name" -v s="$size" -v l="$limit" 'BEGIN { printf "%s.EFI: %d bytes (%.1f KiB), target at most %d KiB\n", n, s, s / 1024, l / 1024 }'
    [ "$size" -le "$limit" ] || over=1
done
exit $over
