#include "image/rom.h"

#include <cstring>

#include "common/options.h"
#include "common/screens.h"
#include "controllers/keyboard.h"

ImageRecord Image;

namespace {

const uint8_t kVerTag[4] = {'V', 'E', 'R', ':'};
const uint8_t kPrjTag[4] = {'P', 'R', 'J', ':'};
const uint8_t kChipTag[4] = {'Q', 'R', '8', '5'};
const uint16_t kTagBytes = 4;
const uint16_t kChipChars = 2;
const uint8_t kTextEnd = 0x24;  // '$'

const int32_t kMin128K = 65536;
const int32_t kMax128K = 131072;
const int32_t kMax64K = 65536;

// The file name field ends one column before the "Project Name :" label.
const int16_t kFileNameChars = 25;

const uint8_t kFill = 0xFF;

// Two image banks in 64 KiB mode, four in 128 KiB mode.
int16_t CountBanks(uint8_t bFlashSize)
{
    return Is128KMode(bFlashSize) ? kMaxBanks : 2;
}

const char szSpecialPrj1[] = "K271Q";
const char szSpecialPrj2[] = "B4420";

bool TagAt(HBLOCK hScan, uint16_t wLoaded, uint16_t wPos, const uint8_t* pbTag)
{
    // A tag must lie wholly in the loaded bytes; past them the block holds no file data.
    if (wLoaded - wPos < kTagBytes) return false;
    for (uint16_t w = 0; w < kTagBytes; w++) {
        if (PeekBlock(hScan, static_cast<uint16_t>(wPos + w)) != pbTag[w]) return false;
    }
    return true;
}

// The text after a tag, ended by '$', NUL, the bound or the end of the loaded bytes.
void TakeText(HBLOCK hScan, uint16_t wLoaded, uint16_t wFrom, uint8_t* szText, int16_t iBound)
{
    int16_t iLength = 0;
    for (uint16_t w = wFrom; w < wLoaded && iLength < iBound; w++) {
        uint8_t b = PeekBlock(hScan, w);
        if (b == kTextEnd || b == 0) break;
        szText[iLength++] = b;
    }
    szText[iLength] = 0;
}

// Only loaded bytes are taken: a chip tag at the very end gives a shorter text,
// which differs from the system's and so brings the chip question.
void TakeChip(HBLOCK hScan, uint16_t wLoaded, uint16_t wFrom, uint8_t* szChip)
{
    memcpy(szChip, kChipTag, kTagBytes);
    uint16_t wLength = kTagBytes;
    for (uint16_t wChar = 0; wChar < kChipChars; wChar++) {
        uint16_t wAt = static_cast<uint16_t>(wFrom + wChar);
        if (wAt >= wLoaded) break;
        szChip[wLength++] = PeekBlock(hScan, wAt);
    }
    szChip[wLength] = 0;
}

bool SameText(const uint8_t* sz1, const char* sz2)
{
    return strcmp(reinterpret_cast<const char*>(sz1), sz2) == 0;
}

const char* Text(const uint8_t* sz)
{
    return reinterpret_cast<const char*>(sz);
}

void ShowFailure(const char* szFormat, int32_t lValue)
{
    GotoCell(kStatusCol, kStatusRow);
    SetFgColor(kLightRed);
    ConWrite(szFormat, lValue);
}

}  // namespace

void ResetImage()
{
    FreeBanks();
    memset(&Image, 0, sizeof Image);
}

int16_t OpenRomFile(const char* szName, HFILE* pfpRom)
{
    *pfpRom = OpenFileRead(szName);
    if (*pfpRom == kNoFile) {
        ShowFailure("Can not open file !\n", 0);
        return kRomCannotOpen;
    }
    return kRomOpened;
}

