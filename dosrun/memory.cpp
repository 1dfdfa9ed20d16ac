// The Pc's memory as the program sees it: the CPU's writes, kept in step
// with the polling loops, and the text buffer at B800h mirrored to and from
// the notebook's screen and its trace.
#include <cstring>

#include "dosrun/pc.h"
#include "sim/notebook.h"

namespace dosrun {

void Pc::Write(uint32_t addr, uint32_t value, unsigned bytes)
{
    // Most writes keep nothing and miss the text buffer (the test is the
    // widest write's: the rest find out below): stored here, with no frame.
    bool keep = !poll_.NothingToKeep(addr, bytes) || counted_.Recording();
    if (!keep && addr + 3 - kTextBuffer >= kTextBytes + 3) [[likely]] {
        StoreValue(mem_.data() + addr, value, bytes);
        return;
    }
    WriteKept(addr, value, bytes, keep);
}

void Pc::WriteKept(uint32_t addr, uint32_t value, unsigned bytes, bool keep)
{
    if (keep) {
        poll_.WritingAsked(addr, bytes);
        if (counted_.Recording()) counted_.CpuWrite(addr, value, bytes);
    }
    StoreValue(mem_.data() + addr, value, bytes);
    if (addr + (bytes - 1) - kTextBuffer < kTextBytes + (bytes - 1)) {
        counted_.Spoil();  // a turn that writes the screen is traced: made on the CPU
        TextWritten(addr, bytes);
    }
}

void Pc::LoadScreen()
{
    const sim::Screen& screen = bios_.notebook.screen;
    uint8_t* text = mem_.data() + kTextBuffer;
    for (int r = 1; r <= sim::Screen::kRows; r++) {
        for (int c = 1; c <= sim::Screen::kColumns; c++) {
            const sim::Screen::Cell& cell = screen.At(c, r);
            *text++ = cell.ch;
            *text++ = cell.attr;
        }
    }
}

void Pc::TextWritten(uint32_t addr, size_t n)
{
    sim::Notebook& nb = bios_.notebook;
    sim::Screen& screen = nb.screen;
    bool traced = nb.trace.On();
    uint32_t last = kTextBytes;
    for (uint32_t a = addr; a < addr + n; a++) {
        if (a < kTextBuffer || a >= kTextBuffer + kTextBytes) continue;
        uint32_t cell = (a - kTextBuffer) / 2;
        if (cell == last) continue;
        last = cell;
        const uint8_t* p = mem_.data() + kTextBuffer + 2 * cell;
        screen.SetCell(static_cast<int>(cell % 80) + 1, static_cast<int>(cell / 80) + 1, p[0], p[1]);
        if (!traced) continue;
        bool copy = cell < kTextBytes / 2 - 80 && p[0] == p[160] && p[1] == p[161];
        text_.Written(static_cast<int>(cell), p[0], p[1], copy);
    }
    screenDrawn_ = true;
}

void Pc::TraceText(int toCol, int toRow)
{
    sim::Notebook& nb = bios_.notebook;
    std::vector<TextTrace::Event> events;
    text_.Take(nb.screen.Col(), nb.screen.Row(), toCol, toRow, &events);
    for (const TextTrace::Event& e : events) nb.trace.Text(e.col, e.row, e.attr, e.text.data(), e.text.size());
}

void Pc::Store(uint32_t addr, const uint8_t* pb, size_t n)
{
    if (addr >= kMemBytes) return;
    n = std::min<size_t>(n, kMemBytes - addr);
    // From outside the CPU: a polling loop's record sees the change, and a
    // counted turn being taken without the CPU is cut short at its pause.
    poll_.Writing(addr, static_cast<uint32_t>(n));
    std::memcpy(mem_.data() + addr, pb, n);
    if (addr < kTextBuffer + kTextBytes && addr + n > kTextBuffer) TextWritten(addr, n);
}

std::optional<std::string> Pc::ReadText(uint16_t seg, uint16_t ofs, size_t max) const
{
    std::string s;
    for (uint32_t a = Linear(seg, ofs); s.size() < max && a < kMemBytes; a++) {
        if (mem_[a] == 0) return s;
        s += static_cast<char>(mem_[a]);
    }
    return std::nullopt;
}

void Pc::RefreshViewIfDrawn()
{
    if (screenDrawn_) bios_.ScreenChanged();
}

}  // namespace dosrun
