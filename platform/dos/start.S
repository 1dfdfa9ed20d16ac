// Start-up of a .COM program and the gateway through which every BIOS and
// DOS service is reached. The C++ code is 386 code in a 16-bit segment: it
// calls with calll, returns with retl and addresses its stack through ESP.
        .code16
        .section .start, "ax"
        .globl  _start
_start:
        cld
        movzwl  %sp, %esp
        // DS = ES = SS = CS = the PSP's segment; the BSS is not in the file.
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        calll   DosStart
        // DosStart does not return; end with status 255 should it ever.
        movw    $0x4CFF, %ax
        int     $0x21

        .text
// void DosInterrupt10/15/16/21(DosRegs* pr): loads the registers from *pr,
// raises the interrupt and stores the registers and flags back. Everything
// else, the 32-bit halves included, is kept: a BIOS may change them. SS:SP is
// kept in the code segment, since DOS 2 loses it across an EXEC. *pr is
// always reached through an explicit CS (= the program's segment in a .COM):
// DS may be a heap block's at the time, and an [EBP] default is better not
// relied on.
// Each in a section of its own, so that a program keeps only those it calls.
.macro GATE name, number
        .section .text.\name, "ax"
        .globl  \name
\name:
        pushal
        pushw   %ds
        pushw   %es
        movl    40(%esp), %ebp          // pr, past 32 + 2 + 2 bytes and the return address
        movl    %ebp, %cs:gate_regs
        movw    %ss, %cs:gate_ss
        movl    %esp, %cs:gate_esp
        movl    %cs:4(%ebp), %ebx
        movl    %cs:8(%ebp), %ecx
        movl    %cs:12(%ebp), %edx
        movl    %cs:16(%ebp), %esi
        movl    %cs:20(%ebp), %edi
        movw    %cs:26(%ebp), %es
        movl    %cs:(%ebp), %eax
        movw    %cs:24(%ebp), %ds
        int     $\number
        cli
        movw    %cs:gate_ss, %ss
        movl    %cs:gate_esp, %esp
        sti
        pushfw
        movl    %cs:gate_regs, %ebp
        movl    %eax, %cs:(%ebp)
        movl    %ebx, %cs:4(%ebp)
        movl    %ecx, %cs:8(%ebp)
        movl    %edx, %cs:12(%ebp)
        movl    %esi, %cs:16(%ebp)
        movl    %edi, %cs:20(%ebp)
        movw    %ds, %cs:24(%ebp)
        movw    %es, %cs:26(%ebp)
        popw    %ax
        movw    %ax, %cs:28(%ebp)
        popw    %es
        popw    %ds
        popal
        cld
        retl
.endm

        GATE    DosInterrupt10, 0x10
        GATE    DosInterrupt15, 0x15
        GATE    DosInterrupt16, 0x16
        GATE    DosInterrupt21, 0x21

        .text
        .balign 4
gate_regs:
        .long   0
gate_esp:
        .long   0
gate_ss:
        .word   0
