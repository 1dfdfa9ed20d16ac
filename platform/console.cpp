// The platform-neutral half of the text console: colours, bounds,
// formatting and the cursor's way through a write. The backend only puts
// cells on the screen and scrolls it.
#include <cstdarg>

#include "platform/backend.h"
#include "platform/format.h"
#include "platform/platform.h"
#include "platform/textflow.h"

namespace {

const int16_t kColumns = 80;
const int16_t kRows = 25;
// Longest single write: a screen row or a message line, with room to spare.
const uint16_t kWriteBuffer = 256;

struct ConsoleState {
    uint8_t bFg;
    uint8_t bBg;
};

ConsoleState g_console = {7, 0};

}  // namespace

void GotoCell(int16_t iCol, int16_t iRow)
{
    if (iCol < 1 || iCol > kColumns || iRow < 1 || iRow > kRows) return;
    BackendSetCursor(iCol, iRow);
}

void SetFgColor(uint8_t bColor)
{
    g_console.bFg = bColor & 0x0F;
}

void SetBgColor(uint8_t bColor)
{
    g_console.bBg = bColor & 0x07;
}

void ConWriteV(const char* szFormat, va_list args)
{
    char ab[kWriteBuffer];
    uint16_t wLength = FormatText(ab, sizeof ab, szFormat, args);
    BackendConWrite(ab, wLength, static_cast<uint8_t>(g_console.bBg << 4 | g_console.bFg));
}

void ConWrite(const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    ConWriteV(szFormat, args);
    va_end(args);
}

void StdPrint(const char* szFormat, ...)
{
    char ab[kWriteBuffer];
    va_list args;
    va_start(args, szFormat);
    uint16_t wLength = FormatText(ab, sizeof ab, szFormat, args);
    va_end(args);
    BackendStdWrite(ab, wLength);
}

void PutText(int16_t* piCol, int16_t* piRow, const char* pb, uint16_t wLength, uint8_t bAttr)
{
    FlowText(piCol, piRow, pb, wLength, bAttr, BackendPutCell, BackendScrollUp);
}

uint16_t ExpandLineFeeds(const char* pb, uint16_t wLength, char* pbOut)
{
    uint16_t wOut = 0;
    for (uint16_t i = 0; i < wLength; i++) {
        if (pb[i] == '\n' && (i == 0 || pb[i - 1] != '\r')) pbOut[wOut++] = '\r';
        pbOut[wOut++] = pb[i];
    }
    return wOut;
}

void ResetConsole()
{
    g_console.bFg = 7;
    g_console.bBg = 0;
}
