#!/bin/sh
# Measures dosrun beside the host build: the same run of the flasher, traced
# and with realtime off, once by build/zornavex and once by ZORNAVEX.COM under
# dosrun; prints both wall times and their ratio (the goal: at most 3) for an
# eleven-failed-attempts run, a 128 KiB /f2 run and a stuck keyboard
# controller. With --suite it also times the DOS build's cases and dosrun's
# own tests on two cores.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh >/dev/null
top=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# wall NAME SIZE MACHINE PROGRAM OPTIONS...: seconds of one run of PROGRAM
# (split into words) on rom.bin, in a folder of its own.
wall()
{
    dir="$work/$(echo "$1" | tr ' /' '__')"
    size=$2
    machine=$3
    program=$4
    shift 4
    rm -rf "$dir"
    mkdir "$dir"
    (
        cd "$dir"
        export NOTEBOOK="$dir/notebook.json"
        echo "$machine" > notebook.json
        "$top/build/notebook" mkrom rom.bin --size "$size" >/dev/null
        start=$(date +%s.%N)
        $program rom.bin "$@" >/dev/null 2>&1 || true
        end=$(date +%s.%N)
        awk "BEGIN { printf \"%.2f\", $end - $start }"
    )
}

# side NAME SIZE MACHINE ARGS...: the host build, then dosrun, and the ratio.
side()
{
    name=$1
    size=$2
    machine=$3
    shift 3
    host=$(wall "$name host" "$size" "$machine" "$top/build/zornavex" "$@")
    dos=$(wall "$name dos" "$size" "$machine" "$top/build/dosrun $top/build/dos/ZORNAVEX.COM" "$@")
    folder=$(echo "$name" | tr ' /' '__')
    cmp -s "$work/${folder}_host/run.trace" "$work/${folder}_dos/run.trace" || echo "$name: the traces differ" >&2
    awk "BEGIN { printf \"%-28s host %6.2f s  dosrun %6.2f s  ratio %5.2f\n\", \"$name\", $host, $dos, $dos / $host }"
}

side "eleven failed attempts" 65536 \
    '{"realtime": false, "flash_size": 65536, "trace": "run.trace", "faults": {"bad_attempts": 11}}'
side "128 KiB /f2" 131072 '{"realtime": false, "trace": "run.trace"}' /f2 /p
side "stuck keyboard controller" 65536 \
    '{"realtime": false, "flash_size": 65536, "trace": "run.trace", "faults": {"kbc_stuck": true}}'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "${1:-}" = --suite ]; then
    start=$(date +%s.%N)
    (cd build && ctest -j2 -R '(/Dos|OnDos)$|^dosrun/' >/dev/null)
    end=$(date +%s.%N)
    echo "the DOS build's cases and dosrun's own tests on two cores: $(awk "BEGIN { print $end - $start }") s wall"
fi
