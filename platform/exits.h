// Exit statuses: of the programs (zornavex and talmor, on every build), of the
// simulated notebook in their place, of dosrun and of the notebook tool. One
// list, so that each status has one name and one meaning (sysexits where one
// fits); the README's exit status table tells each in full.
#pragma once

#include <cstdint>

// The programs'. The usage screen ends with kExitOk as well.
constexpr int16_t kExitOk = 0;
constexpr int16_t kExitHelp = 1;
constexpr int16_t kExitCannotOpen = 2;       // the ROM file cannot be opened, or is no disk file
constexpr int16_t kExitRomRefused = 3;       // wrong size, no version tag, or a read of it failed
constexpr int16_t kExitDeclined = 4;         // a yes/no question answered with no
constexpr int16_t kExitNoMemory = 5;         // the scan block, the banks or the program's own memory could not be had
constexpr int16_t kExitFlashError = 6;       // every attempt failed, or the erase or read-back did
constexpr int16_t kExitNoAnswer = kExitFlashError;  // talmor: the second EC did not take a query or did not answer it
constexpr int16_t kExitBackupNotSaved = 7;   // the read-back file ECRom.bin could not be written
constexpr int16_t kExitToolNotRun = 8;       // the external tool could not be started
constexpr int16_t kExitLineTooLong = 9;      // DOS: the command line may have been cut; nothing ran
constexpr int16_t kExitBadCommandLine = 10;  // the command line was rejected; nothing ran
constexpr int16_t kExitNoAcPower = 11;       // no AC adapter, or its state could not be read
constexpr int16_t kExitNoTextMode = 12;      // UEFI: the console has no text mode of 80 x 25 cells; nothing ran

// The notebook's own, in place of the program's: the host programs and dosrun.
constexpr int16_t kExitOutputLost = 73;     // a run that succeeded could not write its standard output (the tools: their own)
constexpr int16_t kExitStateNotSaved = 74;  // the state could not be saved (the old files are whole), the trace written, a file locked (no holder), a folder read (dosrun)
constexpr int16_t kExitInUse = 75;          // another run holds the machine file (the tool: a run holds it)
constexpr int16_t kExitBadMachine = 78;     // a bad machine file: nothing ran, nothing was written
constexpr int16_t kExitHang = 124;          // the real notebook would have hung for ever

// dosrun's own.
constexpr int16_t kExitDosrunUsage = 64;  // a wrong command line
constexpr int16_t kExitNoProgram = 66;    // a program that cannot be run
constexpr int16_t kExitNotProvided = 70;  // a service dosrun does not provide, or a fault of the CPU
constexpr int16_t kExitNoOutput = kExitOutputLost;  // its help or version cannot be written

// The notebook tool's own, beside kExitOk, kExitInUse, kExitStateNotSaved and
// kExitBadMachine; the tool is no program on the notebook, so these two
// share their numbers with the programs' 1 and 2.
constexpr int16_t kExitNotebookFailed = 1;  // a file could not be written or removed
constexpr int16_t kExitNotebookUsage = 2;   // a bad command line or a bad value
