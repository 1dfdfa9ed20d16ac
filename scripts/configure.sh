#!/bin/sh
# Configures a build folder for the build type the scripts use, with Ninja;
# a folder configured earlier keeps the generator it was made with.
#   sh scripts/configure.sh FOLDER [CMAKE-OPTION ...]
set -eu
cd "$(dirname "$0")/.."
folder=$1
shift
if [ -f "$folder/CMakeCache.txt" ]; then
    cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
else
    cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
