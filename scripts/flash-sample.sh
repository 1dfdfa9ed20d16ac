#!/bin/sh
# Builds the programs and flashes the sample image onto a fresh default
# notebook in run/, then shows what the notebook says afterwards and leaves
# its screen as run/screen.png.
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
# The screen as a picture, for a bug report or a look without a terminal.
if ../build/notebook screenshot screen.png; then
    echo "The last screen is in run/screen.png."
else
    status=1
fi
if cmp -s -n 65536 notebook.flash ../samples/sample.rom; then
    echo "The flash holds the sample image."
else
    echo "The flash does not hold the sample image."
    status=1
fi
exit $status
