// Where the program's output goes: its standard output on the host's (CR LF
// made LF, a lost write remembered) or into a test's string, and the console
// backend that writes the notebook's screen and traces what it writes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/backend.h"
#include "platform/host/host.h"
#include "platform/host/state.h"
#include "sim/liveview.h"
#include "sim/notebook.h"

namespace host {

bool g_stdoutToTerminal = true;
std::string* g_stdoutCapture = nullptr;

void CaptureStdout(std::string* capture)
{
    g_stdoutCapture = capture;
}

namespace {
// A CR at the end of one write may be the first half of a CR LF.
bool g_heldCr = false;
// Why some of the program's standard output was lost; 0 while none was.
int g_stdoutErrno = 0;

void PutToStdout(const char* pb, size_t length)
{
    if (std::fwrite(pb, 1, length, stdout) != length && g_stdoutErrno == 0) g_stdoutErrno = errno != 0 ? errno : EIO;
}
}  // namespace

void WriteTextToStdout(const char* pb, size_t length)
{
    // The mirror of DOS's text mode: a program's CR LF is a Linux line end.
    std::string text;
    text.reserve(length + 1);
    if (g_heldCr && !(length > 0 && pb[0] == '\n')) text += '\r';
    g_heldCr = false;
    for (size_t i = 0; i < length; i++) {
        if (pb[i] == '\r' && i + 1 == length) {
            g_heldCr = true;
        } else if (!(pb[i] == '\r' && pb[i + 1] == '\n')) {
            text += pb[i];
        }
    }
    PutToStdout(text.data(), text.size());
}

std::string FlushTextToStdout()
{
    if (g_heldCr) PutToStdout("\r", 1);
    g_heldCr = false;
    if (std::fflush(stdout) != 0 && g_stdoutErrno == 0) g_stdoutErrno = errno != 0 ? errno : EIO;
    std::string lost = g_stdoutErrno != 0 ? std::strerror(g_stdoutErrno) : "";
    g_stdoutErrno = 0;
    std::clearerr(stdout);
    return lost;
}

}  // namespace host

// ---- console backend ------------------------------------------------------

using host::g_notebook;

void BackendSetCursor(int16_t iCol, int16_t iRow)
{
    g_notebook->screen.SetCursor(iCol, iRow);
}

void BackendConWrite(const char* pb, uint16_t wLength, uint8_t bAttr)
{
    sim::Screen& screen = g_notebook->screen;
    g_notebook->trace.Text(screen.Col(), screen.Row(), bAttr, pb, wLength);
    int16_t iCol = static_cast<int16_t>(screen.Col());
    int16_t iRow = static_cast<int16_t>(screen.Row());
    PutText(&iCol, &iRow, pb, wLength, bAttr);
    screen.WrittenTo(iCol, iRow);
    host::RefreshLive(false, true);
}

void BackendPutCell(int16_t iCol, int16_t iRow, uint8_t bChar, uint8_t bAttr)
{
    g_notebook->screen.SetCell(iCol, iRow, bChar, bAttr);
}

void BackendScrollUp()
{
    g_notebook->screen.ScrollUp();
}

void BackendStdWrite(const char* pb, uint16_t wLength)
{
    // DOS shows standard output at the cursor; on a live terminal that is
    // where it is seen, elsewhere it also goes to the host's standard output.
    // The screen sees it in text mode, as DOS writes it; the host's own
    // standard output keeps its LF line ends.
    sim::Screen& screen = g_notebook->screen;
    std::string text(2 * static_cast<size_t>(wLength), '\0');
    text.resize(ExpandLineFeeds(pb, wLength, text.data()));
    g_notebook->trace.Text(screen.Col(), screen.Row(), sim::Screen::kBlankAttr, text.data(), text.size());
    screen.Write(text.data(), text.size(), sim::Screen::kBlankAttr);
    if (host::g_live && host::g_live->Started()) {
        host::RefreshLive();
    } else if (host::g_stdoutCapture) {
        host::g_stdoutCapture->append(pb, wLength);
    } else if (host::g_stdoutToTerminal) {
        host::WriteTextToStdout(pb, wLength);
    }
}
