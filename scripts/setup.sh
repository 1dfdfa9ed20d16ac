#!/bin/sh
# Installs what the build needs and a fresh machine may lack (Debian).
set -eu
need=""
for pkg in cmake g++ g++-multilib binutils make nlohmann-json3-dev libgtest-dev mtools dosbox libx86emu-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need="$need $pkg"
done
if [ -n "$need" ]; then
    echo "installing:$need"
    as_root=""
    [ "$(id -u)" -eq 0 ] || as_root="sudo"
    $as_root apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq $need
fi