int16_t ScanRomTags(HFILE fpRom)
{
    RomTags* pTags = &Image.Tags;
    memset(pTags, 0, sizeof *pTags);

    Image.lImageSize = 0;
    HBLOCK hScan = AllocBlock(kScanBytes);
    if (hScan == kNoBlock) return kRomNotScanned;

    uint16_t wLoaded = 0;
    for (;;) {
        // The eighth chunk gets only the room left, so the block is never overrun.
        uint16_t wRoom = static_cast<uint16_t>(kScanBytes - wLoaded);
        uint16_t wAsk = wRoom < kScanChunk ? wRoom : kScanChunk;
        uint16_t wGot = ReadFileToBlock(fpRom, hScan, wLoaded, wAsk);
        wLoaded = static_cast<uint16_t>(wLoaded + wGot);
        if (wGot < kScanChunk || wLoaded >= kScanBytes) break;
    }
    Image.lImageSize = wLoaded;

    // Every position is tested to the end: the last occurrence of a tag decides.
    for (uint16_t wPos = 0; wPos < wLoaded; wPos++) {
        // The three tags begin with three different bytes: most positions begin none.
        uint8_t bFirst = PeekBlock(hScan, wPos);
        if (bFirst != kVerTag[0] && bFirst != kPrjTag[0] && bFirst != kChipTag[0]) continue;
        uint16_t wText = static_cast<uint16_t>(wPos + kTagBytes);
        if (TagAt(hScan, wLoaded, wPos, kVerTag)) {
            pTags->bVerFound = 1;
            TakeText(hScan, wLoaded, wText, pTags->szRomVer, kRomVerChars);
        }
        if (TagAt(hScan, wLoaded, wPos, kPrjTag)) {
            pTags->bPrjFound = 1;
            TakeText(hScan, wLoaded, wText, pTags->szRomPrj, kRomPrjChars);
        }
        if (TagAt(hScan, wLoaded, wPos, kChipTag)) {
            pTags->bChipFound = 1;
            TakeChip(hScan, wLoaded, wText, pTags->szRomChip);
        }
    }

    FreeBlock(hScan);
    RewindFile(fpRom);
    // Tags from a file that could not be read whole, or found again, are no verdict on it.
    if (FileFailed(fpRom)) {
        ShowFailure("ROM file is not correct !", 0);
        return kRomNotCorrect;
    }
    return kRomScanned;
}

void ShowRomInfo(const RomTags* pTags, const uint8_t* szECProject, const uint8_t* szECVersion, const char* szRomFile)
{
    DrawMainScreen(kFormInfo);
    SetFgColor(kYellow);

    PrintAt(kProjectCol, kProjectRow, "%s", Text(szECProject));
    // An erased or silent EC gives 0xFF bytes: there is no version to show.
    if (szECVersion[0] != 0 && szECVersion[0] != 0xFF) {
        bool bFullForm = szECVersion[1] != 0 && szECVersion[2] == '.';
        PrintAt(kOldVerCol, kOldVerRow, bFullForm ? "1.%s" : "1.00.%s", Text(szECVersion));
    }
    PrintAt(kUpdateVerCol, kUpdateVerRow, "%s", Text(pTags->szRomVer));

    char szShown[kFileNameChars + 1];
    int16_t i = 0;
    for (; i < kFileNameChars && szRomFile[i] != 0; i++) szShown[i] = szRomFile[i];
    szShown[i] = 0;
    PrintAt(kFileNameCol, kFileNameRow, "%s", szShown);
}

int16_t CheckRomSize(const char* szName, uint8_t bFlashSize)
{
    HFILE hFile = OpenFileRead(szName);
    if (hFile == kNoFile) return kRomSizeOk;
    int32_t lLength = GetFileLength(hFile);
    CloseFile(hFile);
    // A length that cannot be learnt, or does not fit its type, is no size of an image.
    if (lLength < 0) {
        ShowFailure("The ROM file size is over 2G or unknown,check your file, please.", 0);
        return kRomSizeWrong;
    }
    Image.lImageSize = lLength;

    if (Is128KMode(bFlashSize)) {
        if (lLength >= kMin128K && lLength <= kMax128K) return kRomSizeOk;
        ShowFailure("The ROM file size is %ld,it's wrong,check your file, please.", lLength);
        return kRomSizeWrong;
    }
    if (lLength <= kMax64K) return kRomSizeOk;
    ShowFailure("The ROM file size is over 64K.", 0);
    return kRomSizeWrong;
}

