// ZORNAVEX: the second EC's flasher. Its main routine is one straight
// sequence of steps.
int ProgramMain(int iArgc, char** ppszArgv)
{
    (void)iArgc;
    (void)ppszArgv;
    return 0;
}
