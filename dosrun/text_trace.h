// The DOS program's writes into the text buffer, read back as the console
// writes that made them, so that the trace shows them as the host build's
// console does: one text event per write of the console, at the cursor it
// began at, with its attribute and its bytes.
//
// The DOS console writes cells one after another from the cursor and places
// the BIOS cursor when it is done; the host console traces what it was asked
// to write. So the cells written between two services (or port accesses) are
// walked from the cursor: a cell where the walk stands goes on the event
// (a full row wraps to the next); a cell one row below, at the start of the
// row or both stands for LF, CR or CR LF; the whole screen copied one row up
// with a blank last row is the scroll of a line feed on the last row (or of
// the wrap that ended there); the cursor placed one row straight down after
// the last cell is a line feed. Any other cell, or another attribute, begins
// a new event where it is. A line feed on the last row with no cell before
// it takes the attribute of the last cell written. A console write that
// writes no cell and scrolls nothing leaves no trace: its cursor move cannot
// be told from a placed one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dosrun {

class TextTrace {
public:
    static constexpr int kColumns = 80;
    static constexpr int kRows = 25;
    static constexpr int kCells = kColumns * kRows;

    struct Event {
        int col;
        int row;
        uint8_t attr;
        std::string text;
        bool operator==(const Event&) const = default;
    };

    // A cell (0 .. kCells-1) was given ch and attr; copy says it now holds
    // what the cell one row below holds.
    void Written(int cell, uint8_t ch, uint8_t attr, bool copy)
    {
        if (!writes_.empty() && writes_.back().cell == cell) {
            writes_.back() = Write{cell, ch, attr, copy};
            return;
        }
        writes_.push_back(Write{cell, ch, attr, copy});
    }
    bool Pending() const { return !writes_.empty(); }

    // The writes since the last call, read from the cursor (col, row); where
    // the program then places the cursor at (toCol, toRow), or 0 when it does
    // not. Events go to out.
    void Take(int col, int row, int toCol, int toRow, std::vector<Event>* out);

private:
    struct Write {
        int cell;
        uint8_t ch;
        uint8_t attr;
        bool copy;
    };
    // The writes from i on are a whole scroll of the screen by one row.
    bool ScrollAt(size_t i) const;

    std::vector<Write> writes_;
    uint8_t lastAttr_ = 0x07;
};

}  // namespace dosrun
