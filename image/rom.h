// The ROM image: opening, tag scan, information display, size and identity
// checks, bank buffers, bank loading and checksum.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Outcomes of the image operations.
enum RomOutcome : int16_t {
    kRomOpened = 1,
    kRomCannotOpen,
    kRomScanned,
    kRomNotScanned,
    kRomSizeOk,
    kRomSizeWrong,
    kRomAccepted,
    kRomDeclined,
    kRomNotCorrect,
    kBanksOk,
    kBanksFailed,
    kAnswerYes,
    kAnswerNo,
    kRomLoaded,
};

const int16_t kRomVerChars = 30;
const int16_t kRomPrjChars = 16;
const uint16_t kBankBytes = 32768;
const int16_t kMaxBanks = 4;
const uint16_t kScanBytes = 65535;
const uint16_t kScanChunk = 8192;

struct RomTags {
    uint8_t bVerFound;
    uint8_t bPrjFound;
    uint8_t bChipFound;
    uint8_t szRomVer[kRomVerChars + 1];
    uint8_t szRomPrj[kRomPrjChars + 1];
    uint8_t szRomChip[7];
};

struct ImageRecord {
    RomTags Tags;
    uint8_t bSpecialPrj;
    int32_t lImageSize;
    HBLOCK pbBank[kMaxBanks];
    HBLOCK pbReadBack[kMaxBanks];
};

extern ImageRecord Image;

// Everything back to its start, releasing any bank still held; the
// flasher's end calls it too, so a run leaves nothing held.
void ResetImage();

int16_t OpenRomFile(const char* szName, HFILE* pfpRom);
// kRomScanned, kRomNotScanned (no scan buffer), or kRomNotCorrect, with its
// message, when a read or the rewind of the file failed.
int16_t ScanRomTags(HFILE fpRom);
void ShowRomInfo(const RomTags* pTags, const uint8_t* szECProject, const uint8_t* szECVersion, const char* szRomFile);
// The file's length against the flash size code's mode, into lImageSize.
int16_t CheckRomSize(const char* szName, uint8_t bFlashSize);
int16_t CheckRomIds(const RomTags* pTags, const uint8_t* szECProject, const uint8_t* szSysChip, uint8_t bNoIdCheck);
int16_t AskYesNo(const char* szQuestion);
int16_t AllocBanks(uint8_t bFlashSize);
// kRomLoaded, or kRomNotCorrect, with its message, when a read or a rewind of
// the file has failed: the banks would not hold the image.
int16_t LoadBanks(HFILE fpRom, uint8_t bFlashSize);
void FreeBanks();
