// The BIOS services the programs use: INT 10h (cursor), INT 15h AH=86h
// (wait) and INT 16h (keyboard), on the notebook's screen, clock and keys.
#include "dosrun/pc.h"
#include "platform/backend.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "sim/keys.h"
#include "sim/notebook.h"

namespace dosrun {

namespace {

// The character a key types, for AL of INT 16h (letters in lower case).
uint8_t CharOf(uint8_t scan)
{
    for (int c = 'a'; c <= 'z'; c++) {
        if (sim::ScanCodeOf(static_cast<uint8_t>(c)) == scan) return static_cast<uint8_t>(c);
    }
    for (int c = 1; c < 0x80; c++) {
        if (sim::ScanCodeOf(static_cast<uint8_t>(c)) == scan) return static_cast<uint8_t>(c);
    }
    return 0;
}

}  // namespace

void Pc::Int10()
{
    CpuRegs& r = cpu_->Regs();
    switch (Hi(r.eax)) {
    case 0x01:
        cursorStart_ = Hi(r.ecx);
        cursorEnd_ = Lo(r.ecx);
        BiosSetCursor(Hi(r.ecx), Lo(r.ecx));
        RefreshViewIfDrawn();
        return;
    case 0x02:
        if (Hi(r.ebx) != 0) break;
        // A position off the screen hides the cursor on a PC; the notebook's
        // screen keeps it where it was.
        if (Lo(r.edx) < 80 && Hi(r.edx) < 25) BackendSetCursor(static_cast<int16_t>(Lo(r.edx) + 1), static_cast<int16_t>(Hi(r.edx) + 1));
        RefreshViewIfDrawn();
        return;
    case 0x03: {
        if (Hi(r.ebx) != 0) break;
        const sim::Screen& screen = host::Current().screen;
        SetHi(r.edx, static_cast<uint8_t>(screen.Row() - 1));
        SetLo(r.edx, static_cast<uint8_t>(screen.Col() - 1));
        SetHi(r.ecx, cursorStart_);
        SetLo(r.ecx, cursorEnd_);
        return;
    }
    default:
        break;
    }
    uint8_t ah = Hi(r.eax);
    Unprovided("INT 10h AH=" + Hex(ah, 2) + "h" + (ah == 2 || ah == 3 ? " on page " + Hex(Hi(r.ebx), 2) + "h" : ""));
}

void Pc::Int15()
{
    CpuRegs& r = cpu_->Regs();
    if (Hi(r.eax) != 0x86) {
        Unprovided("INT 15h AH=" + Hex(Hi(r.eax), 2) + "h");
        return;
    }
    uint32_t us = static_cast<uint32_t>(Word(r.ecx)) << 16 | Word(r.edx);
    // The notebook counts in milliseconds; a wait is at least as long as asked.
    uint32_t ms = (us + 999) / 1000;
    while (ms > 0) {
        uint16_t step = static_cast<uint16_t>(std::min<uint32_t>(ms, 0xFFFF));
        delay(step);
        ms -= step;
    }
    SetFlag(r, kCarryFlag, false);
    RefreshViewIfDrawn();
}

void Pc::Int16()
{
    CpuRegs& r = cpu_->Regs();
    switch (Hi(r.eax)) {
    case 0x00: {
        RefreshViewIfDrawn();
        uint8_t scan = BiosReadKey();
        SetHi(r.eax, scan);
        SetLo(r.eax, CharOf(scan));
        return;
    }
    case 0x01: {
        // ZF set: no key waits; clear: AX holds the key, left in the buffer.
        int scan = host::Current().PeekKey();
        if (scan < 0) {
            SetFlag(r, kZeroFlag, true);
            return;
        }
        SetFlag(r, kZeroFlag, false);
        SetHi(r.eax, static_cast<uint8_t>(scan));
        SetLo(r.eax, CharOf(static_cast<uint8_t>(scan)));
        return;
    }
    default:
        Unprovided("INT 16h AH=" + Hex(Hi(r.eax), 2) + "h");
        return;
    }
}

}  // namespace dosrun
