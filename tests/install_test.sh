#!/bin/sh
# cmake --install into a scratch prefix: every file in its place and nothing
# else, and the programs run from there, outside the build tree.
#   sh tests/install_test.sh CMAKE BUILD-DIR DOS-DIR UEFI-DIR
# (the DOS and UEFI programs' folders: the build's own, or those of the
# build it takes them from)
set -eu
cmake=$1
build=$2
dos_dir=$3
uefi_dir=$4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
    echo "install: $*" >&2
    exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >"$prefix/.log" 2>&1 || { cat "$prefix/.log" >&2; fail "cmake --install failed"; }
rm "$prefix/.log"

share=share/ecflash
want="bin/dosrun bin/notebook bin/talmor bin/zornavex
$share/dos/DELAYTST.COM $share/dos/TALMOR.COM $share/dos/ZORNAVEX.COM
$share/uefi/TALMOR.EFI $share/uefi/ZORNAVEX.EFI $share/uefi/startup.nsh
$share/samples/sample.rom $share/scripts/make-stick.sh $share/scripts/stick-mbr.S"
# The images are made where mtools are.
[ ! -f "$dos_dir/ecflash.img" ] || want="$want $share/dos/ecflash.img"
[ ! -f "$uefi_dir/ecflash-efi.img" ] || want="$want $share/uefi/ecflash-efi.img"
want=$(echo $want | tr ' ' '\n' | sort)
got=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
[ "$got" = "$want" ] || fail "installed:
$got
wanted:
$want"
for program in dosrun notebook talmor zornavex $share/scripts/make-stick.sh; do
    case "$program" in */*) path=$prefix/$program ;; *) path=$prefix/bin/$program ;; esac
    [ -x "$path" ] || fail "$program is not executable"
done

# Run from the prefix, on a notebook of their own: the usage screen ends with 0.
mkdir "$prefix/run"
cd "$prefix/run"
export NOTEBOOK="$prefix/run/notebook.json"
"$prefix/bin/zornavex" >/dev/null 2>&1 </dev/null || fail "zornavex from the prefix ended with $?"
"$prefix/bin/dosrun" "$prefix/$share/dos/ZORNAVEX.COM" >/dev/null 2>&1 </dev/null ||
    fail "dosrun ZORNAVEX.COM from the prefix ended with $?"
"$prefix/bin/notebook" show >/dev/null 2>&1 || fail "notebook show from the prefix ended with $?"
status=0
"$prefix/bin/talmor" >/dev/null 2>&1 </dev/null || status=$?
[ "$status" -eq 0 ] || fail "talmor from the prefix ended with $status"

# The installed make-stick finds the installed DOS programs: an image
# without a DOS kernel is what it stops at.
sh "$prefix/$share/scripts/make-stick.sh" --help >/dev/null || fail "make-stick.sh --help ended with $?"
if command -v mformat >/dev/null 2>&1; then
    truncate -s 1474560 empty.img
    MTOOLS_SKIP_CHECK=1 mformat -i empty.img -f 1440 ::
    if sh "$prefix/$share/scripts/make-stick.sh" --rom "$prefix/$share/samples/sample.rom" stick.img empty.img 2>err.txt; then
        fail "make-stick.sh took an image without a DOS kernel"
    fi
    grep -q "holds no DOS kernel" err.txt || fail "the installed make-stick.sh: $(cat err.txt)"
fi
echo "installed and run from $prefix"
