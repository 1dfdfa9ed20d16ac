#!/bin/sh
# Measures the speed targets: one 128 KiB program-and-verify attempt with
# realtime off, a whole 128 KiB flasher run (traced, and untraced beside a
# reference flasher), and the test suite on two cores.
#
# The reference is flashrom's dummy programmer emulating a 128 KiB SPI chip
# and writing and verifying an image of that size. Its time is set by the
# delays it waits out, not by how busy the machine is, so the ratio is the
# host run's own wall time in units of a fixed yardstick. The two runs go in
# turn, PAIRS pairs of them (default 15), and the median of the pairs'
# ratios is printed (the goal: at most 0.035), with the run's files on a RAM
# disk and, in the same pairs, on disk.
set -eu
cd "$(dirname "$0")/.."
pairs=${PAIRS:-15}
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

# ns COMMAND...: the wall nanoseconds of one run of COMMAND, its output dropped.
ns()
{
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    echo $((end - start))
}

# The untraced run's files on a RAM disk where there is one: the reference
# writes no file, and the run's saves are flushed to disk (fsync), which on a
# shared disk costs anywhere from 2 ms to some hundreds and would time the
# disk, not the run. The same run with its files on disk is timed in the same
# pairs and printed beside it.
ram=""
if [ -d /dev/shm ] && [ -w /dev/shm ]; then ram=$(mktemp -d /dev/shm/bench.XXXXXX); fi
trap 'rm -rf "$dir" ${ram:+"$ram"}' EXIT
if command -v flashrom >/dev/null 2>&1; then
    host="$PWD/build/zornavex"
    for where in "${ram:-$dir/ram}" "$dir/disk"; do
        mkdir -p "$where"
        echo '{"realtime": false}' > "$where/notebook.json"
        (export NOTEBOOK="$where/notebook.json"; ./build/notebook mkrom "$where/rom.bin" --size 131072 >/dev/null)
    done
    onram="${ram:-$dir/ram}"
    ondisk="$dir/disk"
    # host_ns FOLDER: one untraced whole run on the notebook in FOLDER.
    host_ns() { (export NOTEBOOK="$1/notebook.json"; ns "$host" "$1/rom.bin" /f2 /p); }
    # One of each first, unmeasured: the files in the page cache, the programs loaded.
    host_ns "$onram" >/dev/null
    host_ns "$ondisk" >/dev/null
    ns flashrom -p dummy:emulate=M25P10.RES -w "$onram/rom.bin" >/dev/null
    i=0
    while [ "$i" -lt "$pairs" ]; do
        a=$(host_ns "$onram")
        d=$(host_ns "$ondisk")
        b=$(ns flashrom -p dummy:emulate=M25P10.RES -w "$onram/rom.bin")
        echo "$a $d $b"
        i=$((i + 1))
    done > "$dir/pairs.txt"
    median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
    host_s=$(awk '{ print $1 / 1e9 }' "$dir/pairs.txt" | median)
    disk_s=$(awk '{ print $2 / 1e9 }' "$dir/pairs.txt" | median)
    ref_s=$(awk '{ print $3 / 1e9 }' "$dir/pairs.txt" | median)
    ratio=$(awk '{ print $1 / $3 }' "$dir/pairs.txt" | median)
    ratio_disk=$(awk '{ print $2 / $3 }' "$dir/pairs.txt" | median)
    place=disk
    [ -z "$ram" ] || place="a RAM disk"
    echo "whole 128 KiB flasher run, untraced: median $host_s s wall (files on $place)," \
         "$disk_s s with them on disk; reference flasher (flashrom's dummy programmer, a 128 KiB chip written" \
         "and verified): median $ref_s s wall; $pairs pairs, taken in turn; load average $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "ratio host/reference: $(awk "BEGIN { printf \"%.4f\", $ratio }") (goal: at most 0.035)"
    echo "ratio host/reference, files on disk: $(awk "BEGIN { printf \"%.4f\", $ratio_disk }")"
else
    echo "ratio host/reference: not measured (flashrom is not installed: sh scripts/setup.sh)"
fi

start=$(date +%s.%N)
(cd build && ctest -j2 >/dev/null)
end=$(date +%s.%N)
echo "test suite on two cores: $(awk "BEGIN { print $end - $start }") s wall"
