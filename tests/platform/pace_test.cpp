// The DOS program's pauses paced by the BIOS tick count, on a virtual PC
// whose BIOS wait is longer than asked, as real ones are.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/dos/pace.h"

namespace {

// How long the BIOS's INT 15h AH=86h takes for the microseconds asked.
using BiosWait = uint64_t (*)(uint64_t lMicroseconds);

uint64_t AsAsked(uint64_t l)
{
    return l;
}

// Whole steps of the 1,024 Hz clock, one more than asked: 1 ms takes about 2 ms.
uint64_t RtcSteps(uint64_t l)
{
    return (l / 976 + 1) * 976;
}

uint64_t ThreeTimes(uint64_t l)
{
    return 3 * l;
}

const uint64_t kUsPerTickTimes1193182 = 65536ULL * 1000000;  // a tick lasts 65,536 / 1,193,182 s
const uint64_t kWorkUs = 20;  // the program's own time between two pauses

struct VirtualPc {
    BiosWait Wait;
    uint64_t lStartTicks;  // the tick count at the start, since midnight
    bool bTicking;
    uint64_t lUs = 0;  // time since the start
    uint32_t lBiosWaits = 0;
    PaceState Pace{};

    uint32_t Ticks() const
    {
        uint64_t lTicks = lStartTicks + (bTicking ? lUs * 1193182 / kUsPerTickTimes1193182 : 0);
        return static_cast<uint32_t>(lTicks % kTicksPerDay);
    }
    // One delay(wMs): true when it was the BIOS's wait.
    bool Pause(uint16_t wMs)
    {
        bool bWaited = PaceWaits(Pace, Ticks(), wMs);
        if (bWaited) {
            lUs += Wait(uint64_t{wMs} * 1000);
            lBiosWaits++;
        }
        lUs += kWorkUs;
        return bWaited;
    }
};

struct RunCase {
    const char* szName;
    BiosWait Wait;
    uint64_t lStartTicks;
    uint32_t lPauses;
    uint64_t lSlackTicks;  // how much longer than asked the run may last
};

const uint64_t kTickUs = 54925;

// Each run of 1 ms pauses lasts what was asked within a few ticks, the
// program's own time between them included, and the clock is never behind
// the asked time.
TEST(Pacing, ARunOfShortPausesLastsWhatWasAskedAndNeverLess)
{
    const RunCase aCases[] = {
        {"a BIOS wait as asked", AsAsked, 1000, 20000, 2},
        {"about 2 ms for 1 ms", RtcSteps, 1000, 20000, 3},
        {"three times as asked", ThreeTimes, 1000, 20000, 3},
        {"across midnight", RtcSteps, kTicksPerDay - 10, 20000, 3},
        {"longer than a run's bound (30 min)", RtcSteps, 5000, 2000000, 6},
    };
    for (const RunCase& c : aCases) {
        SCOPED_TRACE(c.szName);
        VirtualPc pc{c.Wait, c.lStartTicks, true};
        bool bBehind = false;
        for (uint32_t i = 1; i <= c.lPauses; i++) {
            pc.Pause(1);
            bBehind = bBehind || pc.lUs < uint64_t{i} * 1000;
        }
        EXPECT_FALSE(bBehind);
        uint64_t lAskedUs = uint64_t{c.lPauses} * 1000;
        EXPECT_GE(pc.lUs, lAskedUs);
        EXPECT_LE(pc.lUs, lAskedUs + c.lSlackTicks * kTickUs);
    }
}

TEST(Pacing, APauseOfATickOrMoreAlwaysWaitsInFull)
{
    VirtualPc pc{RtcSteps, 1000, true};
    for (int i = 0; i < 1000; i++) pc.Pause(1);
    // Time outside the pauses, until the run is so far ahead that a pause
    // just short of a tick would be over at once.
    bool bAhead = false;
    for (int i = 0; i < 25 && !bAhead; i++) {
        pc.lUs += 10000;
        VirtualPc shorter = pc;
        bAhead = !shorter.Pause(54);
    }
    ASSERT_TRUE(bAhead);
    EXPECT_TRUE(pc.Pause(55));
}

TEST(Pacing, WhereTheTicksStandStillEveryPauseIsTheBiosWait)
{
    VirtualPc pc{RtcSteps, 1000, false};
    for (int i = 0; i < 100000; i++) pc.Pause(1);  // past the run's bound of asked time, too
    for (int i = 0; i < 30; i++) pc.Pause(65535);
    EXPECT_EQ(pc.lBiosWaits, 100030u);
}

// Time spent outside the pauses (a key awaited) is no credit for later ones.
TEST(Pacing, ARunStartsAfreshAfterTimeOutsideThePauses)
{
    VirtualPc pc{RtcSteps, 1000, true};
    for (int i = 0; i < 100; i++) pc.Pause(1);
    pc.lUs += 1000000;
    uint64_t lBefore = pc.lUs;
    for (int i = 0; i < 100; i++) pc.Pause(1);
    EXPECT_GE(pc.lUs - lBefore, 100000u);
}

}  // namespace
