// The version reader's routines and its one record.
#pragma once

#include <cstdint>

#include "platform/exits.h"

namespace talmor {

const int16_t kTextBytes = 30;

struct ReaderRecord {
    uint8_t szECVer[kTextBytes];  // one reply, zero-terminated
    int16_t iLength;              // where the next reply byte goes
    int16_t iData;                // the last byte read from the second EC
    uint8_t bNoAnswer;            // a second-EC wait ran out: what was read is no reply
};

extern ReaderRecord Reader;
void ResetReader();

void DisableIrq1();
void EnableIrq1();
// Main EC: waits up to about 3 s for a byte, then reads port 0x62 anyway.
int16_t readbyte();
// Second EC: polls, with no pause, for the input buffer to empty, then
// writes the command; a buffer that stays full is given up on after about 3 s
// (bNoAnswer is set).
void sendcmd6C(uint8_t cmd);
// Second EC: as readbyte, on ports 0x6C and 0x68; a wait that runs out sets
// bNoAnswer.
int16_t readbyte68();

// The whole run; returns the exit status.
int16_t RunVersionReader();

}  // namespace talmor
