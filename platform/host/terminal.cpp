// The terminal the run is watched from: the keys typed on it (taken raw, one
// at a time or all that wait), the screen drawn on it while a key is awaited
// with standard output elsewhere, standard input when it is no terminal, and
// the signals (SIGINT, SIGTERM, SIGHUP) that stop a run at its next service.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/host/host.h"
#include "platform/host/state.h"
#include "sim/liveview.h"
#include "sim/notebook.h"

namespace host {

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

namespace {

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
    ScreenOnTty()
    {
        if (isatty(STDOUT_FILENO)) return;  // the live view shows it there
        fd_ = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        view_ = std::make_unique<sim::LiveView>(fd_);
        view_->Refresh(g_notebook->screen, true);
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

int KeyFromOutside()
{
    RefreshLive(true);
    if (isatty(STDIN_FILENO)) {
        unsigned char c = 0;
        ssize_t n;
        {
            ScreenOnTty shown;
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

}  // namespace host
