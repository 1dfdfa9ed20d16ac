#include "flash/passes.h"

#include <cstring>

#include "common/places.h"
#include "controllers/ports.h"
#include "flash/flashcmd.h"
#include "image/rom.h"

PassesRecord Passes;

void ResetPasses()
{
    memset(&Passes, 0, sizeof Passes);
}

namespace {

const uint16_t kSignatureBytes = 1024;
// A mark falls after every this many bytes read back (65,536 / 74, rounded down).
const uint16_t kReadBackStep = 885;

const char szReadBackFile[] = "ECRom.bin";
const char szReadDone[] = "Reading finish now ..... Will be Save to file(\"ECRom.bin\")";
const char szSaveFailed[] = "Can not save file ECRom.bin !";
// Padded to the length of szReadDone, so that none of it stays readable behind.
const char szSaveFailedFormat[] = "%-58s";
static_assert(sizeof szReadDone - 1 == 58, "the failure text covers the whole of szReadDone");

// Bytes between marks: the image spread over the progress cells.
int32_t ComputeStep(int32_t lImageSize)
{
    return lImageSize / kProgressCells;
}

// A counter started beyond the step makes the first byte of a pass draw a mark.
uint16_t GetFirstStep(int32_t lStep)
{
    return static_cast<uint16_t>(lStep + kProgressCells);
}

// One more byte of the running pass: true when it takes a mark.
bool CountForMark(int32_t lStep)
{
    uint16_t wOld = Passes.iStep;
    Passes.iStep++;
    if (static_cast<int32_t>(wOld) < lStep) return false;
    Passes.iStep = 0;
    return true;
}

void DrawMark(int16_t iCol)
{
    GotoCell(iCol, kProgressRow);
    ConWrite("%c", kProgressMark);
}

// The next mark goes one cell further, until the last cell, which takes the rest.
int16_t AdvanceCol(int16_t iCol)
{
    return iCol < kProgressLastCol ? static_cast<int16_t>(iCol + 1) : iCol;
}

// A verify pass ends at its first transfer that ran out of its wait.
void VerifyUnit(uint8_t bUnit)
{
    if (Ports.bSecondEcTimedOut) return;
    StartRead(bUnit);
    if (Ports.bSecondEcTimedOut) {
        Passes.bVerifyError = 1;
        return;
    }
    int16_t iBank = bUnit == kUnit0 ? 0 : 2;
    VerifyBank(Image.pbBank[iBank], Image.pbReadBack[iBank]);
    if (Ports.bSecondEcTimedOut) return;
    VerifyBank(Image.pbBank[iBank + 1], Image.pbReadBack[iBank + 1]);
}

}  // namespace

int16_t ProgramBank(HBLOCK hBank, uint8_t bBankNo, uint8_t bSignatureLast)
{
    int32_t lStep = ComputeStep(Image.lImageSize);
    Passes.iStep = GetFirstStep(lStep);

    uint16_t wFirst = 0;
    uint16_t wEnd = kBankBytes;
    if (bBankNo == kSignatureBank) {
        wEnd = kSignatureBytes;
    } else if (bBankNo == 0 && bSignatureLast) {
        wFirst = kSignatureBytes;
    }

    for (uint16_t wOffset = wFirst; wOffset < wEnd; wOffset++) {
        if (senddata68(PeekBlock(hBank, wOffset)) == kSendTimeout) return 0;
        if (Passes.lFlashBytes < Image.lImageSize) Passes.lFlashBytes++;
        if (CountForMark(lStep)) {
            DrawMark(Passes.iProgCol);
            Passes.iProgCol = AdvanceCol(Passes.iProgCol);
            PrintAt(kFlashBytesCol, kFlashBytesRow, "%-ld", Passes.lFlashBytes);
        }
    }
    return 1;
}

int16_t VerifyBank(HBLOCK hBank, HBLOCK hReadBack)
{
    int32_t lStep = ComputeStep(Image.lImageSize);
    Passes.iStep = GetFirstStep(lStep);
    // A red mark tells of a difference since this bank's previous mark only.
    bool bPending = false;

    for (uint16_t wOffset = 0; wOffset < kBankBytes; wOffset++) {
        uint8_t b = static_cast<uint8_t>(readbyte68());
        // An EC that stopped answering will not answer the rest of the pass either.
        if (Ports.bSecondEcTimedOut) {
            Passes.bVerifyError = 1;
            break;
        }
        PokeBlock(hReadBack, wOffset, b);
        if (PeekBlock(hBank, wOffset) != b) {
            Passes.bVerifyError = 1;
            bPending = true;
        }
        if (CountForMark(lStep)) {
            SetFgColor(bPending ? kRed : kWhite);
            bPending = false;
            DrawMark(Passes.iVerifyCol);
            Passes.iVerifyCol = AdvanceCol(Passes.iVerifyCol);
        }
    }
    return Passes.bVerifyError;
}

