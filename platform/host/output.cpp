// The console backend: it writes the notebook's screen and traces what it
// writes; standard output goes to the BIOS, which shows it at the cursor and
// hands it on to the run's outside.
#include <string>

#include "platform/backend.h"
#include "platform/host/state.h"
#include "sim/bios.h"
#include "sim/notebook.h"

// ---- console backend ------------------------------------------------------

using host::g_bios;

void BackendSetCursor(int16_t iCol, int16_t iRow)
{
    g_bios->notebook.screen.SetCursor(iCol, iRow);
}

void BackendConWrite(const char* pb, uint16_t wLength, uint8_t bAttr)
{
    sim::Screen& screen = g_bios->notebook.screen;
    g_bios->notebook.trace.Text(screen.Col(), screen.Row(), bAttr, pb, wLength);
    int16_t iCol = static_cast<int16_t>(screen.Col());
    int16_t iRow = static_cast<int16_t>(screen.Row());
    PutText(&iCol, &iRow, pb, wLength, bAttr);
    screen.WrittenTo(iCol, iRow);
    g_bios->ScreenChanged();
}

void BackendPutCell(int16_t iCol, int16_t iRow, uint8_t bChar, uint8_t bAttr)
{
    g_bios->notebook.screen.SetCell(iCol, iRow, bChar, bAttr);
}

void BackendScrollUp()
{
    g_bios->notebook.screen.ScrollUp();
}

void BackendStdWrite(const char* pb, uint16_t wLength)
{
    g_bios->StdWrite(pb, wLength);
}
