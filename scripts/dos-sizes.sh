#!/bin/sh
# Prints the size of each DOS program and the stack room below 64 KiB that
# its code, data and BSS leave (targets: ZORNAVEX.COM at most 24 KiB,
# TALMOR.COM at most 4 KiB, at least 16 KiB of stack).
set -eu
cd "$(dirname "$0")/.."
[ -f build/dos/ZORNAVEX.COM ] || sh scripts/build.sh >/dev/null
for name in ZORNAVEX TALMOR; do
    size=$(wc -c < "build/dos/$name.COM")
    end=$(awk '/__bss_end = \./ { print $1 }' "build/dos/$name.map")
    stack=$((65536 - end))
    awk -v n="$name" -v s="$size" -v k="$stack" 'BEGIN { printf "%s.COM: %d bytes (%.1f KiB), stack room %d bytes (%.1f KiB)\n", n, s, s / 1024, k, k / 1024 }'
done
