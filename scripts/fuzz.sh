#!/bin/sh
# Builds the fuzz targets of fuzz/ (clang's libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer) into build-fuzz/ and runs each one for the
# given number of seconds (default 600), starting from its seed corpus in
# fuzz/corpus/. Any crash, leak, time-out or broken check fails the script;
# the input that caused it is kept in build-fuzz/findings/.
#   sh scripts/fuzz.sh [seconds] [target ...]     targets: rom options machine run
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=${*:-rom options machine run}
sh scripts/setup.sh clang
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DECFLASH_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"
mkdir -p build-fuzz/findings
status=0
for target in $targets; do
    # New inputs go to a working corpus of its own; the seeds in the tree stay as they are.
    corpus=$PWD/build-fuzz/corpus/$target
    mkdir -p "$corpus"
    log=build-fuzz/$target.log
    if build-fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -timeout=120 -rss_limit_mb=4096 -max_len=4096 \
            -print_final_stats=1 -artifact_prefix="$PWD/build-fuzz/findings/$target-" \
            "$corpus" "$PWD/fuzz/corpus/$target" >"$log" 2>&1; then
        echo "$target: $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs, no finding"
    else
        echo "$target: FINDING (see $log and build-fuzz/findings/)"
        tail -n 30 "$log"
        status=1
    fi
done
exit $status
