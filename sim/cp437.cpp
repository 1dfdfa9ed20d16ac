#include "sim/cp437.h"

#include <array>

#include "platform/cp437.h"

namespace sim {

namespace {

// UTF-8 of each byte's Unicode character in the one code page 437 table;
// made on first use, as other files' static tables read it.
const std::array<std::string, 256>& Glyphs()
{
    static const std::array<std::string, 256> kGlyphs = [] {
        std::array<std::string, 256> glyphs;
        for (int b = 0; b < 256; b++) {
            uint16_t w = kCp437Unicode[b];
            std::string& s = glyphs[b];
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
        }
        return glyphs;
    }();
    return kGlyphs;
}

}  // namespace

const char* Cp437Glyph(uint8_t b)
{
    return Glyphs()[b].c_str();
}

std::string Cp437ToUtf8(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) out += Glyphs()[c];
    return out;
}

}  // namespace sim
