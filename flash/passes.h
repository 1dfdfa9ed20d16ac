// Program, verify and read-back passes with their progress display.
#pragma once

#include <cstdint>

#include "common/options.h"
#include "platform/platform.h"

// The passes' state, kept for the whole run.
struct PassesRecord {
    int32_t lFlashBytes;   // image bytes sent in the current attempt
    int16_t iProgCol;      // next program mark on the progress row
    int16_t iVerifyCol;    // next verify mark on the progress row
    uint16_t iStep;        // bytes since the last mark of the running pass
    int16_t bVerifyError;  // a byte of the current verify pass differed
};

extern PassesRecord Passes;
// Every field back to 0, as at the start of the run; the driver calls it
// before each retry, so that every attempt counts its bytes from 0.
void ResetPasses();

// One attempt in the flash size and signature order of Options: 1 when the
// image is in the flash and verified, 0 when an image byte timed out, a byte
// read back differed, or any other transfer of the attempt ran out of its
// wait (the pass then ends there).
int16_t ProgramAndVerify(const RunOptionsRecord& Options);
// bBankNo 0 to 3, or kSignatureBank for the signature area of bank 0; bank 0
// starts past the signature area when bSignatureLast is set.
const uint8_t kSignatureBank = 255;
int16_t ProgramBank(HBLOCK hBank, uint8_t bBankNo, uint8_t bSignatureLast);
// Stops at the first read whose wait ran out: the pass has failed.
int16_t VerifyBank(HBLOCK hBank, HBLOCK hReadBack);

// Outcomes of the read-back.
const int16_t kReadBackSaved = 1;
const int16_t kReadBackNotSaved = 0;  // the flash was read, "ECRom.bin" could not be written (message shown)
const int16_t kReadBackFailed = 2;    // a transfer ran out of its wait since flash mode began: nothing is written

// Reads the first 64 KiB of the flash into "ECRom.bin". The caller clears
// the second EC's time-outs (ResetPorts) when it enters flash mode.
int16_t ReadBackRom();
