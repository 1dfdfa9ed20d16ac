// The run options: what the command line asked for. The parser in flasher/
// fills them once; the flasher's main routine hands them, or the fields
// needed, down to flash/ and image/, which never read the record itself.
#pragma once

#include <cstdint>

// Flash size codes; only kFlash128K changes behaviour.
const uint8_t kFlash64K = 0x40;
const uint8_t kFlash128K = 0x80;
const uint8_t kFlashCodeC0 = 0xC0;
const uint8_t kFlashCodeFF = 0xFF;

// bPowerMode.
const uint8_t kPowerShutdown = 0;
const uint8_t kPowerColdBoot = 1;
const uint8_t kPowerStayInDos = 2;

// bAutoload.
const uint8_t kAutoloadNone = 0;
const uint8_t kAutoloadDisable = 1;
const uint8_t kAutoloadOn = 2;
const uint8_t kAutoloadOff = 3;

// A name longer than a DOS command tail can carry does not fit.
const int16_t kNameBytes = 128;

struct RunOptionsRecord {
    char szToolName[kNameBytes];  // empty: the default tool
    char szRomFile[kNameBytes];   // the first argument, for display
    uint8_t bRunTool;
    uint8_t bPowerMode;
    uint8_t bSpecialRom;
    uint8_t bNoIdCheck;
    uint8_t bAutoload;
    uint8_t bReadBack;
    uint8_t bSeconds;
    uint8_t bEraseOnly;
    uint8_t bSignatureLast;
    uint8_t bFlashSize;
    uint8_t bSkipAcCheck;
};

extern RunOptionsRecord RunOptions;

// Every field at its default.
void ResetRunOptions();

// The one test of the flash size code: kFlash128K is 128 KiB mode, every
// other code 64 KiB mode.
inline bool Is128KMode(uint8_t bFlashSize)
{
    return bFlashSize == kFlash128K;
}
