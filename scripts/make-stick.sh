#!/bin/sh
# Writes a bootable DOS disk image for the technician: a FreeDOS boot image
# with ZORNAVEX.COM, TALMOR.COM, the ROM image to flash and an AUTOEXEC.BAT
# that shows the usage screen and how to run them.
#
#   sh scripts/make-stick.sh --rom ROM IMAGE [DOS-FLOPPY]
#
# IMAGE is the image written; DOS-FLOPPY the FreeDOS boot floppy (or USB
# image) it starts from, left as it is. Without DOS-FLOPPY, IMAGE must be
# such a boot image already and is changed in place. The image is replaced
# whole only when every step worked. The DOS programs come from build/dos/
# (sh scripts/build.sh), or from the folder DOS_DIR names.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
dos_dir=${DOS_DIR:-$here/build/dos}

usage() {
    echo "usage: sh scripts/make-stick.sh --rom ROM IMAGE [DOS-FLOPPY]" >&2
    exit 64
}
fail() {
    echo "make-stick: $*" >&2
    exit 1
}

rom=""
while [ $# -gt 0 ]; do
    case "$1" in
    --rom) [ $# -ge 2 ] || usage; rom=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
    esac
done
if [ -z "$rom" ] || [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
image=$1
source=${2:-$1}

for tool in mcopy minfo; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (Debian: mtools; sh scripts/setup.sh installs it)"
done
[ -f "$source" ] || fail "no FreeDOS boot image $source: FreeDOS, a free DOS (GPL), is published at https://www.freedos.org/ (download a boot floppy or USB image)"
[ -f "$rom" ] || fail "no ROM image $rom"
for program in ZORNAVEX.COM TALMOR.COM; do
    [ -f "$dos_dir/$program" ] || fail "no $dos_dir/$program: build it first (sh scripts/build.sh)"
done

# The ROM keeps its own name, which DOS must be able to hold: 8.3, no blanks.
dos_rom=$(basename "$rom" | tr '[:lower:]' '[:upper:]')
echo "$dos_rom" | grep -Eq '^[A-Z0-9_~!#$%&@-]{1,8}(\.[A-Z0-9_~!#$%&@-]{1,3})?$' ||
    fail "the ROM image's name $dos_rom is no DOS name (up to 8 characters, a dot and up to 3): copy it to one first"
case "$dos_rom" in
ZORNAVEX.COM | TALMOR.COM | AUTOEXEC.BAT) fail "the ROM image cannot be named $dos_rom" ;;
esac

work=$(mktemp "$(dirname "$image")/.make-stick.XXXXXX")
trap 'rm -f "$work" "$work.bat"' EXIT
cp "$source" "$work"

# A floppy (or a partitionless stick) holds the file system from its first
# sector; a USB image holds it in its first partition.
volume=$work
if ! MTOOLS_SKIP_CHECK=1 minfo -i "$volume" :: >/dev/null 2>&1; then
    start=$(od -An -tu4 -j454 -N4 "$work" | tr -d ' ')
    volume="$work@@$((start * 512))"
    MTOOLS_SKIP_CHECK=1 minfo -i "$volume" :: >/dev/null 2>&1 ||
        fail "$source holds no DOS file system, neither from its start nor in its first partition"
fi

{
    printf '@ECHO OFF\r\nZORNAVEX\r\n'
    printf 'ECHO %-24s %s\r\n' "TALMOR" "shows the second EC's project and version" \
        "ZORNAVEX $dos_rom /p" "flashes $dos_rom, then stays at the prompt" \
        "ZORNAVEX X /ah" "lists every option"
} >"$work.bat"

copy() {
    MTOOLS_SKIP_CHECK=1 mcopy -o -i "$volume" "$1" "::$2" 2>"$work.err" || {
        cat "$work.err" >&2
        rm -f "$work.err"
        fail "cannot copy $2 onto the image (is it full?)"
    }
    rm -f "$work.err"
}
copy "$dos_dir/ZORNAVEX.COM" ZORNAVEX.COM
copy "$dos_dir/TALMOR.COM" TALMOR.COM
copy "$rom" "$dos_rom"
copy "$work.bat" AUTOEXEC.BAT

mv "$work" "$image"
trap - EXIT
rm -f "$work.bat"
echo "wrote $image: FreeDOS from $source with ZORNAVEX.COM, TALMOR.COM, $dos_rom and AUTOEXEC.BAT"
