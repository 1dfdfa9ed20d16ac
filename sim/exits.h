// Exit statuses of the programs on the notebook, of dosrun and of the notebook
// tool, in one list so that no status means two things (sysexits where one fits).
#pragma once

namespace sim {

// The notebook's own, in place of the program's: the host programs and dosrun.
constexpr int kExitOutputLost = 73;  // a run that succeeded could not write its standard output (the tools: their own)
constexpr int kExitNotSaved = 74;    // the state could not be saved (the old files are whole), the trace written, a file locked (no holder), a folder read (dosrun)
constexpr int kExitInUse = 75;       // another run holds the machine file (the tool: a run holds it)
constexpr int kExitBadMachine = 78;  // a bad machine file: nothing ran, nothing was written
constexpr int kExitHang = 124;       // the real notebook would have hung for ever

// dosrun's own.
constexpr int kExitDosrunUsage = 64;  // a wrong command line
constexpr int kExitNoProgram = 66;    // a program that cannot be run
constexpr int kExitNotProvided = 70;  // a service dosrun does not provide, or a fault of the CPU
constexpr int kExitNoOutput = kExitOutputLost;  // its help or version cannot be written

// The notebook tool's own, beside kExitInUse and kExitBadMachine.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a file could not be written or removed
constexpr int kExitUsage = 2;   // a bad command line or a bad value

}  // namespace sim
