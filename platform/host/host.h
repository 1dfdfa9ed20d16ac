// The host backend: binds the platform services to the simulated notebook's
// BIOS and DOS (sim/bios.h), one line each, and keeps the program's files.
// The run around a program (boot, terminal, live view, save) is rig/'s.
#pragma once

#include "platform/platform.h"

namespace sim {
class Bios;
}  // namespace sim

namespace host {

// Thrown by ExitProgram; the program's entry catches it.
struct ProgramExit {
    int status;
};

// The BIOS the services reach (nullptr: none): the one pointer the backend
// keeps, for the services are plain functions. Each BIOS holds its own
// program's state, its open files among it (closed when it goes). The run
// harness attaches its own; tests attach one of theirs.
void Attach(sim::Bios* bios);

// Closes every file the attached BIOS's program left open, as DOS does at its exit.
void CloseAllFiles();
// Tests: the host descriptor behind a file the program has open, so that a
// test can make its reads fail as a bad disk would; -1 for no such file.
int DescriptorOf(HFILE hFile);

}  // namespace host
