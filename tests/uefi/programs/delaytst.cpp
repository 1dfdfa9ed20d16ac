// DELAYTST: 20,000 pauses of 1 ms, timed by the firmware's clock (whole
// seconds, from the edge of one). Prints the seconds they took and ends with
// 0 when they lasted 20 s within 10 % (18 to 22 s), else 1.
#include "platform/platform.h"

int ProgramMain(int, char**)
{
    const uint16_t kPauses = 20000;
    const int32_t kLeast = 18;
    const int32_t kMost = 22;
    // Start on a second's edge, so that whole seconds measure the run.
    int32_t lBefore = ClockSeconds();
    int32_t lStart;
    while ((lStart = ClockSeconds()) == lBefore) {
    }
    for (uint16_t i = 0; i < kPauses; i++) delay(1);
    int32_t lSeconds = ClockSeconds() - lStart;
    bool bOk = lSeconds >= kLeast && lSeconds <= kMost;
    StdPrint("DELAYTST %u x 1 ms: %ld s, %s\n", kPauses, lSeconds, bOk ? "ok" : "out of bounds");
    return bOk ? 0 : 1;
}
