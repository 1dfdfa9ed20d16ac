#!/bin/sh
# Measures dosrun beside the host build: the same run, with realtime off, by
# build/zornavex (or build/talmor) and by the .COM under dosrun, in pairs
# (the host build, then dosrun, again and again, so that a change of the
# machine's speed falls on both), with the trace on and with it off. For
# each case it prints the median wall time of each build and the median of
# the pairs' ratios (the goal: at most 3, better 2), and checks that the two
# builds' traces are the same byte for byte.
#   sh scripts/bench-dosrun.sh [--runs N] [--suite]
# --runs: pairs a case and a trace setting (default 7, at least 5).
# --suite: also times the DOS build's cases and dosrun's own tests on two cores.
set -eu
cd "$(dirname "$0")/.."
runs=7
suite=false
while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --suite) suite=true; shift ;;
    *) echo "usage: $0 [--runs N] [--suite]" >&2; exit 64 ;;
    esac
done
if [ "$runs" -lt 5 ]; then
    echo "$0: at least 5 pairs a case" >&2
    exit 64
fi
sh scripts/build.sh >/dev/null
top=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
differ=0

# wall DIR MACHINE SIZE COMMAND...: seconds of one run of COMMAND (split into
# words) in DIR, made afresh with the machine file and a ROM image of SIZE
# bytes (none for a size of 0).
wall()
{
    dir=$1
    machine=$2
    size=$3
    shift 3
    rm -rf "$dir"
    mkdir "$dir"
    (
        cd "$dir"
        export NOTEBOOK="$dir/notebook.json"
        echo "$machine" > notebook.json
        if [ "$size" -gt 0 ]; then "$top/build/notebook" mkrom rom.bin --size "$size" >/dev/null; fi
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1 || true
        end=$(date +%s%N)
        echo $((end - start))
    )
}

# median: the median of the numbers on standard input, one a line.
median()
{
    sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# side NAME PROGRAM SIZE FIELDS ARGS...: RUNS pairs with the trace on, then
# RUNS with it off, of build/PROGRAM and of dosrun on build/dos/COM (PROGRAM
# in upper case) on a machine of FIELDS (JSON members after realtime).
side()
{
    name=$1
    program=$2
    size=$3
    fields=$4
    shift 4
    com=$(echo "$program" | tr a-z A-Z).COM
    image=""
    if [ "$size" -gt 0 ]; then image=rom.bin; fi
    for trace in on off; do
        machine="{\"realtime\": false$fields}"
        if [ $trace = on ]; then machine="{\"realtime\": false, \"trace\": \"run.trace\"$fields}"; fi
        : > "$work/host" && : > "$work/dos" && : > "$work/ratio"
        i=0
        while [ $i -lt "$runs" ]; do
            i=$((i + 1))
            host=$(wall "$work/host.d" "$machine" "$size" "$top/build/$program" $image "$@")
            dos=$(wall "$work/dos.d" "$machine" "$size" "$top/build/dosrun" "$top/build/dos/$com" $image "$@")
            echo "$host" >> "$work/host"
            echo "$dos" >> "$work/dos"
            awk "BEGIN { print $dos / $host }" >> "$work/ratio"
            if [ $trace = on ] && ! cmp -s "$work/host.d/run.trace" "$work/dos.d/run.trace"; then
                echo "$name: the traces differ" >&2
                differ=1
            fi
        done
        printf '%-28s %-5s %9.3f %9.3f %7.2f\n' "$name" $trace \
            "$(median < "$work/host" | awk '{ print $1 / 1e9 }')" \
            "$(median < "$work/dos" | awk '{ print $1 / 1e9 }')" "$(median < "$work/ratio")"
    done
}

echo "medians of $runs pairs (host build, then dosrun) a line"
printf '%-28s %-5s %9s %9s %7s\n' case trace "host s" "dosrun s" ratio
side "64 KiB" zornavex 65536 ', "flash_size": 65536'
side "128 KiB /f2" zornavex 131072 '' /f2 /p
side "eleven failed attempts" zornavex 65536 ', "flash_size": 65536, "faults": {"bad_attempts": 11}'
side "TALMOR" talmor 0 ''
side "stuck keyboard controller" zornavex 65536 ', "flash_size": 65536, "faults": {"kbc_stuck": true}'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

if $suite; then
    start=$(date +%s.%N)
    (cd build && ctest -j2 -R '(/Dos|OnDos)$|^dosrun/' >/dev/null)
    end=$(date +%s.%N)
    echo "the DOS build's cases and dosrun's own tests on two cores: $(awk "BEGIN { print $end - $start }") s wall"
fi
exit $differ
