// The DOS backend's own tools: the interrupt gateway and far memory.
#pragma once

#include <cstdint>

// Registers in and out of a BIOS or DOS call. ds and es start as the
// program's own segment; flags comes back from the call (bit 0: carry).
struct DosRegs {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
    uint32_t esi;
    uint32_t edi;
    uint16_t ds;
    uint16_t es;
    uint16_t flags;
};

// The gateway, in assembly, finds pr on the stack: the C++ code passes its
// arguments in registers.
extern "C" {
__attribute__((regparm(0))) void DosInterrupt10(DosRegs* pr);
__attribute__((regparm(0))) void DosInterrupt15(DosRegs* pr);
__attribute__((regparm(0))) void DosInterrupt16(DosRegs* pr);
__attribute__((regparm(0))) void DosInterrupt21(DosRegs* pr);
}

const uint16_t kCarryFlag = 0x0001;

// The segment of the .COM program: its PSP, code, data and stack.
inline uint16_t ProgramSegment()
{
    uint16_t w;
    asm volatile("movw %%ds, %0" : "=r"(w));
    return w;
}
// A register set with ds = es = the program's segment and everything else 0.
DosRegs NewRegs(uint16_t wAx);
// DOS call; returns false when DOS set the carry flag (AX then holds the error).
bool CallDos(DosRegs* pr);

// The 16-bit offset of a near pointer in the program's segment.
inline uint16_t NearOffset(const void* p)
{
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

// Far bytes, reached through FS so that DS and ES stay the program's own
// (the compiler's string instructions rely on ES = DS).
inline uint8_t FarPeek(uint16_t wSeg, uint16_t wOffset)
{
    uint8_t b;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0"
                 : "=q"(b)
                 : "r"(wSeg), "r"(static_cast<uint32_t>(wOffset))
                 : "memory");
    return b;
}

inline void FarPoke(uint16_t wSeg, uint16_t wOffset, uint8_t b)
{
    asm volatile("movw %w0, %%fs\n\tmovb %b2, %%fs:(%1)"
                 :
                 : "r"(wSeg), "r"(static_cast<uint32_t>(wOffset)), "q"(b)
                 : "memory");
}

inline uint16_t FarPeekWord(uint16_t wSeg, uint16_t wOffset)
{
    uint16_t w;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%2), %0"
                 : "=r"(w)
                 : "r"(wSeg), "r"(static_cast<uint32_t>(wOffset))
                 : "memory");
    return w;
}

// One 32-bit read: an interrupt cannot come between its halves.
inline uint32_t FarPeekDword(uint16_t wSeg, uint16_t wOffset)
{
    uint32_t l;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%2), %0"
                 : "=r"(l)
                 : "r"(wSeg), "r"(static_cast<uint32_t>(wOffset))
                 : "memory");
    return l;
}

inline void FarPokeWord(uint16_t wSeg, uint16_t wOffset, uint16_t w)
{
    asm volatile("movw %w0, %%fs\n\tmovw %w2, %%fs:(%1)"
                 :
                 : "r"(wSeg), "r"(static_cast<uint32_t>(wOffset)), "r"(w)
                 : "memory");
}
