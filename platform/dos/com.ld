/* A .COM program: one segment, loaded at offset 0x100 after the PSP; code,
   data and BSS from there, the stack at the top of the 64 KiB segment. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_ROOM = 16384;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.start))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .init_array : {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) .init_array))
        __init_array_end = .;
    }
    .data : {
        *(.data .data.*)
    }
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(2);
        __bss_end = .;
    }
    /DISCARD/ : {
        *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) *(.dtors*)
    }
}

ASSERT(__bss_end <= 0x10000 - STACK_ROOM, "code, data and BSS leave less than 16 KiB of stack below 64 KiB")
