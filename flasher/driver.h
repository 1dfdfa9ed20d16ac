// The flasher's run: one straight sequence from the command line to the
// power request.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Exit statuses. The usage screen ends with kExitOk as well; the help ends
// with kExitHelp.
const int16_t kExitOk = 0;
const int16_t kExitHelp = 1;
const int16_t kExitCannotOpen = 2;     // the ROM file cannot be opened, or is no disk file
const int16_t kExitRomRefused = 3;     // wrong size, no version tag, or a read of it failed
const int16_t kExitDeclined = 4;       // a yes/no question answered with no
const int16_t kExitNoMemory = 5;       // the scan block or the banks could not be had
const int16_t kExitFlashError = 6;     // every attempt failed, or the erase or read-back did
const int16_t kExitNotSaved = 7;       // the read-back file could not be written
const int16_t kExitToolNotRun = 8;     // the external tool could not be started
// 9: the DOS build's command line was longer than DOS passes whole (platform/dos).
const int16_t kExitBadCommandLine = 10;  // the command line was rejected; nothing ran
const int16_t kExitNoAcPower = 11;     // no AC adapter, or its state could not be read

const int16_t kECTextBytes = 30;
const int16_t kRetryLimit = 10;        // the run gives up when iRetry exceeds it
const uint8_t kDefaultSeconds = 5;

struct DriverRecord {
    uint8_t szECVersion[kECTextBytes];
    uint8_t szECProject[kECTextBytes];
    uint8_t szSysChip[7];  // "QR85" and the two chip characters
    HFILE fpRom;
    int16_t iRetry;
    uint8_t bFlashError;   // the flash work failed: attempts used up, or the erase or read-back failed
    uint8_t bCompleted;
};

extern DriverRecord Driver;
void ResetDriver();

// The main routine; returns the exit status.
int16_t RunFlasher(int16_t iArgc, char** ppszArgv);
// The common last step of every run that reached the ROM file.
void FinalCleanup();
