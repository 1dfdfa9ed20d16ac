// A run on the notebook: booted from its machine file, the program run, the
// notebook saved.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>

#include "platform/backend.h"
#include "platform/host/host.h"
#include "platform/host/state.h"
#include "sim/files.h"
#include "sim/liveview.h"
#include "sim/machine.h"
#include "sim/notebook.h"
#include "sim/session.h"

namespace host {

namespace {

// The live view draws the notebook's 25 rows of 80 columns: a terminal with
// fewer loses its top rows (or its right-hand columns) from sight. "" when
// it is large enough or tells no size.
std::string TooSmallForTheView(int fd)
{
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return "";
    if (size.ws_row >= sim::Screen::kRows && size.ws_col >= sim::Screen::kColumns) return "";
    return "the terminal has " + std::to_string(size.ws_row) + " rows of " + std::to_string(size.ws_col) +
           " columns; the notebook's screen has " + std::to_string(sim::Screen::kRows) + " rows of " +
           std::to_string(sim::Screen::kColumns) + ", so the live view showed only part of it";
}

}  // namespace

int RunSession(const char* szName, const std::function<int()>& run, const SessionObserver& observe)
{
    // A closed standard descriptor would be taken by the next file opened, and
    // the program's output would go into the notebook's files. Held by a
    // descriptor that cannot be written, the output is reported lost instead.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int held = ::open("/dev/null", O_RDONLY);
            if (held >= 0 && held != fd) {
                ::dup2(held, fd);
                ::close(held);
            }
        }
    }
    std::unique_ptr<sim::MachineSession> session;
    try {
        session = std::make_unique<sim::MachineSession>(sim::MachineFilePath());
    } catch (const sim::MachineBusy& e) {
        std::fprintf(stderr, "%s: %s\n", szName, e.what());
        return kExitInUse;
    } catch (const sim::MachineError& e) {
        std::fprintf(stderr, "%s: %s\n", szName, e.what());
        return kExitBadMachine;
    } catch (const sim::SaveError& e) {
        std::fprintf(stderr, "%s: %s\n", szName, e.what());
        return kExitStateNotSaved;
    }
    if (session->Created()) {
        std::fprintf(stderr, "%s: no machine file %s, so one was made with the default notebook\n", szName,
                     session->Path().c_str());
    }
    const sim::Machine& machine = session->Loaded();
    sim::Notebook notebook(machine, session->Flash());
    if (!session->TracePath().empty() && !notebook.trace.OpenFile(session->TracePath())) {
        std::fprintf(stderr, "%s: cannot write the trace file %s: %s\n", szName, session->TracePath().c_str(),
                     notebook.trace.Error().c_str());
        return kExitStateNotSaved;
    }
    if (machine.traceKinds) notebook.trace.KeepKinds(sim::Trace::KindMask(*machine.traceKinds));
    Attach(&notebook);
    g_stdoutToTerminal = true;
    bool terminal = isatty(STDOUT_FILENO);
    notebook.clock.SetRealtime(machine.realtime.value_or(terminal));
    notebook.SetKeySource(KeyFromOutside);
    notebook.SetTypeAheadSource(TerminalTypeAhead);
    if (terminal) g_live = std::make_unique<sim::LiveView>(STDOUT_FILENO);
    // A pulled plug: the handler only notes the signal; the run stops at its
    // next service and the notebook is saved as it stands then. No
    // SA_RESTART, so that a wait for a key ends too.
    constexpr int kPlugSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous[3];
    g_signal = 0;
    for (int i = 0; i < 3; i++) {
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(kPlugSignals[i], &action, &previous[i]);
    }
    // A file-size limit (ulimit -f) makes a write fail like a full disk, for the
    // save to report, rather than kill the program before it saves.
    struct sigaction sizeLimit {}, previousSizeLimit;
    sizeLimit.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &sizeLimit, &previousSizeLimit);
    // A reader of standard output that went away makes a write fail, for the
    // run to report after its save, rather than kill the program before it.
    struct sigaction brokenPipe {}, previousBrokenPipe;
    brokenPipe.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &brokenPipe, &previousBrokenPipe);

    ResetConsole();
    // A program that writes the text buffer itself and ends without a service
    // in between never started the view: its last screen is drawn all the same.
    const uint64_t bootScreen = notebook.screen.Generation();
    bool lastShown = false;
    auto showLastScreen = [&] {
        if (lastShown || !g_live || (!g_live->Started() && notebook.screen.Generation() == bootScreen)) return;
        RefreshLive(true, true);
        g_live->Finish();
        lastShown = true;
    };
    int status;
    int signal = 0;
    try {
        status = run();
    } catch (const ProgramExit& e) {
        status = e.status;
    } catch (const Interrupted& i) {
        signal = i.signal;
        status = 128 + signal;
    } catch (const sim::Hang& h) {
        showLastScreen();
        std::fprintf(stderr, "%s: %s\n", szName, h.what());
        status = kExitHang;
    }
    if (signal == 0 && g_signal != 0) {
        // It came after the program's last service: the run ends as it would have.
        signal = g_signal;
        status = 128 + signal;
    }
    CloseAllFiles();
    std::string lost = FlushTextToStdout();
    if (!lost.empty()) {
        // What the program printed is its result: a run whose output was lost
        // did not succeed, nor was a help that went nowhere shown.
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", szName, lost.c_str());
        if (status == 0 || status == 1) status = kExitOutputLost;
    }
    showLastScreen();
    g_live.reset();
    // Said below the last screen: a line before the view would be drawn over.
    std::string tooSmall = lastShown ? TooSmallForTheView(STDOUT_FILENO) : "";
    if (!tooSmall.empty()) {
        std::fprintf(stderr, "%s: %s (make it at least %d x %d)\n", szName, tooSmall.c_str(), sim::Screen::kColumns,
                     sim::Screen::kRows);
    }
    if (signal) {
        notebook.trace.Signal(SignalName(signal));
        std::fprintf(stderr, "%s: ended by %s; the notebook is saved as it stood\n", szName, SignalName(signal));
    } else {
        notebook.trace.Exit(status);
    }
    notebook.trace.Close();
    if (observe) observe(notebook, status);

    sim::Machine after = notebook.Snapshot();
    after.exitStatus = status;
    after.interrupted = signal != 0;
    try {
        session->Save(after, notebook.Flash());
    } catch (const sim::SaveError& e) {
        std::fprintf(stderr, "%s: %s\n", szName, e.what());
        status = kExitStateNotSaved;
    }
    if (!notebook.trace.Error().empty()) {
        std::fprintf(stderr, "%s: cannot write the trace file %s: %s\n", szName, session->TracePath().c_str(),
                     notebook.trace.Error().c_str());
        status = kExitStateNotSaved;
    }
    Attach(nullptr);
    session.reset();
    for (int i = 0; i < 3; i++) sigaction(kPlugSignals[i], &previous[i], nullptr);
    sigaction(SIGXFSZ, &previousSizeLimit, nullptr);
    sigaction(SIGPIPE, &previousBrokenPipe, nullptr);
    return status;
}

int RunOnNotebook(int argc, char** argv, int (*programMain)(int, char**))
{
    return RunSession(argv[0], [&] { return programMain(argc, argv); });
}

}  // namespace host
