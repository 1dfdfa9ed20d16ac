#include "sim/keys.h"

#include "platform/scancodes.h"

namespace sim {

uint8_t ScanCodeOf(uint8_t c)
{
    return c < sizeof kScanCodeOfChar ? kScanCodeOfChar[c] : 0;
}

}  // namespace sim
