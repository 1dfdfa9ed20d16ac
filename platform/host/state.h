// What the backend's services and the run around them share: the live view,
// the keys from outside and the signal that stops a run.
#pragma once

#include <signal.h>

#include <memory>
#include <string>

namespace sim {
class LiveView;
}

namespace host {

extern std::unique_ptr<sim::LiveView> g_live;
// Standard output goes to the host's when it is not drawn live, or to a
// test's string.
extern bool g_stdoutToTerminal;
// SIGINT, SIGTERM or SIGHUP during a run: the run stops at its next service.
extern volatile sig_atomic_t g_signal;

void OnSignal(int signal);
const char* SignalName(int signal);
// The live view starts with the first console write, so a program that only
// prints lines (the version reader) prints them plainly.
void RefreshLive(bool force = false, bool start = false);
// A key from the terminal, taken raw, or from standard input.
int KeyFromOutside();
// What was typed on the terminal and not read yet, taken without waiting.
std::string TerminalTypeAhead();

}  // namespace host
