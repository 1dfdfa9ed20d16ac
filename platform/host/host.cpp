// The host backend's centre: the attached notebook with its live view, and
// the machine services on it (ports, delays and the clock, the BIOS keys and
// cursor, running a program and ending one, the heap blocks). The files, the
// terminal and the output have files of their own beside this one.
#include "platform/host/host.h"
#include "platform/host/state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/platform.h"
#include "sim/liveview.h"
#include "sim/notebook.h"

namespace host {

sim::Notebook* g_notebook = nullptr;
std::unique_ptr<sim::LiveView> g_live;

void RefreshLive(bool force, bool start)
{
    if (!g_live || (!g_live->Started() && !start)) return;
    g_live->Refresh(g_notebook->screen, force);
}

void Attach(sim::Notebook* notebook)
{
    g_notebook = notebook;
    g_live.reset();
    g_stdoutToTerminal = notebook == nullptr;
    g_stdoutCapture = nullptr;
    CloseAllFiles();
}

sim::Notebook& Current()
{
    return *g_notebook;
}

void RefreshView()
{
    // A program that writes the text buffer itself starts the live view too.
    RefreshLive(false, true);
}

}  // namespace host

// ---- the services ---------------------------------------------------------

using host::g_notebook;

uint8_t InByte(uint16_t wPort)
{
    host::StopOnSignal();
    return g_notebook->In(wPort);
}

void OutByte(uint16_t wPort, uint8_t bValue)
{
    host::StopOnSignal();
    g_notebook->Out(wPort, bValue);
}

void OutWord(uint16_t wPort, uint16_t wValue)
{
    host::StopOnSignal();
    g_notebook->OutW(wPort, wValue);
}

void OutDword(uint16_t wPort, uint32_t lValue)
{
    host::StopOnSignal();
    g_notebook->OutD(wPort, lValue);
}

void delay(uint16_t wMilliseconds)
{
    host::StopOnSignal();
    g_notebook->Delay(wMilliseconds);
    // Every wait may be a long one: a frame held back for its pace is drawn here.
    host::RefreshLive();
}

int32_t ClockSeconds()
{
    return g_notebook->clock.Seconds();
}

uint8_t BiosReadKey()
{
    host::StopOnSignal();
    return g_notebook->ReadKey();
}

int16_t BiosKeyWaiting()
{
    return g_notebook->PeekKey() >= 0 ? 1 : 0;
}

void BiosSetCursor(uint8_t bStart, uint8_t bEnd)
{
    g_notebook->SetCursorShape(bStart, bEnd);
}

namespace {
// The DOS build passes the interpreter "/C " and the name in a command tail
// of 126 characters; a longer name is run by neither build.
constexpr size_t kMaxToolName = 123;
}  // namespace

int16_t RunProgram(const char* szProgram)
{
    if (std::strlen(szProgram) > kMaxToolName) return 0;
    g_notebook->trace.Run(szProgram);
    g_notebook->clock.MarkProgress();
    if (host::g_live && host::g_live->Started()) {
        host::RefreshLive(true);
        host::g_live->Suspend();
    }
    std::fflush(stdout);
    const char* interpreter = std::getenv("COMSPEC");
    if (interpreter == nullptr || *interpreter == 0) interpreter = "/bin/sh";
    // The child reports a failed exec through a pipe that a successful one
    // closes: only then was the interpreter executed. Its status cannot tell,
    // for the tool's own 127 looks the same.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        host::RefreshLive(true);
        return 0;
    }
    // The program name goes to the interpreter as one argument: running it is the job.
    pid_t pid = fork();
    if (pid == 0) {
        ::close(report[0]);
        // The tool gets the signals' usual actions, not the run's own.
        ::signal(SIGPIPE, SIG_DFL);
        execl(interpreter, interpreter, "-c", szProgram, static_cast<char*>(nullptr));
        int error = errno;
        ssize_t n = ::write(report[1], &error, sizeof error);
        (void)n;
        _exit(127);
    }
    ::close(report[1]);
    bool executed = false;
    if (pid > 0) {
        int error = 0;
        ssize_t n;
        while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        executed = n == 0;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(report[0]);
    host::RefreshLive(true);
    return executed ? 1 : 0;
}

[[noreturn]] void ExitProgram(int16_t iStatus)
{
    throw host::ProgramExit{iStatus};
}

// ---- heap blocks -----------------------------------------------------------
// Here rather than in a file of their own: only the core calls them, and it
// comes after the backend on the programs' link line, so the archive member
// would be left out.

HBLOCK AllocBlock(uint16_t wBytes)
{
    return g_notebook->heap.Alloc(wBytes);
}

void FreeBlock(HBLOCK hBlock)
{
    g_notebook->heap.Free(hBlock);
}

namespace host {
namespace {

// The byte at wOffset of a live block. Any other is a fault of the core, which
// the DOS build would not notice: here it ends the program at once.
uint8_t& BlockByte(HBLOCK hBlock, uint16_t wOffset)
{
    sim::Heap& heap = g_notebook->heap;
    if (heap.Data(hBlock) == nullptr || wOffset >= heap.Size(hBlock)) {
        std::fprintf(stderr, "block %u has no byte %u\n", static_cast<unsigned>(hBlock), static_cast<unsigned>(wOffset));
        std::abort();
    }
    return heap.Data(hBlock)[wOffset];
}

}  // namespace
}  // namespace host

uint8_t PeekBlock(HBLOCK hBlock, uint16_t wOffset)
{
    return host::BlockByte(hBlock, wOffset);
}

void PokeBlock(HBLOCK hBlock, uint16_t wOffset, uint8_t bValue)
{
    host::BlockByte(hBlock, wOffset) = bValue;
}

void FillBlock(HBLOCK hBlock, uint8_t bValue)
{
    sim::Heap& heap = g_notebook->heap;
    std::memset(heap.Data(hBlock), bValue, heap.Size(hBlock));
}
