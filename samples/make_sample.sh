#!/bin/sh
# Rebuilds sample.rom, the image that matches the default notebook.
# usage: make_sample.sh [NOTEBOOK_BINARY [OUTPUT]]
set -e
here=$(dirname "$0")
bin=${1:-$here/../build/notebook}
out=${2:-$here/sample.rom}
exec "$bin" mkrom "$out" --size 65536 --ver 1.00.06 --prj ZX40A --chip 87 --autoload
