// Placeholder: the program, verify and read-back passes are being written.
#include "flash/engine.h"

#include <cstring>

EngineRecord Engine;

void ResetEngine()
{
    memset(&Engine, 0, sizeof Engine);
}
