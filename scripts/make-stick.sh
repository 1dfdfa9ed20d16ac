#!/bin/sh
# Writes a bootable DOS disk image for the technician: a FreeDOS boot image
# with ZORNAVEX.COM, TALMOR.COM, the ROM image to flash and an AUTOEXEC.BAT
# that shows the usage screen and how to run them. See usage() below.
#
# Out of a boot floppy (a DOS file system from the first sector) it makes an
# image of the floppy's size that boots both ways a BIOS starts a USB stick:
# as a floppy and as a hard disk. Its file system keeps two sectors at its
# start: the first holds the floppy's BPB, a partition table whose one
# partition begins at the second sector and spans the rest, and a loader
# (scripts/stick-mbr.S) that starts the second sector; the second is the
# floppy's DOS boot sector with the partition's BPB, told to boot from the
# drive the BIOS names. Booted as a floppy DOS sees drive A: from the first
# sector, as a hard disk drive C: from the second: the same files, on the
# stick itself, so what a run writes there (ECRom.bin) stays.
# A partitioned image (a FreeDOS USB image) is taken as it is: it boots as a
# hard disk; the files go into its first partition.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
# The DOS programs of the build beside the script, or of the install
# (share/ecflash/scripts/ beside share/ecflash/dos/).
default_dos_dir=$here/build/dos
[ -d "$default_dos_dir" ] || [ ! -d "$here/dos" ] || default_dos_dir=$here/dos
dos_dir=${DOS_DIR:-$default_dos_dir}

usage() {
    cat <<'EOF'
usage: sh scripts/make-stick.sh --rom ROM IMAGE [DOS-IMAGE]

Writes IMAGE, a disk image to boot the notebook from (dd it onto the stick
itself, not a partition), out of DOS-IMAGE, a FreeDOS boot floppy or USB
image, which is left as it is. Without DOS-IMAGE, IMAGE must be such an
image already and is changed in place; IMAGE is replaced only when every
step worked. It holds ZORNAVEX.COM and TALMOR.COM (from build/dos/, or
share/ecflash/dos/ of an install, or the folder DOS_DIR names), ROM under its own name (a DOS name: up to 8
characters, a dot and up to 3) and an AUTOEXEC.BAT that shows the usage
screen and how to run them.

A boot floppy is made into an image of its size that boots both as a floppy
and as a USB hard disk; a partitioned USB image boots as a hard disk, and
the files go into its first partition. The image must hold a DOS kernel
(KERNEL.SYS, IO.SYS or IBMBIO.COM); only FreeDOS's boot floppies are made
bootable as a hard disk.

  --rom ROM   the ROM image to flash
  --help      this text
EOF
}
bad_usage() {
    echo "usage: sh scripts/make-stick.sh --rom ROM IMAGE [DOS-IMAGE] (--help tells more)" >&2
    exit 64
}
fail() {
    echo "make-stick: $*" >&2
    exit 1
}

rom=""
while [ $# -gt 0 ]; do
    case "$1" in
    --help | -h) usage; exit 0 ;;
    --rom) [ $# -ge 2 ] || bad_usage; rom=$2; shift 2 ;;
    --) shift; break ;;
    -*) bad_usage ;;
    *) break ;;
    esac
