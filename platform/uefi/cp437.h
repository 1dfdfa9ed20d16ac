// Code page 437, the character set of the PC text screen, in Unicode.
#pragma once

#include <cstdint>

namespace uefi {

extern const uint16_t g_awCp437[256];

}  // namespace uefi
