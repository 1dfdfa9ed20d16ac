// The command line parser: fills the run options.
#pragma once

#include <cstdint>

#include "common/options.h"

// 1 when the command line is accepted, 0 when it is rejected. "/ah" prints
// the help and ends the program with exit status 1.
int16_t ParseOptions(int16_t iArgc, char** ppszArgv);
