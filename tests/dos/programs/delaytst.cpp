// DELAYTST: 20,000 pauses of 1 ms, timed by the BIOS tick count at
// 0040:006C (18.2 ticks a second). Prints the ticks they took and ends with 0
// when they lasted 20 s within 10 % (364 ticks, 328 to 400), else 1.
// DELAYTST /B times the BIOS's own wait instead (INT 15h AH=86h for 1,000
// µs each time), to show what delay makes up for.
#include "platform/dos/gate.h"
#include "platform/platform.h"

namespace {

const uint32_t kTicksPerDay = 0x1800B0;

uint32_t Ticks()
{
    // Read again until both halves belong together.
    for (;;) {
        uint16_t wLow = FarPeekWord(0x0040, 0x006C);
        uint16_t wHigh = FarPeekWord(0x0040, 0x006E);
        if (FarPeekWord(0x0040, 0x006C) == wLow) return static_cast<uint32_t>(wHigh) << 16 | wLow;
    }
}

void BiosWait1Ms()
{
    DosRegs r = NewRegs(0x8600);
    r.edx = 1000;
    DosInterrupt15(&r);
}

}  // namespace

int ProgramMain(int iArgc, char** ppszArgv)
{
    bool bBiosOnly = iArgc > 1 && ppszArgv[1][0] == '/' && (ppszArgv[1][1] | 0x20) == 'b';
    const uint16_t kPauses = 20000;
    const uint32_t kLow = 328;
    const uint32_t kHigh = 400;
    // Start on a tick's edge, so the count is not a tick short; the BIOS's
    // own wait, so that the run of pauses measured starts afresh.
    uint32_t lStart = Ticks();
    for (uint16_t w = 0; Ticks() == lStart; w++) {
        if (w == 1000) {
            StdPrint("DELAYTST: the BIOS tick count stands still\n");
            return 2;
        }
        BiosWait1Ms();
    }
    lStart = Ticks();
    for (uint16_t w = 0; w < kPauses; w++) {
        if (bBiosOnly) {
            BiosWait1Ms();
        } else {
            delay(1);
        }
    }
    uint32_t lEnd = Ticks();
    uint32_t lTicks = lEnd >= lStart ? lEnd - lStart : lEnd + kTicksPerDay - lStart;
    bool bOk = lTicks >= kLow && lTicks <= kHigh;
    StdPrint("DELAYTST %s%u x 1 ms: %lu ticks (%lu ms), %s\n", bBiosOnly ? "BIOS " : "", kPauses, lTicks, lTicks * 2197 / 40,
             bOk ? "OK" : "OUT OF 328 TO 400");
    return bOk ? 0 : 1;
}
