// ARGSTEST WORD...: prints how many words the program was given and each
// word on a line of its own, so a test sees the command line it took.
#include "platform/platform.h"

int ProgramMain(int iArgc, char** ppszArgv)
{
    StdPrint("%d\n", iArgc - 1);
    for (int i = 1; i < iArgc; i++) StdPrint("%s\n", ppszArgv[i]);
    return 0;
}
