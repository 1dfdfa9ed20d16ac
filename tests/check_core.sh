#!/bin/sh
# Compiles every core file as the DOS build will, and checks that core code
# includes no library header but the few it may use.
set -eu
src=${1:-.}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
for f in "$src"/platform/*.cpp "$src"/controllers/*.cpp "$src"/flash/*.cpp "$src"/image/*.cpp \
         "$src"/flasher/*.cpp "$src"/verreader/*.cpp; do
    [ -f "$f" ] || continue
    bad=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$f" "${f%.cpp}.h" 2>/dev/null |
          grep -vE '<(cstdint|cstddef|cstdarg|cstring)>' || true)
    if [ -n "$bad" ]; then
        echo "core file includes a header it may not use:"; echo "$bad"; status=1
    fi
    if ! g++ -std=c++20 -m16 -ffreestanding -fno-pie -fno-exceptions -fno-rtti -Wall -Wextra -Werror \
            -I"$src" -c "$f" -o "$out/$(basename "$f").o"; then
        echo "does not build freestanding for 16 bits: $f"; status=1
    fi
done
for h in "$src"/platform/*.h "$src"/controllers/*.h "$src"/flash/*.h "$src"/image/*.h "$src"/flasher/*.h "$src"/verreader/*.h; do
    [ -f "$h" ] || continue
    bad=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$h" | grep -vE '<(cstdint|cstddef|cstdarg|cstring)>' || true)
    if [ -n "$bad" ]; then echo "core header includes a header it may not use: $h"; echo "$bad"; status=1; fi
done
[ $status -eq 0 ] && echo "core: every file builds freestanding for 16 bits"
exit $status
