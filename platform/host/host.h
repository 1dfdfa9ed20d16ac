// The host backend: binds the platform services to the simulated notebook.
#pragma once

#include <functional>
#include <string>

#include "platform/exits.h"
#include "platform/platform.h"

namespace sim {
class Notebook;
}

namespace host {

// Thrown by ExitProgram; the program's entry catches it.
struct ProgramExit {
    int status;
};

// Thrown at the next service after SIGINT, SIGTERM or SIGHUP: the run ends
// with 128 + signal and the notebook is saved as it stands.
struct Interrupted {
    int signal;
};
// A safe point: throws Interrupted when a signal came during the run.
void ActOnSignal();

// The notebook the services reach. Tests attach one of their own.
void Attach(sim::Notebook* notebook);
// The attached notebook: for dosrun, whose DOS layer reaches the screen,
// clock and machine state behind the services.
sim::Notebook& Current();
// Tests: standard output goes into *capture instead (nullptr: nowhere).
void CaptureStdout(std::string* capture);
// The program's standard output on the host's: CR LF becomes LF.
void WriteTextToStdout(const char* pb, size_t length);
// Writes out a held CR and flushes; returns why output was lost, or "".
std::string FlushTextToStdout();

// Boots the notebook from its machine file, runs the program, saves the
// notebook and returns the exit status (or one of the notebook's own in
// platform/exits.h: kExitBadMachine, kExitHang, kExitInUse,
// kExitStateNotSaved, kExitOutputLost).
int RunOnNotebook(int argc, char** argv, int (*programMain)(int, char**));
// Sees the notebook as the program left it, with its exit status, before
// the save (for checks that look at more than the saved files).
using SessionObserver = std::function<void(sim::Notebook&, int)>;
// The same boot and save around any way of running a program (the host
// program's main, or a DOS program under the emulator); szName heads the
// messages on standard error. run's result is the exit status. The machine
// file is locked from the boot to the save.
int RunSession(const char* szName, const std::function<int()>& run, const SessionObserver& observe = {});
// Redraws the live view, if there is one, after the screen changed behind
// the console services' back (a program writing the text buffer directly).
void RefreshView();

// Closes every file the program left open, as DOS does at its exit.
void CloseAllFiles();
// Tests: the host descriptor behind a file the program has open, so that a
// test can make its reads fail as a bad disk would; -1 for no such file.
int DescriptorOf(HFILE hFile);

}  // namespace host
