// What the host backend's own files share and nothing outside the backend
// sees: the attached notebook and its live view (host.cpp), where standard
// output goes (output.cpp), and the keys from outside and the signal that
// stops a run (terminal.cpp). The run around the program (session.cpp) sets
// them up; dosrun, the tools and the tests see only host.h.
#pragma once

#include <signal.h>

#include <memory>
#include <string>

namespace sim {
class LiveView;
class Notebook;
}  // namespace sim

namespace host {

// The notebook the services reach, and its live view while a terminal shows it.
extern sim::Notebook* g_notebook;
extern std::unique_ptr<sim::LiveView> g_live;
// The live view starts with the first console write, so a program that only
// prints lines (the version reader) prints them plainly.
void RefreshLive(bool force = false, bool start = false);

// Standard output goes to the host's when it is not drawn live, or to a
// test's string.
extern bool g_stdoutToTerminal;
extern std::string* g_stdoutCapture;

// SIGINT, SIGTERM or SIGHUP during a run: the run stops at its next service.
extern volatile sig_atomic_t g_signal;
// ActOnSignal where the services call it on every port access: the flag is
// read in place, and only a signal that came goes to the call that throws.
void ActOnSignal();  // host.h
inline void StopOnSignal()
{
    if (g_signal != 0) ActOnSignal();
}

void OnSignal(int signal);
const char* SignalName(int signal);
// A key from the terminal, taken raw, or from standard input.
int KeyFromOutside();
// What was typed on the terminal and not read yet, taken without waiting.
std::string TerminalTypeAhead();

}  // namespace host
