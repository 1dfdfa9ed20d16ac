#!/bin/sh
# Prints the size of each DOS program and the stack room below 64 KiB that
# its code, data and BSS leave, against the targets (ZORNAVEX.COM at most
# 24 KiB, TALMOR.COM at most 4 KiB, at least 16 KiB of stack); ends 1 when
# one is missed.
set -eu
cd "$(dirname "$0")/.."
# The build folder: build/ unless named (the tests name their own).
build=${1:-build}
[ -f "$build"/dos/ZORNAVEX.COM ] || sh scripts/build.sh >/dev/null
over=0
for entry in ZORNAVEX:24576 TALMOR:4096; do
    name=${entry%%:*} limit=${entry#*:}
    size=$(wc -c < "$build/dos/$name.COM")
    end=$(awk '/__bss_end = \./ { print $1 }' "$build/dos/$name.map")
    stack=$((65536 - end))
    awk -v n="$name" -v s="$size" -v k="$stack" -v l="$limit" 'BEGIN { printf "%s.COM: %d bytes (%.1f KiB, target at most %d KiB), stack room %d bytes (%.1f KiB)\n", n, s, s / 1024, l / 1024, k, k / 1024 }'
    [ "$size" -le "$limit" ] && [ "$stack" -ge 16384 ] || over=1
done
exit $over
