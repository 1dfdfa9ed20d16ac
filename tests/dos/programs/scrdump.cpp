// SCRDUMP FILE: writes the colour text buffer (4000 bytes of character and
// attribute) and the cursor (column, row, counted from 1) to FILE, so a test
// can read what a program left on a real DOS screen.
#include "platform/dos/gate.h"
#include "platform/platform.h"

int ProgramMain(int iArgc, char** ppszArgv)
{
    const uint16_t kCells = 80 * 25;
    if (iArgc < 2) return 2;
    DosRegs r = NewRegs(0x0300);
    DosInterrupt10(&r);
    HBLOCK hDump = AllocBlock(kCells * 2 + 2);
    if (hDump == kNoBlock) return 3;
    for (uint16_t w = 0; w < kCells * 2; w++) PokeBlock(hDump, w, FarPeek(0xB800, w));
    PokeBlock(hDump, kCells * 2, static_cast<uint8_t>((r.edx & 0xFF) + 1));
    PokeBlock(hDump, kCells * 2 + 1, static_cast<uint8_t>(((r.edx >> 8) & 0xFF) + 1));
    HFILE hFile = CreateFileWhole(ppszArgv[1]);
    if (hFile == kNoFile) return 4;
    bool bOk = WriteFileFromBlock(hFile, hDump, 0, kCells * 2 + 2) == kCells * 2 + 2;
    bOk = bOk && CommitFile(hFile) == 1;
    FreeBlock(hDump);
    return bOk ? 0 : 5;
}