done
if [ -z "$rom" ] || [ $# -lt 1 ] || [ $# -gt 2 ]; then bad_usage; fi
image=$1
source=${2:-$1}

for tool in mcopy minfo mdir mformat; do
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
scratch=$(mktemp -d)
trap 'rm -rf "$work" "$scratch"' EXIT
cp "$source" "$work"

export MTOOLS_SKIP_CHECK=1
mtools_ok() { minfo -i "$1" :: >/dev/null 2>&1; }
# Little-endian numbers in a file: read COUNT bytes at OFFSET, write them.
get() { od -An -tu"$3" -j"$2" -N"$3" "$1" | tr -d ' '; }
put() {
    value=$3 bytes=""
    for _ in $(seq "$4"); do
        bytes="$bytes$(printf '\\%03o' $((value & 255)))"
        value=$((value >> 8))
    done
    # shellcheck disable=SC2059
    printf "$bytes" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# The DOS kernel a volume boots, or nothing.
kernel_of() {
    mdir -a -b -i "$1" :: 2>/dev/null | tr '[:lower:]' '[:upper:]' |
        grep -Eo '^::/(KERNEL\.SYS|IO\.SYS|IBMBIO\.COM)$' | head -n 1 | sed 's|^::/||'
}

# The first partition, when the first sector holds a partition table whose
# entry points at a DOS file system inside the image.
sectors=$(($(wc -c <"$work") / 512))
volume=""
if [ "$(get "$work" 510 2)" = 43605 ]; then
    status=$(get "$work" 446 1) type=$(get "$work" 450 1)
    start=$(get "$work" 454 4) length=$(get "$work" 458 4)
    case "$status:$type" in
    0:1 | 0:4 | 0:6 | 0:11 | 0:12 | 0:14 | 128:1 | 128:4 | 128:6 | 128:11 | 128:12 | 128:14)
        if [ "$start" -gt 0 ] && [ $((start + length)) -le "$sectors" ] && mtools_ok "$work@@$((start * 512))"; then
            volume="$work@@$((start * 512))"
        fi
        ;;
    esac
fi
if [ -z "$volume" ]; then
    mtools_ok "$work" || fail "$source holds no DOS file system, neither from its start nor in its first partition"
    kernel=$(kernel_of "$work")
    [ -n "$kernel" ] || fail "$source holds no DOS kernel (KERNEL.SYS, IO.SYS or IBMBIO.COM): a stick made from it would not boot; start from a FreeDOS boot floppy or USB image"
    [ "$kernel" = KERNEL.SYS ] || fail "$source is a floppy with $kernel: only a FreeDOS boot floppy (KERNEL.SYS) can be made to boot as a hard disk too; start from a FreeDOS boot floppy or a partitioned USB image"
    for tool in as ld; do
        command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (Debian: binutils; sh scripts/setup.sh installs it)"
    done

    # The floppy's boot sector loads the kernel from the drive its BPB
    # names (0, A:), or from the one the BIOS passes in DL: FreeDOS's boot
    # sectors do the latter when the BPB says 0xFF (`cmp byte [drive],0xff;
    # jne; mov [drive],dl`), or when their `mov [drive],dl` (88 56 24) was
    # not overwritten with NOPs after the STI (FB) that precedes it.
    dd if="$work" of="$scratch/boot" bs=512 count=1 status=none
    code=$(od -An -tx1 -v -j62 -N64 "$scratch/boot" | tr -d ' \n')
    drive_byte=""
    case "$code" in
    *807e24ff7503885624*) drive_byte=255 ;;
    *fb909090*)
        before=$(echo "$code" | sed 's/fb909090.*//')
        [ $((${#before} % 2)) -eq 0 ] || fail "the boot sector of $source is none whose drive make-stick knows how to set"
        at=$((${#before} / 2 + 62 + 1))
        printf '\210\126\044' | dd of="$scratch/boot" bs=1 seek="$at" conv=notrunc status=none
        ;;
    *fb885624*) ;;
    *) fail "the boot sector of $source is none whose drive make-stick knows how to set: start from a FreeDOS boot floppy or a partitioned USB image" ;;
    esac

    # A new file system of the floppy's make, with one sector more at its
    # start, and the floppy's files.
    minfo -i "$work" :: >"$scratch/info"
    info() { sed -n "$1" "$scratch/info" | head -n 1; }
    heads=$(info 's/^heads: //p')
    per_track=$(info 's/^sectors per track: //p')
    cylinders=$(info 's/^cylinders: //p')
    cluster=$(info 's/^cluster size: \([0-9]*\) sectors.*/\1/p')
    roots=$(info 's/^max available root directory slots: //p')
    label=$(info 's/^disk label="\(.*\)"/\1/p' | sed 's/ *$//')
    serial=$(info 's/^serial number: //p')
    fat=$(info 's/^disk type="\(FAT1.\).*/\1/p')
    reserved=$(get "$work" 14 2)
    mkdir "$scratch/files"
    mcopy -s -p -m -i "$work" '::*' "$scratch/files/" 2>"$scratch/err" || {
        cat "$scratch/err" >&2
        fail "cannot read the files of $source"
    }
    # A shell named on drive A: would be missing on drive C:: named on the
    # drive DOS booted from instead.
    for config in "$scratch/files/"*; do
        case "$(basename "$config" | tr '[:lower:]' '[:upper:]')" in
        CONFIG.SYS | FDCONFIG.SYS)
            sed 's/^\([Ss][Hh][Ee][Ll][Ll][A-Za-z]*[ 	]*=[ 	]*\)[Aa]:\\/\1\\/' "$config" >"$scratch/config"
            cat "$scratch/config" >"$config"
            ;;
        esac
    done
    rm -f "$work" && : >"$work"
    dd if=/dev/zero of="$work" bs=512 count=0 seek="$sectors" status=none
    mformat -i "$work" -t "$cylinders" -h "$heads" -s "$per_track" -R $((reserved + 1)) -c "$cluster" \
        -r $(((roots * 32 + 511) / 512)) ${label:+-v "$label"} ${serial:+-N "$serial"} :: 2>"$scratch/err" || {
        cat "$scratch/err" >&2
        fail "cannot make the stick's file system"
    }
    # The boot code reads one kind of FAT.
    [ "$(minfo -i "$work" :: | sed -n 's/^disk type="\(FAT1.\).*/\1/p')" = "$fat" ] ||
        fail "the stick's file system would not be $fat as the floppy's is, which its boot sector reads"
    mcopy -s -p -m -i "$work" "$scratch/files/"* :: 2>"$scratch/err" || {
        cat "$scratch/err" >&2
        fail "cannot copy the files of $source onto the stick (is it full?)"
    }

    # The partition's boot sector: the floppy's code around the new BPB,
    # which counts from the second sector.
    dd if="$work" of="$scratch/bpb" bs=1 skip=11 count=51 status=none
    dd if="$scratch/bpb" of="$scratch/boot" bs=1 seek=11 conv=notrunc status=none
    put "$scratch/boot" 14 "$reserved" 2
    put "$scratch/boot" 28 1 4
    if [ "$(get "$work" 19 2)" -ne 0 ]; then
        put "$scratch/boot" 19 $((sectors - 1)) 2
    else
        put "$scratch/boot" 32 $((sectors - 1)) 4
    fi
    [ -z "$drive_byte" ] || put "$scratch/boot" 36 "$drive_byte" 1
    dd if="$scratch/boot" of="$work" bs=512 seek=1 conv=notrunc status=none

    # The first sector: the loader after the BPB, the partition table.
    as --32 "$here/scripts/stick-mbr.S" -o "$scratch/mbr.o" &&
        ld -m elf_i386 -Ttext 0x7c3e --oformat binary "$scratch/mbr.o" -o "$scratch/mbr" ||
        fail "cannot assemble scripts/stick-mbr.S"
    [ "$(wc -c <"$scratch/mbr")" -le $((446 - 62)) ] || fail "the loader of scripts/stick-mbr.S is too long"
    printf '\353\074\220' | dd of="$work" bs=1 conv=notrunc status=none
    dd if=/dev/zero of="$work" bs=1 seek=62 count=$((446 - 62)) conv=notrunc status=none
    dd if="$scratch/mbr" of="$work" bs=1 seek=62 conv=notrunc status=none
    # One active FAT12 (or FAT16) partition from the second sector to the end,
    # its cylinder, head and sector as the floppy counts them.
    chs() {
        c=$(($1 / (heads * per_track))) h=$(($1 / per_track % heads)) s=$(($1 % per_track + 1))
        [ "$c" -le 1023 ] || { c=1023 h=254 s=63; }
        put "$work" "$2" "$h" 1
        put "$work" $(($2 + 1)) $((s | (c >> 8 << 6))) 1
        put "$work" $(($2 + 2)) $((c & 255)) 1
    }
    dd if=/dev/zero of="$work" bs=1 seek=446 count=64 conv=notrunc status=none
    put "$work" 446 128 1
    chs 1 447
    if [ "$fat" = FAT12 ]; then
        put "$work" 450 1 1
    elif [ "$sectors" -lt 65536 ]; then
        put "$work" 450 4 1
    else
        put "$work" 450 6 1
    fi
    chs $((sectors - 1)) 451
    put "$work" 454 1 4
    put "$work" 458 $((sectors - 1)) 4
    put "$work" 510 43605 2
    mtools_ok "$work@@512" || fail "the stick's partition holds no file system that mtools reads"
    volume="$work@@512"
    made="a FreeDOS floppy that boots as a floppy and as a hard disk"
else
    kernel=$(kernel_of "$volume")
    [ -n "$kernel" ] || fail "the first partition of $source holds no DOS kernel (KERNEL.SYS, IO.SYS or IBMBIO.COM): a stick made from it would not boot; start from a FreeDOS boot floppy or USB image"
    made="a partitioned DOS image, in its first partition"
fi

{
    printf '@ECHO OFF\r\nZORNAVEX\r\n'
    printf 'ECHO %-24s %s\r\n' "TALMOR" "shows the second EC's project and version" \
        "ZORNAVEX $dos_rom /p" "flashes $dos_rom, then stays at the prompt" \
        "ZORNAVEX X /ah" "lists every option"
} >"$scratch/AUTOEXEC.BAT"

copy() {
    mcopy -o -i "$volume" "$1" "::$2" 2>"$scratch/err" || {
        cat "$scratch/err" >&2
        fail "cannot copy $2 onto the image (is it full?)"
    }
}
copy "$dos_dir/ZORNAVEX.COM" ZORNAVEX.COM
copy "$dos_dir/TALMOR.COM" TALMOR.COM
copy "$rom" "$dos_rom"
copy "$scratch/AUTOEXEC.BAT" AUTOEXEC.BAT

mv "$work" "$image"
trap 'rm -rf "$scratch"' EXIT
echo "wrote $image: $made from $source, with ZORNAVEX.COM, TALMOR.COM, $dos_rom and AUTOEXEC.BAT"
