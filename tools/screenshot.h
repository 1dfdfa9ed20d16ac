// notebook screenshot: the text screen as a picture in the VGA text look.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/screen.h"

namespace tool {

// A bitmap console font (PSF 1 or 2, gzipped or not), 8 pixels wide.
class ConsoleFont {
public:
    // Throws CommandError naming the file when it cannot be read or is no such font.
    static ConsoleFont Load(const std::string& path);

    int Height() const { return height_; }
    // Row y of the glyph a code page 437 byte shows as: bit 7 is the left pixel.
    uint8_t Row(uint8_t ch, int y) const { return bits_[static_cast<size_t>(glyphOf_[ch]) * height_ + y]; }

private:
    int height_ = 0;
    std::vector<uint8_t> bits_;  // height_ bytes per glyph
    int glyphOf_[256] = {};
};

// The VGA's 16 colours as 0xRRGGBB.
extern const uint32_t kVgaPalette[16];

// The screen in VGA text mode: 80 x 25 cells of 9 x 16 pixels, each pixel
// its cell's foreground (attribute bits 0-3) or background (bits 4-6; bit 7,
// blink, is not shown). The ninth column repeats the eighth for the line
// graphics 0xC0 to 0xDF and is background elsewhere, as the VGA does.
struct Picture {
    static constexpr int kCellWidth = 9;
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
};
Picture DrawScreen(const sim::Screen& screen, const ConsoleFont& font);

// Writes the picture as a PNG file; CommandError when it cannot.
void WritePng(const std::string& path, const Picture& picture);

// The screen as it stood at notebook time atUs of a trace: its text events
// up to then, drawn on a blank screen. CommandError when the trace cannot be
// read or holds no text events.
sim::Screen ScreenFromTrace(const std::string& tracePath, uint64_t atUs);

}  // namespace tool
