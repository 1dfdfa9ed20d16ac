// CLOCKTEST: waits a second at a time for two hours of clock time, asking
// ClockSeconds after each, and says whether the seconds only went forward,
// by about one a second. Started in the evening it crosses midnight, where
// the DOS time of day starts again at 0.
#include "platform/platform.h"

int ProgramMain(int, char**)
{
    const int32_t kSeconds = 2 * 3600;
    const uint16_t kPostPort = 0x80;  // a write that tells a watchdog the program is alive
    int32_t lStart = ClockSeconds();
    int32_t lLast = lStart;
    for (int32_t i = 0; i < kSeconds; i++) {
        delay(1000);
        OutByte(kPostPort, 0);
        int32_t lNow = ClockSeconds();
        if (lNow < lLast || lNow > lLast + 2) {
            StdPrint("CLOCK JUMPED FROM %ld TO %ld\n", lLast, lNow);
            return 1;
        }
        lLast = lNow;
    }
    StdPrint("CLOCK OK, %ld SECONDS\n", lLast - lStart);
    return 0;
}
