// The run harness: a program run on the notebook of a machine file (booted,
// the file locked, the program run, the notebook saved), watched from the
// host's terminal: its keys typed raw, the live view of the screen, the
// signals that pull the plug, the program's standard output on the host's.
// One Rig holds all of it for one run; the notebook's BIOS (sim/bios.h)
// tells it what the program did through the sim::Outside it is.
#pragma once

#include <signal.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/bios.h"
#include "platform/exits.h"

namespace sim {
class LiveView;
struct Machine;
}  // namespace sim

namespace rig {

// The program's standard output on the host's: the mirror of DOS's text
// mode, a program's CR LF is a Linux line end. A write that fails is
// remembered, for the run to report after its save.
class HostStdout {
public:
    void Write(const char* pb, size_t length);
    // Writes out a held CR and flushes; returns why output was lost, or "".
    std::string Flush();

private:
    void Put(const char* pb, size_t length);

    bool heldCr_ = false;  // a CR at the end of one write may be the first half of a CR LF
    int errno_ = 0;        // why some output was lost; 0 while none was
};

// One run's world around its notebook.
class Rig : public sim::Outside {
public:
    // The notebook booted from machine with its flash.
    Rig(const sim::Machine& machine, std::vector<uint8_t> flash);
    ~Rig() override;
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // What the program's services reach, attached to the platform services
    // for the run, and the notebook it holds.
    sim::Bios bios;
    sim::Notebook& notebook;

    // The live view on descriptor fd (the terminal of standard output). It
    // starts with the first console write, so that a program that only
    // prints lines (the version reader) prints them plainly.
    void StartLiveView(int fd);
    // The program's last screen, when the view started or the screen changed
    // since the boot; false when there was nothing to show.
    bool ShowLastScreen(uint64_t bootScreen);
    void EndLiveView();

    // A key from the terminal, taken raw, or from standard input; -1 when
    // none will come. Throws sim::Interrupted after a stop signal.
    int KeyFromOutside();
    // What was typed on the terminal and not read yet, taken without waiting.
    std::string TypeAhead();

    // While they are held, SIGINT, SIGTERM and SIGHUP are noted by the BIOS
    // (the run stops at its next service) and SIGXFSZ and SIGPIPE ignored (a
    // write fails, for the save or the run to report); Release restores the
    // actions the run found.
    void HoldSignals();
    void ReleaseSignals();

    HostStdout out;

    // sim::Outside
    void Show(bool force, bool start) override;
    void ToolStarting() override;
    void StdOut(const char* pb, size_t length) override;

private:
    std::unique_ptr<sim::LiveView> live_;
    bool signalsHeld_ = false;
    struct sigaction previous_[5];
};

const char* SignalName(int signal);

// Sees the notebook as the program left it, with its exit status, before
// the save (for checks that look at more than the saved files).
using RunObserver = std::function<void(sim::Notebook&, int)>;
// Boots the notebook from its machine file, runs program on its BIOS (the
// host program's main, or a DOS program under the emulator), saves the
// notebook and returns the exit status: program's result, or one of the
// notebook's own above. szName heads the messages on standard error. The
// machine file is locked from the boot to the save.
int RunOnNotebook(const char* szName, const std::function<int(sim::Bios&)>& program, const RunObserver& observe = {});
// The same for a host program's main.
int RunMain(int argc, char** argv, int (*programMain)(int, char**));

}  // namespace rig
