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
# ratios is printed (the goal: at most 0.035).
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

if command -v flashrom >/dev/null 2>&1; then
    (
        cd "$dir"
        export NOTEBOOK="$dir/untraced.json"
        echo '{"realtime": false}' > untraced.json
        "$OLDPWD/build/notebook" mkrom plain.bin --size 131072 >/dev/null
        host="$OLDPWD/build/zornavex"
        # One of each first, unmeasured: the files in the page cache, the programs loaded.
        ns "$host" plain.bin /f2 /p >/dev/null
        ns flashrom -p dummy:emulate=M25P10.RES -w plain.bin >/dev/null
        i=0
        while [ "$i" -lt "$pairs" ]; do
            a=$(ns "$host" plain.bin /f2 /p)
            b=$(ns flashrom -p dummy:emulate=M25P10.RES -w plain.bin)
            echo "$a $b"
            i=$((i + 1))
        done > pairs.txt
        median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
        host_s=$(awk '{ print $1 / 1e9 }' pairs.txt | median)
        ref_s=$(awk '{ print $2 / 1e9 }' pairs.txt | median)
        ratio=$(awk '{ print $1 / $2 }' pairs.txt | median)
        echo "whole 128 KiB flasher run, untraced: median $host_s s wall; reference flasher (flashrom dummy" \
             "programmer, 128 KiB chip, write and verify): median $ref_s s wall; $pairs pairs, taken in turn"
        echo "ratio host/reference: $(awk "BEGIN { printf \"%.4f\", $ratio }") (goal: at most 0.035;" \
             "load average $(cut -d' ' -f1-3 /proc/loadavg))"
    )
else
    echo "ratio host/reference: not measured (flashrom is not installed: sh scripts/setup.sh)"
fi

start=$(date +%s.%N)
(cd build && ctest -j2 >/dev/null)
end=$(date +%s.%N)
echo "test suite on two cores: $(awk "BEGIN { print $end - $start }") s wall"
