// Entry of a host program: the program runs on the simulated notebook.
#include "rig/rig.h"

int ProgramMain(int iArgc, char** ppszArgv);

int main(int argc, char** argv)
{
    return rig::RunMain(argc, argv, ProgramMain);
}