int16_t ProgramAndVerify(const RunOptionsRecord& Options)
{
    bool b128K = Is128KMode(Options.bFlashSize);
    uint8_t bSignatureLast = Options.bSignatureLast;
    SetFgColor(kWhite);
    PrintAt(1, kProgressRow, "%s", szProgressRow);
    Passes.iStep = 0;
    Passes.iProgCol = kProgressFirstCol;
    Passes.iVerifyCol = kProgressFirstCol;

    SetFgColor(kLightRed);
    PrintAt(kStatusCol, kStatusRow, "Program....  ");
    SetFgColor(kYellow);

    // Only this attempt's transfers count; the verify pass judges what came before.
    ResetPorts();
    StartProgram(kUnit0, bSignatureLast);
    // A command the EC did not take leaves its data phase to chance: the pass has failed.
    if (Ports.bSecondEcTimedOut) return 0;
    if (!ProgramBank(Image.pbBank[0], 0, bSignatureLast)) return 0;
    if (!ProgramBank(Image.pbBank[1], 1, bSignatureLast)) return 0;
    if (b128K) {
        StartProgram(kUnit1, bSignatureLast);
        if (Ports.bSecondEcTimedOut) return 0;
        if (!ProgramBank(Image.pbBank[2], 2, bSignatureLast)) return 0;
        if (!ProgramBank(Image.pbBank[3], 3, bSignatureLast)) return 0;
    }
    if (bSignatureLast) {
        StartSignature();
        if (Ports.bSecondEcTimedOut) return 0;
        if (!ProgramBank(Image.pbBank[0], kSignatureBank, bSignatureLast)) return 0;
    }
    PrintAt(kFlashBytesCol, kFlashBytesRow, "%-8ld", Passes.lFlashBytes);

    SetFgColor(kLightRed);
    PrintAt(kStatusCol, kStatusRow, "Verify....   ");
    Passes.bVerifyError = 0;
    VerifyUnit(kUnit0);
    if (b128K) VerifyUnit(kUnit1);

    GotoCell(kStageMarkCol, kVerifyRow);
    if (Passes.bVerifyError == 0) {
        SetFgColor(kYellow);
        ConWrite("*");
        return 1;
    }
    SetFgColor(kLightRed);
    ConWrite("*");
    return 0;
}

int16_t ReadBackRom()
{
    int16_t iCol = kProgressFirstCol;
    uint16_t wCount = 0;

    SetFgColor(kLightRed);
    PrintAt(kStatusCol, kStatusRow, "Reading ROM....   ");
    StartRead(kUnit0);
    // A backup of bytes the EC never sent would be worse than none.
    if (Ports.bSecondEcTimedOut) return kReadBackFailed;
    FillBlock(Image.pbReadBack[0], 0xFF);
    FillBlock(Image.pbReadBack[1], 0xFF);
    for (int16_t iBuffer = 0; iBuffer < 2; iBuffer++) {
        HBLOCK hReadBack = Image.pbReadBack[iBuffer];
        for (uint16_t wOffset = 0; wOffset < kBankBytes; wOffset++) {
            uint8_t b = static_cast<uint8_t>(readbyte68());
            if (Ports.bSecondEcTimedOut) return kReadBackFailed;
            PokeBlock(hReadBack, wOffset, b);
            if (++wCount == kReadBackStep) {
                wCount = 0;
                SetFgColor(kWhite);
                DrawMark(iCol);
                iCol = AdvanceCol(iCol);
            }
        }
    }

    SetFgColor(kYellow);
    PrintAt(kStatusCol, kStatusRow, "%s", szReadDone);

    // A file that could not be made whole must not pass for a saved one, nor cost the older backup.
    HFILE hFile = CreateFileWhole(szReadBackFile);
    bool bSaved = hFile != kNoFile;
    if (bSaved) {
        bSaved = WriteFileFromBlock(hFile, Image.pbReadBack[0], 0, kBankBytes) == kBankBytes;
        bSaved = WriteFileFromBlock(hFile, Image.pbReadBack[1], 0, kBankBytes) == kBankBytes && bSaved;
        if (bSaved) {
            bSaved = CommitFile(hFile) != 0;
        } else {
            DiscardFile(hFile);
        }
    }
    if (!bSaved) {
        SetFgColor(kLightRed);
        PrintAt(kStatusCol, kStatusRow, szSaveFailedFormat, szSaveFailed);
        return kReadBackNotSaved;
    }
    return kReadBackSaved;
}
