#include "common/options.h"

#include <cstring>

RunOptionsRecord RunOptions;

void ResetRunOptions()
{
    memset(&RunOptions, 0, sizeof RunOptions);
    RunOptions.bFlashSize = kFlash64K;
    RunOptions.bAutoload = kAutoloadNone;
}
