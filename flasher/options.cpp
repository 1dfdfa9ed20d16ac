// Placeholder: the command line parser is being written.
#include "flasher/options.h"

#include <cstring>

RunOptionsRecord RunOptions;

void ResetRunOptions()
{
    memset(&RunOptions, 0, sizeof RunOptions);
    RunOptions.bFlashSize = kFlash64K;
}
