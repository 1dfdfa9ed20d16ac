#include "sim/liveview.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sim/cp437.h"

namespace sim {

namespace {

// PC palette index to ANSI colour number (the PC puts blue and red the other
// way round).
const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void WriteAll(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string LiveView::Render(const Screen& screen)
{
    std::string out = "\x1b[?25l\x1b[H";
    int current = -1;
    for (int r = 1; r <= Screen::kRows; r++) {
        for (int c = 1; c <= Screen::kColumns; c++) {
            const Screen::Cell& cell = screen.At(c, r);
            if (cell.attr != current) {
                current = cell.attr;
                int fg = current & 0x0F;
                int bg = (current >> 4) & 0x07;
                out += "\x1b[0;";
                out += std::to_string((fg & 8 ? 90 : 30) + kAnsi[fg & 7]);
                out += ';';
                out += std::to_string(40 + kAnsi[bg]);
                out += 'm';
            }
            out += Cp437Glyph(cell.ch);
        }
        out += "\x1b[0m";
        current = -1;
        if (r < Screen::kRows) out += "\r\n";
    }
    out += "\x1b[" + std::to_string(screen.Row()) + ";" + std::to_string(screen.Col()) + "H";
    return out;
}

LiveView::Style LiveView::StyleFromEnvironment()
{
    const char* term = std::getenv("TERM");
    const char* noColour = std::getenv("NO_COLOR");
    if ((noColour != nullptr && *noColour != 0) || (term != nullptr && std::strcmp(term, "dumb") == 0)) return Style::kPlain;
    return Style::kColour;
}

std::string LiveView::RenderPlain(const Screen& screen)
{
    std::string out;
    for (int r = 1; r <= Screen::kRows; r++) {
        std::string row = screen.RowText(r);
        row.erase(row.find_last_not_of(' ') + 1);
        out += row + "\n";
    }
    return out;
}

void LiveView::Refresh(const Screen& screen, bool force)
{
    TimePoint now = now_();
    bool plain = style_ == Style::kPlain;
    if (!started_ && !force) {
        // A run's first write is seldom its whole screen: the rest of the
        // screen still shows what the last run left. The first frame waits
        // one colour frame's pace, so that the screen being drawn is seen.
        if (!plain) WriteAll(fd_, "\x1b[2J");
        started_ = true;
        last_ = now;
        return;
    }
    // A forced colour frame is drawn even unchanged: it also puts the cursor where it now is.
    if (screen.Generation() == drawn_ && (plain || !force)) return;
    bool first = drawn_ == ~0ull && !printed_;
    if (!force && now - last_ < (plain && !first ? kPlainFrame : kFrame)) return;
    if (plain) {
        // A frame of its own below the last one: a dumb terminal cannot draw over it.
        WriteAll(fd_, (printed_ ? "\n" : "") + RenderPlain(screen));
        printed_ = true;
    } else {
        if (!started_) WriteAll(fd_, "\x1b[2J");
        WriteAll(fd_, Render(screen));
    }
    started_ = true;
    drawn_ = screen.Generation();
    last_ = now;
}

void LiveView::Suspend()
{
    if (!started_) return;
    if (style_ == Style::kColour) WriteAll(fd_, "\x1b[0m\x1b[?25h\x1b[26;1H\r\n");
    drawn_ = ~0ull;
}

void LiveView::Finish()
{
    if (!started_) return;
    if (style_ == Style::kColour) WriteAll(fd_, "\x1b[0m\x1b[?25h\x1b[26;1H\r\n");
    started_ = false;
}

}  // namespace sim
