/*
 * Address bytes written at offsets 0 to 3 select which configuration register the data window at
 * offsets 4 to 7 reaches.
 */
#include "sim/pci.h"

namespace sim {

// With address 0x8000F880, offset 5 reaches 0x80 + 1 = 0x81. Masking with 0xFC aligns the register
// to four bytes, so the window ends at 0xFF at most.
int PciConfig::Target(uint16_t offset) const
{
    if (offset < 4 || !(address_ & kEnable)) return -1;
    if ((address_ & 0x00FFFF00) != kLpcBridge) return -1;
    return static_cast<int>((address_ & 0xFC) + (offset - 4));
}

uint8_t PciConfig::Read(uint16_t offset)
{
    if (offset < 4) return static_cast<uint8_t>(address_ >> (8 * offset));
    int t = Target(offset);
    return t < 0 ? 0xFF : config_[t];
}

void PciConfig::Write(uint16_t offset, uint8_t value)
{
    if (offset < 4) {
        uint32_t shift = 8 * offset;
        address_ = (address_ & ~(0xFFu << shift)) | static_cast<uint32_t>(value) << shift;
        return;
    }
    int t = Target(offset);
    if (t >= 0) config_[t] = value;
}

bool PciConfig::WriteWide(uint16_t offset, uint32_t value, int bytes)
{
    if (offset == 0 && bytes == 4) {
        address_ = value;
        return true;
    }
    for (int i = 0; i < bytes; i++) Write(static_cast<uint16_t>(offset + i), static_cast<uint8_t>(value >> (8 * i)));
    return true;
}

}  // namespace sim
