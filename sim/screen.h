// The 80 x 25 colour text screen and its BIOS cursor.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <vector>

namespace sim {

// The screen as it is kept between runs: text and attributes per row.
struct ScreenImage {
    int cursorCol = 1;
    int cursorRow = 1;
    std::vector<std::string> rows;   // 25 rows of 80 cells, UTF-8
    std::vector<std::string> attrs;  // 25 rows of 160 hex digits

    bool operator==(const ScreenImage&) const = default;
};

class Screen {
public:
    static constexpr int kColumns = 80;
    static constexpr int kRows = 25;
    static constexpr uint8_t kBlankAttr = 0x07;

    struct Cell {
        uint8_t ch = 0x20;
        uint8_t attr = kBlankAttr;
    };

    Screen() { Clear(); }

    void Clear();
    // Positions count from 1.
    void SetCursor(int col, int row);
    int Col() const { return col_; }
    int Row() const { return row_; }
    // Bytes written at the cursor as the PC's text screen takes them
    // (platform/textflow.h): DOS's standard output, and a trace's text events
    // played back. The programs' console writes go through the platform's
    // console, which ends with WrittenTo.
    void Write(const char* pb, size_t n, uint8_t attr);
    // Every row up by one, the bottom one blank.
    void ScrollUp();
    // Where a console write left the cursor: no positioning of its own.
    void WrittenTo(int col, int row)
    {
        col_ = col;
        row_ = row;
        generation_++;
    }
    // One cell set directly, as a program writing the text buffer does; the
    // cursor stays where it is.
    void SetCell(int col, int row, uint8_t ch, uint8_t attr)
    {
        cells_[row - 1][col - 1] = Cell{ch, attr};
        generation_++;
    }

    const Cell& At(int col, int row) const { return cells_[row - 1][col - 1]; }
    // The row's characters as raw bytes and its attributes.
    std::string RowBytes(int row) const;
    std::string RowText(int row) const;   // UTF-8 glyphs
    std::string RowAttrs(int row) const;  // 160 hex digits

    ScreenImage Image() const;
    void Restore(const ScreenImage& image);

    // Counts writes, so a viewer can tell when to redraw.
    uint64_t Generation() const { return generation_; }
    // Counts cursor positionings, so tests can tell a wrap from a move.
    uint64_t CursorMoves() const { return cursorMoves_; }

private:
    std::array<std::array<Cell, kColumns>, kRows> cells_;
    int col_ = 1;
    int row_ = 1;
    uint64_t generation_ = 0;
    uint64_t cursorMoves_ = 0;
};

}  // namespace sim
