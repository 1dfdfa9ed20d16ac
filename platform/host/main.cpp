// Entry of a host program: the program runs on the simulated notebook.
#include "platform/host/host.h"

int ProgramMain(int iArgc, char** ppszArgv);

int main(int argc, char** argv)
{
    return host::RunOnNotebook(argc, argv, ProgramMain);
}
