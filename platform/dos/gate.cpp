// The C++ side of the interrupt gateway.
#include "platform/dos/gate.h"

#include <cstring>

DosRegs NewRegs(uint16_t wAx)
{
    DosRegs r;
    memset(&r, 0, sizeof r);
    r.eax = wAx;
    r.ds = r.es = ProgramSegment();
    return r;
}

bool CallDos(DosRegs* pr)
{
    DosInterrupt21(pr);
    return (pr->flags & kCarryFlag) == 0;
}
