/*
 * Reads a flat list of cell writes as console text in one pass. Take walks writes_ in order with a
 * cursor of its own, asks ScrollAt whether a full-screen scroll starts at the current write and
 * Bridge whether a jump is a line ending, then empties the list. Between calls only lastAttr_
 * carries over.
 */
#include "dosrun/text_trace.h"

#include <optional>

namespace dosrun {

namespace {

// What moves the console from (col, row) to (toCol, toRow) without writing:
// LF, CR or CR LF, or nothing that does.
std::optional<std::string> Bridge(int col, int row, int toCol, int toRow)
{
    if (toCol == col && toRow == row + 1) return "\n";
    if (toCol == 1 && col != 1 && toRow == row) return "\r";
    if (toCol == 1 && col != 1 && toRow == row + 1) return "\r\n";
    return std::nullopt;
}

}  // namespace

// A scroll is 2000 writes in a row, to cells 0 to 1999 in order: the first 1920 must be copies,
// the last 80 spaces with attribute 0x07.
bool TextTrace::ScrollAt(size_t i) const
{
    if (writes_.size() - i < static_cast<size_t>(kCells)) return false;
    for (int k = 0; k < kCells; k++) {
        const Write& w = writes_[i + k];
        if (w.cell != k) return false;
        if (k < kCells - kColumns ? !w.copy : w.ch != 0x20 || w.attr != 0x07) return false;
    }
    return true;
}

void TextTrace::Take(int col, int row, int toCol, int toRow, std::vector<Event>* out)
{
    int wc = col, wr = row;
    bool scrollDue = false;  // a wrap past the last row, whose scroll comes next
    bool open = false;
    Event ev{};
    auto close = [&] {
        if (open) out->push_back(ev);
        open = false;
    };
    auto begin = [&](int c, int r, uint8_t attr, const std::string& text) {
        close();
        ev = Event{c, r, attr, text};
        open = true;
    };
    auto advance = [&] {
        if (++wc > kColumns) {
            wc = 1;
            // Row 26 is held at 25, and scrollDue lets the scroll that follows pass without adding
            // a second line feed.
            if (++wr > kRows) {
                wr = kRows;
                scrollDue = true;
            }
        }
    };
    for (size_t i = 0; i < writes_.size(); i++) {
        if (writes_[i].cell == 0 && writes_[i].copy && ScrollAt(i)) {
            if (!scrollDue) {
                // A line feed on the last row.
                if (open) {
                    ev.text += '\n';
                } else {
                    begin(wc, wr, lastAttr_, "\n");
                }
            }
            scrollDue = false;
            // The loop's own i++ steps over the last of the 2000 writes.
            i += kCells - 1;
            continue;
        }
        scrollDue = false;
        const Write& w = writes_[i];
        // Cell 85 is column 6 of row 2.
        int c = w.cell % kColumns + 1, r = w.cell / kColumns + 1;
        std::string ch(1, static_cast<char>(w.ch));
        std::optional<std::string> bridge = c == wc && r == wr ? std::string() : Bridge(wc, wr, c, r);
        if (open && w.attr == ev.attr && bridge) {
            ev.text += *bridge + ch;
        } else if (!open && bridge) {
            begin(wc, wr, w.attr, *bridge + ch);
        } else {
            begin(c, r, w.attr, ch);
        }
        wc = c;
        wr = r;
        advance();
        lastAttr_ = w.attr;
    }
    if (open && toCol == wc && toRow == wr + 1) ev.text += '\n';  // the cursor placed one row straight down
    close();
    writes_.clear();
}

}  // namespace dosrun
