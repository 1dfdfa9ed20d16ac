# The first sector of a stick made by make-stick.sh, from its offset 0x3E on:
# the same code starts the stick whether the BIOS runs it as a floppy (DL 0,
# the sector read as the DOS volume's boot sector, whose BPB lies before this
# code) or as a hard disk (DL 0x80, the sector read as a partition table).
# Either way it loads the next sector, the DOS boot sector of the partition
# that begins there (the same file system, seen from one sector on), to
# 0:7C00 and starts it with DL as the BIOS gave it. The sector is read by
# cylinder 0, head 0, sector 2, which every geometry holds.
#   as --32 stick-mbr.S -o x.o && ld -m elf_i386 -Ttext 0x7c3e --oformat binary x.o -o x.bin
        .code16
        .text
        .globl _start
_start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ss
        movw    $0x7c00, %sp
        movw    %ax, %ds
        movw    %ax, %es
        sti
        cld
        # Out of the way of the sector it loads.
        movw    $0x7c00, %si
        movw    $0x0600, %di
        movw    $0x100, %cx
        rep movsw
        ljmp    $0, $(moved - 0x7c00 + 0x0600)
moved:
        movw    $3, %bp                 # tries
again:
        movw    $0x7c00, %bx
        movw    $0x0201, %ax            # read one sector
        movw    $0x0002, %cx            # cylinder 0, sector 2
        xorb    %dh, %dh                # head 0
        int     $0x13
        jnc     loaded
        xorb    %ah, %ah                # reset the drive, then again
        int     $0x13
        decw    %bp
        jnz     again
unreadable:
        movw    $(message - 0x7c00 + 0x0600), %si
show:
        lodsb
        orb     %al, %al
        jz      halt
        movb    $0x0e, %ah
        movw    $0x0007, %bx
        int     $0x10
        jmp     show
halt:
        hlt
        jmp     halt
loaded:
        cmpw    $0xaa55, 0x7dfe
        jne     unreadable
        ljmp    $0, $0x7c00
message:
        .asciz  "The stick's boot sector cannot be read."
