// The BIOS services the programs use: INT 10h (cursor), INT 15h AH=86h
// (wait) and INT 16h (keyboard), answered by the notebook's BIOS.
#include <unistd.h>

#include "dosrun/pc.h"
#include "sim/notebook.h"

namespace dosrun {

void Pc::Int10()
{
    CpuRegs& r = *regs_;
    switch (Hi(r.eax)) {
    case 0x01:
        bios_.SetCursorShape(Hi(r.ecx), Lo(r.ecx));
        RefreshViewIfDrawn();
        return;
    case 0x02:
        if (Hi(r.ebx) != 0) break;
        // A position off the screen hides the cursor on a PC; the notebook's
        // screen keeps it where it was.
        if (Lo(r.edx) < 80 && Hi(r.edx) < 25) bios_.PlaceCursor(Lo(r.edx) + 1, Hi(r.edx) + 1);
        RefreshViewIfDrawn();
        return;
    case 0x03: {
        if (Hi(r.ebx) != 0) break;
        SetHi(r.edx, static_cast<uint8_t>(bios_.CursorRow() - 1));
        SetLo(r.edx, static_cast<uint8_t>(bios_.CursorCol() - 1));
        std::array<uint8_t, 2> shape = bios_.CursorShape();
        SetHi(r.ecx, shape[0]);
        SetLo(r.ecx, shape[1]);
        return;
    }
    default:
        break;
    }
    uint8_t ah = Hi(r.eax);
    Unprovided("INT 10h AH=" + Hex(ah, 2) + "h" + (ah == 2 || ah == 3 ? " on page " + Hex(Hi(r.ebx), 2) + "h" : ""));
}

void Pc::Int15(CpuRegs& r)
{
    if (Hi(r.eax) != 0x86) {
        Unprovided("INT 15h AH=" + Hex(Hi(r.eax), 2) + "h");
        return;
    }
    uint32_t us = static_cast<uint32_t>(Word(r.ecx)) << 16 | Word(r.edx);
    // In whole milliseconds, at least as long as asked: the timer counts what the notebook waited.
    bios_.WaitUs(us);
    timerUs_ += static_cast<uint64_t>((us + 999) / 1000) * 1000;
    KeepTicks();
    SetFlag(r, kCarryFlag, false);
    RefreshViewIfDrawn();
}

// The BIOS tick count at 0040:006Ch, kept from the timer's time: the
// notebook time spent in pauses (INT 15h AH=86h) and the CPU time charged for
// pure stretches, but not the microsecond of each port access. The DOS
// build's delay() paces its pauses by these ticks and skips a short pause
// when the ticks run ahead of the time it asked for by more than a tick;
// counting the port accesses would let a long paced wait (the stuck keyboard
// controller's 1.84 million turns of IN and a 1 ms pause) run ahead and skip
// pauses, and its trace would then differ from the host build's. On the
// timer the ticks are where the pauses asked them to be.
namespace {

constexpr uint32_t kTicksAt = 0x0400 + 0x6C;
constexpr uint64_t kTimerHz = 1193182;  // the tick: 65,536 periods of the PIT's clock
constexpr uint64_t kTickPeriods = 65536;
constexpr uint32_t kTicksPerDay = 0x1800B0;  // the BIOS starts again at 0 past midnight

}  // namespace

void Pc::StartTicks()
{
    // The time of day as INT 21h AH=2Ch tells it, in microseconds.
    int32_t s = bios_.ClockSeconds();
    uint64_t day = static_cast<uint64_t>(((s % 86400) + 86400) % 86400);
    startDayUs_ = day * 1000000 + bios_.notebook.clock.NowUs() % 1000000;
    timerUs_ = 0;
    chargeNs_ = 0;
    nextTickUs_ = 0;
    ticksShown_ = UINT32_MAX;
    KeepTicks();
}

void Pc::NextTick()
{
    uint64_t us = startDayUs_ + timerUs_;
    // Below 2^64 for 170 days of the timer.
    uint64_t ticks = us * kTimerHz / (kTickPeriods * 1000000);
    nextTickUs_ = ((ticks + 1) * kTickPeriods * 1000000 + kTimerHz - 1) / kTimerHz;
    uint32_t now = static_cast<uint32_t>(ticks % kTicksPerDay);
    if (now == ticksShown_) return;
    ticksShown_ = now;
    uint8_t bytes[4];
    StoreValue(bytes, now, 4);
    Store(kTicksAt, bytes, 4);
}

void Pc::Int16()
{
    CpuRegs& r = *regs_;
    switch (Hi(r.eax)) {
    case 0x00: {
        RefreshViewIfDrawn();
        sim::Bios::Key k = bios_.ReadKey();
        SetHi(r.eax, k.scan);
        SetLo(r.eax, k.character);
        return;
    }
    case 0x01: {
        // ZF set: no key waits; clear: AX holds the key, left in the buffer.
        std::optional<sim::Bios::Key> k = bios_.PeekKey();
        // Only a key typed on a terminal joins the BIOS buffer while the
        // program looks (the notebook's type-ahead): with none there, a loop
        // of these checks waits for ever.
        static const bool terminal = isatty(STDIN_FILENO);
        if (k || terminal) {
            activity_++;
        } else {
            NoteIdle(Idle::kKeyCheck);
        }
        if (!k) {
            SetFlag(r, kZeroFlag, true);
            return;
        }
        SetFlag(r, kZeroFlag, false);
        SetHi(r.eax, k->scan);
        SetLo(r.eax, k->character);
        return;
    }
    default:
        Unprovided("INT 16h AH=" + Hex(Hi(r.eax), 2) + "h");
        return;
    }
}

}  // namespace dosrun
