#!/bin/sh
# Measures the speed targets: one 128 KiB program-and-verify attempt with
# realtime off, a whole 128 KiB flasher run, and the test suite on two cores.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh >/dev/null
./build/flash_bench
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
(
    cd "$dir"
    export NOTEBOOK="$dir/notebook.json"
    echo '{"realtime": false, "trace": "run.trace"}' > notebook.json
    "$OLDPWD/build/notebook" mkrom rom.bin --size 131072 >/dev/null
    start=$(date +%s.%N)
    "$OLDPWD/build/zornavex" rom.bin /f2 /p >/dev/null
    end=$(date +%s.%N)
    echo "whole 128 KiB flasher run: $(awk "BEGIN { print $end - $start }") s wall (traced)," \
         "$(tail -n 1 run.trace | awk '{ print $1 / 1e6 }') s of notebook time"
)
start=$(date +%s.%N)
(cd build && ctest -j2 >/dev/null)
end=$(date +%s.%N)
echo "test suite on two cores: $(awk "BEGIN { print $end - $start }") s wall"
