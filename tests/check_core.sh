#!/bin/sh
# Checks that core code includes no library header but the few it may use,
# and nothing of a backend or the host side: no folder of platform/ (every
# backend's, whatever its name), the notebook, the run harness, the tools or
# the tests. A backend other than the host's includes nothing of the host
# side either, and the DOS backend and the freestanding builds' C library no
# library header. (That the core builds freestanding for 16 bits is proven by
# the DOS programs' link, which every build does.) On the host side the
# layers point one way, harness (rig/) -> host backend (platform/host/) ->
# notebook (sim/): the notebook includes nothing of rig/ and of platform/
# only the shared facts (tables, exit statuses), the host backend nothing of rig/.
# dosrun stands on the notebook's BIOS: nothing under dosrun/ includes
# platform/ but those shared facts, and only its main (the run harness's
# user) includes rig/.
set -eu
src=${1:-.}
status=0

# Prints the lines of file $1 that include a header whose path matches the ERE $2.
includes() {
    grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*'"$2" "$1" || true
}
library_headers() {
    includes "$1" '<' | grep -vE '<(cstdint|cstddef|cstdarg|cstring)>' || true
}
# A path that reaches into a folder by any way: "sim/...", "../sim/...".
folder='"([^"]*/)?'

for f in "$src"/platform/*.cpp "$src"/platform/*.h \
         "$src"/controllers/* "$src"/common/* "$src"/flash/* "$src"/image/* "$src"/flasher/* "$src"/verreader/*; do
    [ -f "$f" ] || continue
    bad=$(library_headers "$f")
    if [ -n "$bad" ]; then
        echo "core file includes a library header it may not use: $f"; echo "$bad"; status=1
    fi
    bad=$(includes "$f" "$folder"'(sim|rig|tools|tests|platform/[^/"]+)/')
    if [ -n "$bad" ]; then
        echo "core file includes a backend or host-side header: $f"; echo "$bad"; status=1
    fi
done

for dir in "$src"/platform/*/; do
    [ -d "$dir" ] || continue
    backend=$(basename "$dir")
    [ "$backend" = host ] && continue
    for f in "$dir"*.cpp "$dir"*.h; do
        [ -f "$f" ] || continue
        bad=$(includes "$f" "$folder"'(sim|rig|tools|tests|platform/host)/')
        if [ -n "$bad" ]; then
            echo "the $backend backend includes a host-side header: $f"; echo "$bad"; status=1
        fi
        if [ "$backend" = dos ] || [ "$backend" = freestanding ]; then
            bad=$(library_headers "$f")
            if [ -n "$bad" ]; then
                echo "DOS backend file includes a library header the DOS build lacks: $f"; echo "$bad"; status=1
            fi
        fi
    done
done
for f in "$src"/sim/*.cpp "$src"/sim/*.h; do
    [ -f "$f" ] || continue
    # Of platform/ only the facts every build shares (constant tables, the
    # exit statuses, the text's flow), never the services or a backend.
    bad=$(includes "$f" "$folder"'(rig/|platform/)' | grep -vE '"platform/(exits|ecports|cp437|scancodes|textflow)\.h"' || true)
    if [ -n "$bad" ]; then
        echo "the notebook includes a header of the platform's services or the run harness: $f"; echo "$bad"; status=1
    fi
done
for f in $(find "$src"/dosrun -name '*.cpp' -o -name '*.h' 2>/dev/null | sort); do
    bad=$(includes "$f" "$folder"'platform/' | grep -vE '"platform/(exits|ecports|cp437|scancodes|textflow)\.h"' || true)
    if [ -n "$bad" ]; then
        echo "dosrun includes a header of the platform's services or a backend: $f"; echo "$bad"; status=1
    fi
    [ "$f" = "$src/dosrun/main.cpp" ] && continue
    bad=$(includes "$f" "$folder"'rig/')
    if [ -n "$bad" ]; then
        echo "dosrun's core includes a header of the run harness: $f"; echo "$bad"; status=1
    fi
done
for f in "$src"/platform/host/*.cpp "$src"/platform/host/*.h; do
    [ -f "$f" ] || continue
    bad=$(includes "$f" "$folder"'rig/')
    if [ -n "$bad" ]; then
        echo "the host backend includes a header of the run harness: $f"; echo "$bad"; status=1
    fi
done
[ $status -eq 0 ] && echo "core: includes only what the DOS build has; the host side points one way; dosrun stands on the BIOS"
exit $status
