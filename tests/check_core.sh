#!/bin/sh
# Checks that core code includes no library header but the few it may use,
# and nothing of the host side: the notebook, the host backend, the tools or
# the tests. (That the core builds freestanding for 16 bits is proven by the
# DOS programs' link, which every build does.)
set -eu
src=${1:-.}
status=0
for f in "$src"/platform/*.cpp "$src"/platform/*.h "$src"/platform/dos/*.cpp "$src"/platform/dos/*.h \
         "$src"/controllers/* "$src"/common/* "$src"/flash/* "$src"/image/* "$src"/flasher/* "$src"/verreader/*; do
    [ -f "$f" ] || continue
    bad=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$f" |
          grep -vE '<(cstdint|cstddef|cstdarg|cstring)>' || true)
    if [ -n "$bad" ]; then
        echo "core file includes a library header it may not use: $f"; echo "$bad"; status=1
    fi
    bad=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(sim|platform/host|tools|tests)/' "$f" || true)
    if [ -n "$bad" ]; then
        echo "core file includes a host-side header: $f"; echo "$bad"; status=1
    fi
done
[ $status -eq 0 ] && echo "core: includes only what the DOS build has"
exit $status
