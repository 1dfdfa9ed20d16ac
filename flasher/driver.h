// The flasher's run: one straight sequence from the command line to the
// power request.
#pragma once

#include <cstdint>

#include "platform/exits.h"
#include "platform/platform.h"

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
