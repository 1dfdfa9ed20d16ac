// The pacing of the DOS program's pauses by the BIOS tick count: the
// arithmetic of delay(), apart from the BIOS, so that the host can test it.
#pragma once

#include <cstdint>

// The BIOS timer tick count at 0040:006C: 1,193,182 / 65,536 ticks a second,
// back to 0 after 0x1800B0 ticks at midnight.
const uint32_t kTicksPerDay = 0x1800B0;
// 40 ticks last 2,197 ms (to 0.001 %); one tick, rounded up.
const int32_t kTickMsTimes40 = 2197;
const int32_t kTickMs = 55;
// A run of pauses starts afresh past this lead of the clock over the asked
// time (time spent outside the pauses: a key awaited, the program's own
// work) and before the arithmetic could overflow.
const int32_t kRestartLeadMs = 4 * kTickMs;
const uint32_t kMaxRunTicks = 0x7FFF;
const int32_t kMaxRunMs = 1800000L;

// A run of pauses paced by the tick count: its first tick, the milliseconds
// asked since, and the tick count one past that of the last pause (0: no run
// yet) with the run's clock then, in 40ths of a millisecond.
struct PaceState {
    uint32_t lFirstTick;
    int32_t lAskedMs;
    uint32_t lLastTickPlus1;
    int32_t lLastClock40;
};

// INT 15h AH=86h rounds every wait up to its timer's steps (a 1 ms pause
// takes about 2 ms), so pauses are paced by the tick count: a short pause
// that finds the run of pauses behind the clock by more than a tick's
// uncertainty is over at once. The clock is never behind the asked time, and
// a run lasts what was asked within a few ticks. A pause of a tick or more
// is a settling time and always waits in full; the BIOS's rounding is small
// beside it. Where the ticks stand still (no timer interrupt) every pause is
// the BIOS wait, as asked.
//
// The run's clock at tick count lNow, from a new tick or past the run's
// bounds: it starts the run afresh where the rules say; returns the asked
// time with lAskedMs, the pause of wMilliseconds included. Kept out of
// PaceWaits, which most pauses leave at the last pause's tick.
__attribute__((noinline)) inline int32_t PaceClock(PaceState& s, uint32_t lNow, int32_t lAskedMs, uint16_t wMilliseconds)
{
    // The clock is kept in 40ths of a millisecond, so that there is no
    // division: the clock in whole milliseconds is past asked + lead when
    // clock40 >= (asked + lead + 1) * 40.
    uint32_t lTicks = lNow - s.lFirstTick;
    if (lNow < s.lFirstTick) lTicks += kTicksPerDay;
    int32_t lClock40 = static_cast<int32_t>(lTicks * static_cast<uint32_t>(kTickMsTimes40));
    if (lTicks > kMaxRunTicks || lAskedMs > kMaxRunMs || s.lLastTickPlus1 == 0 ||
        lClock40 >= (lAskedMs + kRestartLeadMs + 1) * 40) {
        s.lFirstTick = lNow;
        lAskedMs = wMilliseconds;
        lClock40 = 0;
    }
    s.lLastTickPlus1 = lNow + 1;
    s.lLastClock40 = lClock40;
    return lAskedMs;
}

// A pause of wMilliseconds at tick count lNow: true when it is the BIOS's
// wait, false when it is over at once.
inline bool PaceWaits(PaceState& s, uint32_t lNow, uint16_t wMilliseconds)
{
    int32_t lAskedMs = s.lAskedMs + wMilliseconds;
    // At the last pause's tick the clock is where it was and only the asked
    // time grew, so the run goes on unless it grew too long.
    if (lNow + 1 != s.lLastTickPlus1 || lAskedMs > kMaxRunMs) lAskedMs = PaceClock(s, lNow, lAskedMs, wMilliseconds);
    s.lAskedMs = lAskedMs;
    return wMilliseconds >= kTickMs || s.lLastClock40 < (lAskedMs + kTickMs + 1) * 40;
}
