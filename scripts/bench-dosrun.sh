#!/bin/sh
# Measures dosrun: a whole 64 KiB /p run of ZORNAVEX.COM with realtime off,
# its wall time beside the notebook time it stands for (the goal: no more),
# and what the DOS build's cases add to the test run on two cores.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh >/dev/null
top=$PWD
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
(
    cd "$dir"
    export NOTEBOOK="$dir/notebook.json"
    echo '{"realtime": false, "flash_size": 65536, "trace": "run.trace"}' > notebook.json
    "$top/build/notebook" mkrom rom.bin --size 65536 >/dev/null
    start=$(date +%s.%N)
    "$top/build/dosrun" "$top/build/dos/ZORNAVEX.COM" rom.bin /p >/dev/null
    end=$(date +%s.%N)
    echo "dosrun, whole 64 KiB /p run: $(awk "BEGIN { print $end - $start }") s wall (traced)," \
         "$(tail -n 1 run.trace | awk '{ print $1 / 1e6 }') s of notebook time"
)
start=$(date +%s.%N)
(cd build && ctest -j2 -R '(/Dos|OnDos)$|^dosrun/' >/dev/null)
end=$(date +%s.%N)
echo "the DOS build's cases and dosrun's own tests on two cores: $(awk "BEGIN { print $end - $start }") s wall"
