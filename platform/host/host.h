// The host backend: binds the platform services to the simulated notebook.
#pragma once

#include <functional>
#include <string>

namespace sim {
class Notebook;
}

namespace host {

// Thrown by ExitProgram; the program's entry catches it.
struct ProgramExit {
    int status;
};

// The notebook the services reach. Tests attach one of their own.
void Attach(sim::Notebook* notebook);
// The attached notebook: for dosrun, whose DOS layer reaches the screen,
// clock and machine state behind the services.
sim::Notebook& Current();
// Tests: standard output goes into *capture instead (nullptr: nowhere).
void CaptureStdout(std::string* capture);

// Boots the notebook from its machine file, runs the program, saves the
// notebook and returns the exit status (78 for a machine file that cannot be
// used, 124 for a hang).
int RunOnNotebook(int argc, char** argv, int (*programMain)(int, char**));
// The same boot and save around any way of running a program (the host
// program's main, or a DOS program under the emulator); szName heads the
// messages on standard error. run's result is the exit status.
int RunSession(const char* szName, const std::function<int()>& run);
// Redraws the live view, if there is one, after the screen changed behind
// the console services' back (a program writing the text buffer directly).
void RefreshView();

// Closes every file the program left open, as DOS does at its exit.
void CloseAllFiles();

}  // namespace host
