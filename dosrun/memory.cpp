// The Pc's memory as the program sees it: the CPU's writes, kept in step
// with the polling loops, and the text buffer at B800h mirrored to and from
// the notebook's screen and its trace.
#include <cstring>

#include "dosrun/pc.h"
#include "platform/host/host.h"
#include "sim/notebook.h"

namespace dosrun {

// One width at a time, so that each is as cheap as a write made inline.
template <unsigned kBytes>
void Pc::WriteOf(uint32_t addr, uint32_t value)
{
    poll_.Writing(addr, kBytes);
    std::memcpy(mem_.data() + addr, &value, kBytes);  // the host is little-endian, as the PC
    if (addr + (kBytes - 1) - kTextBuffer < kTextBytes + (kBytes - 1)) TextWritten(addr, kBytes);
}

void Pc::Write(uint32_t addr, uint32_t value, unsigned bytes)
{
    // Most writes keep nothing and miss the text buffer (the test is the
    // widest write's: the rest find out below): stored here, with no frame.
    if (poll_.NothingToKeep(addr, bytes) && addr + 3 - kTextBuffer >= kTextBytes + 3) [[likely]] {
        uint8_t* p = mem_.data() + addr;
        if (bytes == 1) {
            *p = static_cast<uint8_t>(value);
        } else if (bytes == 2) {
            uint16_t v = static_cast<uint16_t>(value);
            std::memcpy(p, &v, 2);
        } else {
            std::memcpy(p, &value, 4);
        }
        return;
    }
    WriteKept(addr, value, bytes);
}

void Pc::WriteKept(uint32_t addr, uint32_t value, unsigned bytes)
{
    if (bytes == 1) {
        WriteOf<1>(addr, value);
    } else if (bytes == 2) {
        WriteOf<2>(addr, value);
    } else {
        WriteOf<4>(addr, value);
    }
}

void Pc::LoadScreen()
{
    const sim::Screen& screen = host::Current().screen;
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
    sim::Notebook& nb = host::Current();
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
    sim::Notebook& nb = host::Current();
    std::vector<TextTrace::Event> events;
    text_.Take(nb.screen.Col(), nb.screen.Row(), toCol, toRow, &events);
    for (const TextTrace::Event& e : events) nb.trace.Text(e.col, e.row, e.attr, e.text.data(), e.text.size());
}

void Pc::Store(uint32_t addr, const uint8_t* pb, size_t n)
{
    if (addr >= kMemBytes) return;
    n = std::min<size_t>(n, kMemBytes - addr);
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
    if (screenDrawn_) host::RefreshView();
}

}  // namespace dosrun
