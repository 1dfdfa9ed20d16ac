// The terminal the run is watched from: the keys typed on it (taken raw, one
// at a time or all that wait), the live view of the notebook's screen, the
// screen drawn on it while a key is awaited with standard output elsewhere,
// standard input when it is no terminal, and the signals (SIGINT, SIGTERM,
// SIGHUP) that stop a run at its next service.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "rig/rig.h"
#include "sim/liveview.h"
#include "sim/notebook.h"

namespace rig {

namespace {

// The BIOS a plug signal goes to: the handler can be handed nothing else.
sim::Bios* volatile g_signalled = nullptr;

void OnSignal(int signal)
{
    sim::Bios* bios = g_signalled;
    if (bios != nullptr) bios->NoteSignal(signal);
}

constexpr int kPlugSignals[] = {SIGINT, SIGTERM, SIGHUP};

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

// A key awaited from the terminal while standard output goes elsewhere (a
// pipe, a file) would be asked for unseen: as a password prompt does, the
// screen is drawn on the controlling terminal while the key is awaited, and
// the terminal is left usable below it after. Standard output is not touched.
class ScreenOnTty {
public:
    explicit ScreenOnTty(const sim::Screen& screen)
    {
        if (isatty(STDOUT_FILENO)) return;  // the live view shows it there
        fd_ = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        view_ = std::make_unique<sim::LiveView>(fd_);
        view_->Refresh(screen, true);
    }
    ~ScreenOnTty()
    {
        view_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    ScreenOnTty(const ScreenOnTty&) = delete;
    ScreenOnTty& operator=(const ScreenOnTty&) = delete;

private:
    int fd_ = -1;
    std::unique_ptr<sim::LiveView> view_;
};

}  // namespace

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

Rig::Rig(const sim::Machine& machine, std::vector<uint8_t> flash)
    : bios(machine, std::move(flash), this), notebook(bios.notebook)
{
}

Rig::~Rig()
{
    ReleaseSignals();
}

void Rig::HoldSignals()
{
    if (signalsHeld_) return;
    // A pulled plug: the handler only notes the signal; the run stops at its
    // next service and the notebook is saved as it stands then. No
    // SA_RESTART, so that a wait for a key ends too.
    g_signalled = &bios;
    for (int i = 0; i < 3; i++) {
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(kPlugSignals[i], &action, &previous_[i]);
    }
    // A file-size limit (ulimit -f) makes a write fail like a full disk, for the
    // save to report, rather than kill the program before it saves.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous_[3]);
    // A reader of standard output that went away makes a write fail, for the
    // run to report after its save, rather than kill the program before it.
    sigaction(SIGPIPE, &ignore, &previous_[4]);
    signalsHeld_ = true;
}

void Rig::ReleaseSignals()
{
    if (!signalsHeld_) return;
    for (int i = 0; i < 3; i++) sigaction(kPlugSignals[i], &previous_[i], nullptr);
    sigaction(SIGXFSZ, &previous_[3], nullptr);
    sigaction(SIGPIPE, &previous_[4], nullptr);
    g_signalled = nullptr;
    signalsHeld_ = false;
}

void Rig::StartLiveView(int fd)
{
    live_ = std::make_unique<sim::LiveView>(fd);
}

bool Rig::ShowLastScreen(uint64_t bootScreen)
{
    if (!live_ || (!live_->Started() && notebook.screen.Generation() == bootScreen)) return false;
    Show(true, true);
    live_->Finish();
    return true;
}

void Rig::EndLiveView()
{
    live_.reset();
}

void Rig::Show(bool force, bool start)
{
    if (!live_ || (!live_->Started() && !start)) return;
    live_->Refresh(notebook.screen, force);
}

void Rig::ToolStarting()
{
    if (live_ && live_->Started()) {
        Show(true, false);
        live_->Suspend();
    }
}

void Rig::StdOut(const char* pb, size_t length)
{
    // DOS shows standard output at the cursor; on a live terminal that is
    // where it is seen, elsewhere it also goes to the host's standard output.
    if (live_ && live_->Started()) {
        Show(false, false);
    } else {
        out.Write(pb, length);
    }
}

int Rig::KeyFromOutside()
{
    Show(true, false);
    if (isatty(STDIN_FILENO)) {
        unsigned char c = 0;
        ssize_t n;
        {
            ScreenOnTty shown(notebook.screen);
            RawTerminal raw(1);
            while ((n = ::read(STDIN_FILENO, &c, 1)) < 0 && errno == EINTR && bios.StopSignal() == 0) {
            }
        }
        bios.CheckStop();
        return n == 1 ? c : -1;
    }
    int c;
    while ((c = std::getchar()) == EOF && std::ferror(stdin) && errno == EINTR && bios.StopSignal() == 0) {
        std::clearerr(stdin);
    }
    bios.CheckStop();
    return c == EOF ? -1 : c;
}

std::string Rig::TypeAhead()
{
    std::string typed;
    if (!isatty(STDIN_FILENO)) return typed;
    RawTerminal raw(0);
    unsigned char buf[64];
    for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0;) typed.append(reinterpret_cast<char*>(buf), n);
    return typed;
}

}  // namespace rig
