#include "platform/host/host.h"
#include "platform/host/state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "platform/backend.h"
#include "platform/platform.h"
#include "sim/files.h"
#include "sim/liveview.h"
#include "sim/machine.h"
#include "sim/notebook.h"

namespace host {

constexpr int kMaxFiles = 16;

struct HostFile {
    std::FILE* f = nullptr;
    bool failed = false;      // a write fell short
    bool readFailed = false;  // a read or a rewind failed
    std::string temp;         // a file saved whole: where it is written
    std::string target;       // and the file it is to replace
};

sim::Notebook* g_notebook = nullptr;
HostFile g_files[kMaxFiles];
std::unique_ptr<sim::LiveView> g_live;
// Standard output goes to the host's when it is not drawn live, or to a
// test's string.
bool g_stdoutToTerminal = true;
std::string* g_stdoutCapture = nullptr;

// The live view starts with the first console write, so a program that only
// prints lines (the version reader) prints them plainly.
void RefreshLive(bool force, bool start)
{
    if (!g_live || (!g_live->Started() && !start)) return;
    g_live->Refresh(g_notebook->screen, force);
}

std::FILE* FileOf(HFILE h)
{
    return h >= 0 && h < kMaxFiles ? g_files[h].f : nullptr;
}

HFILE AddFile(std::FILE* f)
{
    if (!f) return kNoFile;
    for (int i = 0; i < kMaxFiles; i++) {
        if (!g_files[i].f) {
            g_files[i] = HostFile{f, false, false, {}, {}};
            return static_cast<HFILE>(i);
        }
    }
    std::fclose(f);
    return kNoFile;
}

// SIGINT, SIGTERM or SIGHUP during a run: the run stops at its next service.
volatile sig_atomic_t g_signal = 0;

void OnSignal(int signal)
{
    if (g_signal == 0) g_signal = signal;
}

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

// The terminal without line editing or echo while it lives, its reads
// waiting for at least `least` bytes (0: not waiting at all).
class RawTerminal {
public:
    explicit RawTerminal(cc_t least)
    {
        tcgetattr(STDIN_FILENO, &saved_);
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = least;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    ~RawTerminal() { tcsetattr(STDIN_FILENO, TCSANOW, &saved_); }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    termios saved_{};
};

// A key from the terminal, taken raw, or from standard input.
int KeyFromOutside()
{
    RefreshLive(true);
    if (isatty(STDIN_FILENO)) {
        unsigned char c = 0;
        ssize_t n;
        {
            RawTerminal raw(1);
            while ((n = ::read(STDIN_FILENO, &c, 1)) < 0 && errno == EINTR && g_signal == 0) {
            }
        }
        ActOnSignal();
        return n == 1 ? c : -1;
    }
    int c;
    while ((c = std::getchar()) == EOF && std::ferror(stdin) && errno == EINTR && g_signal == 0) std::clearerr(stdin);
    ActOnSignal();
    return c == EOF ? -1 : c;
}

// What was typed on the terminal and not read yet, taken without waiting.
std::string TerminalTypeAhead()
{
    std::string typed;
    if (!isatty(STDIN_FILENO)) return typed;
    RawTerminal raw(0);
    unsigned char buf[64];
    for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0;) typed.append(reinterpret_cast<char*>(buf), n);
    return typed;
}

void ActOnSignal()
{
    if (g_signal != 0) throw Interrupted{g_signal};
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

void CloseAllFiles()
{
    for (HostFile& f : g_files) {
        if (f.f) std::fclose(f.f);
        if (!f.temp.empty()) ::unlink(f.temp.c_str());
        f = HostFile{};
    }
}

int DescriptorOf(HFILE hFile)
{
    std::FILE* f = FileOf(hFile);
    return f ? fileno(f) : -1;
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
    host::ActOnSignal();
    return g_notebook->In(wPort);
}

void OutByte(uint16_t wPort, uint8_t bValue)
{
    host::ActOnSignal();
    g_notebook->Out(wPort, bValue);
}

void OutWord(uint16_t wPort, uint16_t wValue)
{
    host::ActOnSignal();
    g_notebook->OutW(wPort, wValue);
}

void OutDword(uint16_t wPort, uint32_t lValue)
{
    host::ActOnSignal();
    g_notebook->OutD(wPort, lValue);
}

void delay(uint16_t wMilliseconds)
{
    host::ActOnSignal();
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
    host::ActOnSignal();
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

int16_t RunProgram(const char* szProgram)
{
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

HFILE OpenFileRead(const char* szName)
{
    std::string why;
    int fd = sim::OpenRegularForReading(szName, &why);
    if (fd < 0) return kNoFile;
    std::FILE* f = fdopen(fd, "rb");
    if (!f) ::close(fd);
    return host::AddFile(f);
}

HFILE CreateFileWhole(const char* szName)
{
    std::string target = sim::ResolveLinks(szName);
    // The new file takes the old one's permissions; a first one gets the usual.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode_t mode = 0666 & ~mask;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // A rename would replace a folder's entry, a FIFO or a file its owner made read-only.
        if (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0) return kNoFile;
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return kNoFile;
    }
    std::string temp = target + "." + std::to_string(::getpid()) + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return kNoFile;
    std::FILE* f = ::fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    HFILE h = f ? host::AddFile(f) : kNoFile;
    if (h == kNoFile) {
        if (!f) ::close(fd);
        ::unlink(temp.c_str());
        return kNoFile;
    }
    host::g_files[h].temp = temp;
    host::g_files[h].target = target;
    return h;
}

int16_t CommitFile(HFILE hFile)
{
    std::FILE* f = host::FileOf(hFile);
    if (!f || host::g_files[hFile].temp.empty()) return 0;
    host::HostFile file = host::g_files[hFile];
    host::g_files[hFile] = host::HostFile{};
    bool ok = !file.failed && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
    ok = ok && ::rename(file.temp.c_str(), file.target.c_str()) == 0;
    if (!ok) {
        ::unlink(file.temp.c_str());
        return 0;
    }
    // The new name itself lasts a power cut only once its folder is on disk.
    std::string dir = file.target.substr(0, file.target.find_last_of('/') + 1);
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 1;
}

void DiscardFile(HFILE hFile)
{
    std::FILE* f = host::FileOf(hFile);
    if (!f) return;
    std::fclose(f);
    if (!host::g_files[hFile].temp.empty()) ::unlink(host::g_files[hFile].temp.c_str());
    host::g_files[hFile] = host::HostFile{};
}

uint16_t ReadFile(HFILE hFile, void* pb, uint16_t wBytes)
{
    std::FILE* f = host::FileOf(hFile);
    if (!f) return 0;
    size_t n = std::fread(pb, 1, wBytes, f);
    if (n < wBytes && std::ferror(f)) host::g_files[hFile].readFailed = true;
    return static_cast<uint16_t>(n);
}

void RewindFile(HFILE hFile)
{
    std::FILE* f = host::FileOf(hFile);
    if (!f) return;
    if (std::fseek(f, 0, SEEK_SET) != 0) host::g_files[hFile].readFailed = true;
    std::clearerr(f);
}

int16_t FileFailed(HFILE hFile)
{
    return host::FileOf(hFile) && host::g_files[hFile].readFailed ? 1 : 0;
}

int32_t GetFileLength(HFILE hFile)
{
    std::FILE* f = host::FileOf(hFile);
    if (!f) return -1;
    // The length from the file itself: a seek in a file of 2 GiB or more may wrap or fail on the way.
    struct stat st {};
    if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size < 0 || st.st_size > 0x7FFFFFFF ? -1 : static_cast<int32_t>(st.st_size);
}

int16_t CloseFile(HFILE hFile)
{
    std::FILE* f = host::FileOf(hFile);
    if (!f) return 0;
    if (!host::g_files[hFile].temp.empty()) {
        DiscardFile(hFile);
        return 0;
    }
    bool ok = !host::g_files[hFile].failed;
    ok = std::fclose(f) == 0 && ok;
    host::g_files[hFile] = host::HostFile{};
    return ok ? 1 : 0;
}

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

uint16_t ReadFileToBlock(HFILE hFile, HBLOCK hBlock, uint16_t wOffset, uint16_t wBytes)
{
    sim::Heap& heap = g_notebook->heap;
    if (static_cast<uint32_t>(wOffset) + wBytes > heap.Size(hBlock)) return 0;
    return ReadFile(hFile, heap.Data(hBlock) + wOffset, wBytes);
}

uint16_t WriteFileFromBlock(HFILE hFile, HBLOCK hBlock, uint16_t wOffset, uint16_t wBytes)
{
    sim::Heap& heap = g_notebook->heap;
    std::FILE* f = host::FileOf(hFile);
    if (!f || static_cast<uint32_t>(wOffset) + wBytes > heap.Size(hBlock)) return 0;
    size_t n = std::fwrite(heap.Data(hBlock) + wOffset, 1, wBytes, f);
    if (n != wBytes) host::g_files[hFile].failed = true;
    return static_cast<uint16_t>(n);
}

// ---- console backend ------------------------------------------------------

void BackendSetCursor(int16_t iCol, int16_t iRow)
{
    g_notebook->screen.SetCursor(iCol, iRow);
}

void BackendConWrite(const char* pb, uint16_t wLength, uint8_t bAttr)
{
    sim::Screen& screen = g_notebook->screen;
    g_notebook->trace.Text(screen.Col(), screen.Row(), bAttr, pb, wLength);
    screen.Write(pb, wLength, bAttr);
    host::RefreshLive(false, true);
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
