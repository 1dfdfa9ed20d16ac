// Code page 437 bytes as the glyphs a PC shows for them.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// UTF-8 for one byte as the screen shows it (0x00 shows as a space).
const char* Cp437Glyph(uint8_t b);
std::string Cp437ToUtf8(const std::string& bytes);

}  // namespace sim
