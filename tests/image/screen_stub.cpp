// Stands in for the main-screen writer while it is not in this tree. Weak, so
// the real one wins once it links; like it, it leaves the background blue.
#include "flasher/screens.h"
#include "platform/platform.h"

__attribute__((weak)) void DrawMainScreen(int16_t iForm)
{
    (void)iForm;
    SetBgColor(kBlue);
}
