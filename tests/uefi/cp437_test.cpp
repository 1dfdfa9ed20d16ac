// The code page 437 table the UEFI console draws with, against the UTF-8 the
// simulated screen shows and reads its cells in (the host build's screens).
#include <gtest/gtest.h>

#include <string>

#include "platform/cp437.h"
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
        EXPECT_EQ(Utf8Of(kCp437Unicode[b]), sim::Cp437Glyph(static_cast<uint8_t>(b))) << "byte " << b;
    }
}

}  // namespace
