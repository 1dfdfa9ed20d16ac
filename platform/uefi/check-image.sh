#!/bin/sh
# check-image.sh ELF EFI "SECTIONS": refuses a UEFI image that the loader
# would refuse (no base relocation directory) or that lost a section of the
# link (objcopy drops what it is not told to keep, silently). SECTIONS are
# the patterns objcopy kept, separated by ';' or spaces.
set -eu
elf=$1 efi=$2 kept=$(echo "$3" | tr ';' ' ')
# A refused image is removed, so that the next build tries again.
trap 'status=$?; [ $status -eq 0 ] || rm -f "$efi"; exit $status' EXIT
# Sections only the link needs: symbol lookup and unwind tables.
linkonly=".hash .gnu.hash .dynstr .eh_frame .note.gnu.build-id"
reloc=$(objdump -x "$efi" | awk '/^Entry 5 / { print $4 }')
case "$reloc" in
    ""|*[!0]*) ;;
    *) reloc="" ;;
esac
if [ -z "$reloc" ]; then
    echo "$efi: no base relocation directory" >&2
    exit 1
fi
bad=0
for section in $(objdump -h "$elf" | awk '/^ *[0-9]+ / { name = $2; size = $3; getline; if ($0 ~ /ALLOC/ && size !~ /^0+$/) print name }'); do
    found=0
    for pattern in $kept $linkonly; do
        # shellcheck disable=SC2254
        case "$section" in $pattern) found=1 ;; esac
    done
    if [ $found -eq 0 ]; then
        echo "$elf: section $section is not copied into the image" >&2
        bad=1
    fi
done
exit $bad
