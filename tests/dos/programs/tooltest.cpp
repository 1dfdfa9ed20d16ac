// TOOLTEST NAME: runs NAME through the command interpreter as the flasher's
// external tool step does, and says whether it could be started.
#include "platform/platform.h"

int ProgramMain(int iArgc, char** ppszArgv)
{
    if (iArgc < 2) return 2;
    if (RunProgram(ppszArgv[1]) != 1) {
        StdPrint("TOOL NOT STARTED\n");
        return 1;
    }
    StdPrint("TOOL STARTED\n");
    return 0;
}
