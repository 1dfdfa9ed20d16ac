// The UEFI console's code page 437 table against the simulated screen's,
// which the host build's screens are written in.
#include <gtest/gtest.h>

#include <string>

#include "platform/uefi/cp437.h"
#include "sim/cp437.h"

namespace {

std::string Utf8Of(uint16_t w)
{
    std::string s;
    if (w < 0x80) {
        s += static_cast<char>(w);
    } else if (w < 0x800) {
        s += static_cast<char>(0xC0 | w >> 6);
        s += static_cast<char>(0x80 | (w & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | w >> 12);
        s += static_cast<char>(0x80 | (w >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (w & 0x3F));
    }
    return s;
}

TEST(UefiCp437, EveryByteShowsAsTheHostScreenShowsIt)
{
    for (int b = 0; b < 256; b++) {
        EXPECT_EQ(Utf8Of(uefi::g_awCp437[b]), sim::Cp437Glyph(static_cast<uint8_t>(b))) << "byte " << b;
    }
}

}  // namespace
