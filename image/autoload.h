// The autoload patch of bank 0.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Changes at most two bytes of bank 0 and writes at most one message.
void PatchAutoLoad(HBLOCK hBank0, uint8_t bAutoload, uint8_t bFlashSize);
