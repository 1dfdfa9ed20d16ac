// A run on the notebook: booted from its machine file, the program run on
// its BIOS with the run's rig around it, the notebook saved.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>

#include "platform/host/host.h"
#include "platform/platform.h"
#include "rig/rig.h"
#include "sim/bios.h"
#include "sim/files.h"
#include "sim/machine.h"
#include "sim/notebook.h"
#include "sim/session.h"

namespace rig {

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

int RunOnNotebook(const char* szName, const std::function<int(sim::Bios&)>& program, const RunObserver& observe)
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
    Rig rig(machine, session->Flash());
    sim::Notebook& notebook = rig.notebook;
    if (!session->TracePath().empty() && !notebook.trace.OpenFile(session->TracePath())) {
        std::fprintf(stderr, "%s: cannot write the trace file %s: %s\n", szName, session->TracePath().c_str(),
                     notebook.trace.Error().c_str());
        return kExitStateNotSaved;
    }
    if (machine.traceKinds) notebook.trace.KeepKinds(sim::Trace::KindMask(*machine.traceKinds));
    host::Attach(&rig.bios);
    bool terminal = isatty(STDOUT_FILENO);
    notebook.clock.SetRealtime(machine.realtime.value_or(terminal));
    notebook.SetKeySource([&rig] { return rig.KeyFromOutside(); });
    notebook.SetTypeAheadSource([&rig] { return rig.TypeAhead(); });
    if (terminal) rig.StartLiveView(STDOUT_FILENO);
    rig.HoldSignals();

    ResetConsole();
    // A program that writes the text buffer itself and ends without a service
    // in between never started the view: its last screen is drawn all the same.
    const uint64_t bootScreen = notebook.screen.Generation();
    bool lastShown = false;
    auto showLastScreen = [&] {
        if (lastShown) return;
        lastShown = rig.ShowLastScreen(bootScreen);
    };
    int status;
    int signal = 0;
    try {
        status = program(rig.bios);
    } catch (const host::ProgramExit& e) {
        status = e.status;
    } catch (const sim::Interrupted& i) {
        signal = i.signal;
        status = 128 + signal;
    } catch (const sim::Hang& h) {
        showLastScreen();
        std::fprintf(stderr, "%s: %s\n", szName, h.what());
        status = kExitHang;
    }
    if (signal == 0 && rig.bios.StopSignal() != 0) {
        // It came after the program's last service: the run ends as it would have.
        signal = rig.bios.StopSignal();
        status = 128 + signal;
    }
    host::CloseAllFiles();
    std::string lost = rig.out.Flush();
    if (!lost.empty()) {
        // What the program printed is its result: a run whose output was lost
        // did not succeed, nor was a help that went nowhere shown.
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", szName, lost.c_str());
        if (status == 0 || status == 1) status = kExitOutputLost;
    }
    showLastScreen();
    rig.EndLiveView();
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
    host::Attach(nullptr);
    session.reset();
    rig.ReleaseSignals();
    return status;
}

int RunMain(int argc, char** argv, int (*programMain)(int, char**))
{
    return RunOnNotebook(argv[0], [&](sim::Bios&) { return programMain(argc, argv); });
}

}  // namespace rig
