/*
 * Holds an 80 by 25 grid of character and attribute cells with a cursor counted from 1, and turns
 * it into a saved image and back. Text goes through FlowText, which decides the positions and
 * calls back here to store a cell or scroll. Saving writes characters as UTF-8 glyphs and
 * attributes as hex digits, and Restore looks each glyph up in a reverse table.
 */
#include "sim/screen.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include "platform/textflow.h"
#include "sim/cp437.h"

namespace sim {

void Screen::Clear()
{
    for (auto& row : cells_) row.fill(Cell{});
    col_ = row_ = 1;
    generation_++;
}

void Screen::SetCursor(int col, int row)
{
    // A position off the screen is ignored whole and not counted, so a bad cursor in a saved image
    // leaves the current one.
    if (col < 1 || col > kColumns || row < 1 || row > kRows) return;
    cursorMoves_++;
    col_ = col;
    row_ = row;
}

void Screen::ScrollUp()
{
    // Going from the top down, each row is copied before it is overwritten.
    for (int r = 0; r + 1 < kRows; r++) cells_[r] = cells_[r + 1];
    cells_[kRows - 1].fill(Cell{});
    generation_++;
}

void Screen::Write(const char* pb, size_t n, uint8_t attr)
{
    int16_t col = static_cast<int16_t>(col_);
    int16_t row = static_cast<int16_t>(row_);
    FlowText(
        &col, &row, pb, n, attr, [this](int16_t c, int16_t r, uint8_t ch, uint8_t a) { cells_[r - 1][c - 1] = Cell{ch, a}; },
        [this] { ScrollUp(); });
    // Stored directly and not through SetCursor, so the text's own advance does not count in
    // cursorMoves_.
    col_ = col;
    row_ = row;
    generation_++;
}

std::string Screen::RowBytes(int row) const
{
    std::string s;
    for (const Cell& c : cells_[row - 1]) s += static_cast<char>(c.ch);
    return s;
}

std::string Screen::RowText(int row) const
{
    return Cp437ToUtf8(RowBytes(row));
}

std::string Screen::RowAttrs(int row) const
{
    // Two upper-case hex digits a cell; every save writes the whole screen.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(2 * kColumns);
    for (const Cell& c : cells_[row - 1]) {
        s += kHex[c.attr >> 4];
        s += kHex[c.attr & 0x0F];
    }
    return s;
}

ScreenImage Screen::Image() const
{
    ScreenImage image;
    image.cursorCol = col_;
    image.cursorRow = row_;
    for (int r = 1; r <= kRows; r++) {
        image.rows.push_back(RowText(r));
        image.attrs.push_back(RowAttrs(r));
    }
    return image;
}

namespace {

// Code page 437 backwards: the lowest code drawn as a glyph (0, drawn as a
// blank, stands for the blank 0x20). Every boot reads a whole screen of them.
const std::map<std::string_view, uint8_t> kCodeOfGlyph = [] {
    std::map<std::string_view, uint8_t> codes;
    // emplace keeps the first entry for a glyph, so the ascending loop lets the lowest code win.
    for (int k = 0; k < 256; k++) codes.emplace(Cp437Glyph(static_cast<uint8_t>(k)), static_cast<uint8_t>(k == 0 ? 0x20 : k));
    return codes;
}();

}  // namespace

void Screen::Restore(const ScreenImage& image)
{
    // The screen as the last program left it; a boot does not clear it.
    for (int r = 0; r < kRows && r < static_cast<int>(image.attrs.size()); r++) {
        const std::string& a = image.attrs[r];
        // Both digits must be there: an odd last digit is skipped and its cell keeps its
        // attribute.
        for (int c = 0; c < kColumns && 2 * c + 1 < static_cast<int>(a.size()); c++) {
            cells_[r][c].attr = static_cast<uint8_t>(std::strtoul(a.substr(2 * c, 2).c_str(), nullptr, 16));
        }
    }
    for (int r = 0; r < kRows && r < static_cast<int>(image.rows.size()); r++) {
        const std::string& t = image.rows[r];
        int c = 0;
        for (size_t i = 0; i < t.size() && c < kColumns;) {
            unsigned char b = static_cast<unsigned char>(t[i]);
            // The lead byte gives the glyph's length: 0xE2 >> 4 is 14, so 3 bytes. i counts bytes
            // while c counts cells.
            size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
            // A glyph outside the table, or one cut off by the end of the row, becomes a blank.
            auto found = kCodeOfGlyph.find(std::string_view(t).substr(i, len));
            cells_[r][c++].ch = found == kCodeOfGlyph.end() ? 0x20 : found->second;
            i += len;
        }
    }
    SetCursor(image.cursorCol, image.cursorRow);
}

}  // namespace sim
