// Linked into a program that takes no arguments (TALMOR ignores its command
// line): no tail to read, so nothing of the command line can be refused, and
// the parser and its CMDLINE search stay out of the program.
#include <cstdint>

bool ReadCommandLine(int16_t* piArgc, char*** pppszArgv)
{
    static char szNoName[] = "";
    static char* apszArgv[] = {szNoName, nullptr};
    *piArgc = 1;
    *pppszArgv = apszArgv;
    return true;
}
