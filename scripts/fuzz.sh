#!/bin/sh
# Builds the fuzz targets of fuzz/ (clang's libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer) into build-fuzz/ and runs each one for the
# given number of seconds (default 600), side by side as far as the cores
# go, starting from its seed corpus in fuzz/corpus/. Any crash, leak, time-out or broken check fails the script;
# the input that caused it is kept in build-fuzz/findings/.
#   sh scripts/fuzz.sh [seconds] [target ...]     targets: rom options machine run
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=${*:-rom options machine run}
sh scripts/setup.sh clang
sh scripts/configure.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DECFLASH_FUZZ=ON
cmake --build build-fuzz -j "$(nproc)"
mkdir -p build-fuzz/findings
# fuzz TARGET: one target's run; its verdict goes to build-fuzz/TARGET.verdict.
fuzz()
{
    target=$1
    # New inputs go to a working corpus of its own; the seeds in the tree stay as they are.
    corpus=$PWD/build-fuzz/corpus/$target
    mkdir -p "$corpus"
    log=build-fuzz/$target.log
    # The targets that grow a ROM image take what image/ compares it with
    # from a dictionary (fuzz/CMakeLists.txt says why).
    dict=
    case $target in rom | run) dict=-dict=$PWD/fuzz/image.dict ;; esac
    if build-fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -timeout=120 -rss_limit_mb=4096 -max_len=4096 \
            -print_final_stats=1 -artifact_prefix="$PWD/build-fuzz/findings/$target-" $dict \
            "$corpus" "$PWD/fuzz/corpus/$target" >"$log" 2>&1; then
        runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
        speed=$(grep -E '^stat::average_exec_per_sec' "$log" | awk '{print $2}')
        echo "$target: $runs runs ($speed a second), no finding" > "build-fuzz/$target.verdict"
    else
        { echo "$target: FINDING (see $log and build-fuzz/findings/)"; tail -n 30 "$log"; } > "build-fuzz/$target.verdict"
    fi
}
# The targets run side by side, as many at once as there are cores; each
# has a core of its own for its time.
cores=$(nproc)
running=0
for target in $targets; do
    rm -f "build-fuzz/$target.verdict"
    fuzz "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$cores" ]; then
        wait
        running=0
    fi
done
wait
status=0
for target in $targets; do
    if [ -f "build-fuzz/$target.verdict" ]; then
        cat "build-fuzz/$target.verdict"
        grep -q ': FINDING' "build-fuzz/$target.verdict" && status=1
    else
        echo "$target: no verdict (the run did not finish)"
        status=1
    fi
done
exit $status
