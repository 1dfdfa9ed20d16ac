#include "sim/bios.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/keys.h"

namespace sim {

namespace {

// Hears nothing: the outside of a notebook no one watches.
Outside g_nobody;

// The DOS build passes the interpreter "/C " and the name in a command tail
// of 126 characters; a longer name is run by neither build.
constexpr size_t kMaxToolName = 123;

}  // namespace

Bios::Bios(const Machine& machine, std::vector<uint8_t> flash, Outside* outside)
    : notebook(machine, std::move(flash)), outside_(outside != nullptr ? outside : &g_nobody)
{
}

void Bios::Stop() const
{
    throw Interrupted{stop_};
}

void Bios::Pause(uint16_t ms)
{
    CheckStop();
    notebook.Delay(ms);
    outside_->Show(false, false);
}

void Bios::WaitUs(uint32_t us)
{
    // The notebook counts in milliseconds; a wait is at least as long as asked.
    uint32_t ms = (us + 999) / 1000;
    while (ms > 0) {
        uint16_t step = static_cast<uint16_t>(std::min<uint32_t>(ms, 0xFFFF));
        Pause(step);
        ms -= step;
    }
}

uint8_t Bios::CharacterOf(uint8_t scan)
{
    for (int c = 'a'; c <= 'z'; c++) {
        if (ScanCodeOf(static_cast<uint8_t>(c)) == scan) return static_cast<uint8_t>(c);
    }
    for (int c = 1; c < 0x80; c++) {
        if (ScanCodeOf(static_cast<uint8_t>(c)) == scan) return static_cast<uint8_t>(c);
    }
    return 0;
}

Bios::Key Bios::ReadKey()
{
    CheckStop();
    uint8_t scan = notebook.ReadKey();
    return {scan, CharacterOf(scan)};
}

std::optional<Bios::Key> Bios::PeekKey()
{
    int scan = notebook.PeekKey();
    if (scan < 0) return std::nullopt;
    return Key{static_cast<uint8_t>(scan), CharacterOf(static_cast<uint8_t>(scan))};
}

std::pair<uint16_t, uint16_t> Bios::TimeOfDay()
{
    int32_t s = notebook.clock.Seconds();
    uint64_t ticks = notebook.clock.NowUs() / 10000;
    if (ticks == lastTicks_ && s == lastSeconds_) return lastTime_;
    uint32_t day = static_cast<uint32_t>(((s % 86400) + 86400) % 86400);
    uint32_t hundredths = static_cast<uint32_t>(ticks % 100);
    lastSeconds_ = s;
    lastTicks_ = ticks;
    lastTime_ = {static_cast<uint16_t>((day / 3600) << 8 | (day / 60 % 60)),
                 static_cast<uint16_t>((day % 60) << 8 | hundredths)};
    return lastTime_;
}

void Bios::StdWrite(const char* pb, size_t length)
{
    // DOS shows standard output at the cursor, in text mode as DOS writes it;
    // outside, the host's own standard output keeps its LF line ends.
    Screen& screen = notebook.screen;
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; i++) {
        if (pb[i] == '\n' && (i == 0 || pb[i - 1] != '\r')) text += '\r';
        text += pb[i];
    }
    notebook.trace.Text(screen.Col(), screen.Row(), Screen::kBlankAttr, text.data(), text.size());
    screen.Write(text.data(), text.size(), Screen::kBlankAttr);
    outside_->StdOut(pb, length);
}

bool Bios::RunTool(const char* command)
{
    if (std::strlen(command) > kMaxToolName) return false;
    notebook.trace.Run(command);
    notebook.clock.MarkProgress();
    outside_->ToolStarting();
    std::fflush(stdout);
    const char* interpreter = std::getenv("COMSPEC");
    if (interpreter == nullptr || *interpreter == 0) interpreter = "/bin/sh";
    // The child reports a failed exec through a pipe that a successful one
    // closes: only then was the interpreter executed. Its status cannot tell,
    // for the tool's own 127 looks the same.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        outside_->Show(true, false);
        return false;
    }
    // The command goes to the interpreter as one argument: running it is the job.
    pid_t pid = fork();
    if (pid == 0) {
        ::close(report[0]);
        // The tool gets the signals' usual actions, not the run's own.
        ::signal(SIGPIPE, SIG_DFL);
        execl(interpreter, interpreter, "-c", command, static_cast<char*>(nullptr));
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
    outside_->Show(true, false);
    return executed;
}

Bios::~Bios()
{
    CloseFiles();
}

void Bios::CloseFiles()
{
    for (OpenFile& f : files) {
        if (f.f) std::fclose(f.f);
        if (!f.temp.empty()) ::unlink(f.temp.c_str());
        f = OpenFile{};
    }
}

}  // namespace sim