int16_t CheckRomIds(const RomTags* pTags, const uint8_t* szECProject, const uint8_t* szSysChip, uint8_t bNoIdCheck)
{
    bool bPrjMatch = false;
    Image.bSpecialPrj = 0;
    if (pTags->bPrjFound) {
        bPrjMatch = SameText(szECProject, Text(pTags->szRomPrj));
        if (SameText(szECProject, szSpecialPrj1) || SameText(szECProject, szSpecialPrj2)) Image.bSpecialPrj = 1;
    }

    if (pTags->bChipFound) {
        bool bChipMatch = bNoIdCheck || SameText(szSysChip, Text(pTags->szRomChip));
        if (!bChipMatch &&
            AskYesNo("The Chip id of ROM file is different with system. Continue(Y/N)? n") != kAnswerYes) {
            return kRomDeclined;
        }
    }

    if (!bPrjMatch && pTags->bVerFound &&
        AskYesNo("The project name of ROM file is different with system. Continue(Y/N)? n") != kAnswerYes) {
        return kRomDeclined;
    }

    if (!pTags->bVerFound) {
        ShowFailure("ROM file is not correct !", 0);
        return kRomNotCorrect;
    }
    return kRomAccepted;
}

int16_t AskYesNo(const char* szQuestion)
{
    GotoCell(kStatusCol, kStatusRow);
    ConWrite("%s", szQuestion);
    if (ReadAnswerKey() != kScanY) return kAnswerNo;
    GotoCell(kStatusCol, kStatusRow);
    ConWrite("%71s", "");
    return kAnswerYes;
}

int16_t AllocBanks(uint8_t bFlashSize)
{
    int16_t iBanks = CountBanks(bFlashSize);
    // What was obtained stays recorded, so FreeBanks releases it after a failure too.
    for (int16_t i = 0; i < iBanks; i++) {
        Image.pbBank[i] = AllocBlock(kBankBytes);
        if (Image.pbBank[i] == kNoBlock) return kBanksFailed;
    }
    for (int16_t i = 0; i < iBanks; i++) {
        Image.pbReadBack[i] = AllocBlock(kBankBytes);
        if (Image.pbReadBack[i] == kNoBlock) return kBanksFailed;
    }
    return kBanksOk;
}

int16_t LoadBanks(HFILE fpRom, uint8_t bFlashSize)
{
    for (int16_t i = 0; i < kMaxBanks; i++) {
        if (Image.pbBank[i] != kNoBlock) FillBlock(Image.pbBank[i], kFill);
        if (Image.pbReadBack[i] != kNoBlock) FillBlock(Image.pbReadBack[i], kFill);
    }

    int16_t iBanks = CountBanks(bFlashSize);
    uint16_t wCheckSum = 0;
    for (int16_t i = 0; i < iBanks; i++) {
        HBLOCK hBank = Image.pbBank[i];
        if (hBank == kNoBlock) break;
        uint16_t wGot = ReadFileToBlock(fpRom, hBank, 0, kBankBytes);
        for (uint16_t w = 0; w < wGot; w++) wCheckSum = static_cast<uint16_t>(wCheckSum + PeekBlock(hBank, w));
        // After a short read the rest of the image stays erased, even if a retry would deliver.
        if (wGot < kBankBytes) break;
    }
    // A read error looks like the end of the file; only the file can tell them apart.
    if (FileFailed(fpRom)) {
        ShowFailure("ROM file is not correct !", 0);
        return kRomNotCorrect;
    }
    PrintAt(kCheckSumCol, kCheckSumRow, "%04X", static_cast<unsigned int>(wCheckSum));
    return kRomLoaded;
}

void FreeBanks()
{
    for (int16_t i = 0; i < kMaxBanks; i++) {
        if (Image.pbBank[i] != kNoBlock) FreeBlock(Image.pbBank[i]);
        if (Image.pbReadBack[i] != kNoBlock) FreeBlock(Image.pbReadBack[i]);
        Image.pbBank[i] = kNoBlock;
        Image.pbReadBack[i] = kNoBlock;
    }
}
