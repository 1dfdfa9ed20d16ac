#!/bin/sh
# Builds the programs and flashes the sample image onto a fresh default
# notebook in run/, then shows what the notebook says afterwards.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh
mkdir -p run
cd run
export NOTEBOOK="$PWD/notebook.json"
../build/notebook reset
status=0
../build/zornavex ../samples/sample.rom /p || status=$?
echo
echo "zornavex ended with exit status $status"
../build/notebook show
if cmp -s -n 65536 notebook.flash ../samples/sample.rom; then
    echo "The flash holds the sample image."
else
    echo "The flash does not hold the sample image."
    status=1
fi
exit $status
