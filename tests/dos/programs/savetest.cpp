// SAVETEST NAME TEXT: saves TEXT whole as NAME, as the read-back saves
// ECRom.bin, and says whether it is in place.
#include <cstring>

#include "platform/platform.h"

int ProgramMain(int iArgc, char** ppszArgv)
{
    if (iArgc < 3) return 2;
    uint16_t wLength = static_cast<uint16_t>(strlen(ppszArgv[2]));
    HBLOCK hText = AllocBlock(wLength + 1);
    if (hText == kNoBlock) return 3;
    for (uint16_t w = 0; w < wLength; w++) PokeBlock(hText, w, static_cast<uint8_t>(ppszArgv[2][w]));
    HFILE hFile = CreateFileWhole(ppszArgv[1]);
    bool bSaved = hFile != kNoFile && WriteFileFromBlock(hFile, hText, 0, wLength) == wLength && CommitFile(hFile) == 1;
    FreeBlock(hText);
    StdPrint(bSaved ? "SAVED\n" : "NOT SAVED\n");
    return bSaved ? 0 : 1;
}
