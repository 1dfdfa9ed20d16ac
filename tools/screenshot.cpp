// notebook screenshot: the screen drawn with the console's code page 437 font.
#include "tools/screenshot.h"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "sim/cp437.h"
#include "sim/files.h"
#include "sim/trace_file.h"
#include "sim/machine.h"
#include "tools/machinefile.h"
#include "tools/notebook_tool.h"

namespace tool {

// Turns a simulated notebook's text screen into a PNG. CmdScreenshot takes the screen from the
// machine file or, with --at, has ScreenFromTrace replay a trace up to that time.
// ConsoleFont::Load supplies the glyph rows, DrawScreen paints each cell with them and the palette
// below, and WritePng encodes and saves the pixels. Code page 437 bytes link the steps: the
// trace's UTF-8 glyphs are turned back into them, and the font is indexed by them. Failures leave
// as CommandError, which carries the exit status.
const uint32_t kVgaPalette[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

namespace {

// The code point of one UTF-8 character.
uint32_t CodePoint(const char* utf8)
{
    const auto* s = reinterpret_cast<const unsigned char*>(utf8);
    if (s[0] < 0x80) return s[0];
    // The lead byte gives the length and the later bytes add six bits each: E2 96 88 gives 0x2000
    // | 0x580 | 0x08 = 0x2588. Continuation bytes are not checked, so the caller must pass a
    // complete character.
    if ((s[0] >> 5) == 6) return (s[0] & 0x1Fu) << 6 | (s[1] & 0x3Fu);
    if ((s[0] >> 4) == 14) return (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
    return (s[0] & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
}

// The whole file, gunzipped when it is gzipped.
std::string ReadMaybeGzipped(const std::string& path)
{
    // gzread hands through a file without a gzip header unchanged, so this one path reads both
    // kinds.
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) throw CommandError(kExitNotebookFailed, "cannot read the console font " + path + ": " + std::strerror(errno));
    std::string data;
    char buf[16384];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    // The loop ends on 0 at the end of the data and on a negative count for an error; only this
    // test tells them apart.
    bool failed = n < 0;
    gzclose(f);
    if (failed) throw CommandError(kExitNotebookFailed, "cannot read the console font " + path);
    return data;
}

// A little-endian 32-bit number: 72 B5 4A 86 reads as 0x864AB572. Each char goes through uint8_t
// first, since a signed char of 0x80 or more would spread its sign over the higher bytes. The
// caller checks that four bytes are there.
uint32_t Le32(const std::string& d, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) | static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3])) << 24;
}

}  // namespace

// Reads either PSF header into the same few values, copies the glyph rows, then works out which
// glyph each code page 437 byte shows.
ConsoleFont ConsoleFont::Load(const std::string& path)
{
    std::string d = ReadMaybeGzipped(path);
    auto bad = [&](const std::string& why) { return CommandError(kExitNotebookFailed, "console font " + path + " " + why); };
    ConsoleFont font;
    size_t glyphs = 0, offset = 0, table = 0;
    bool hasTable = false, utf8Table = false;
    // PSF 1 has a four-byte header. A row is one byte, so the glyph's byte count is also its
    // height. Mode 0x03, for example, means 512 glyphs and a table.
    if (d.size() >= 4 && static_cast<uint8_t>(d[0]) == 0x36 && static_cast<uint8_t>(d[1]) == 0x04) {
        uint8_t mode = static_cast<uint8_t>(d[2]);
        font.height_ = static_cast<uint8_t>(d[3]);
        glyphs = mode & 0x01 ? 512 : 256;
        offset = 4;
        hasTable = (mode & 0x06) != 0;
    } else if (d.size() >= 32 && Le32(d, 0) == 0x864AB572) {
        // PSF 2 states its own header length, so the bitmaps are found from that field and not
        // from a fixed 32.
        offset = Le32(d, 8);
        hasTable = Le32(d, 12) & 1;
        glyphs = Le32(d, 16);
        uint32_t charSize = Le32(d, 20);
        // A height too large for int turns negative here and is refused by the range check below.
        font.height_ = static_cast<int>(Le32(d, 24));
        if (Le32(d, 28) != 8 || charSize != static_cast<uint32_t>(font.height_)) throw bad("is not 8 pixels wide");
        utf8Table = true;
    } else {
        throw bad("is no PSF console font");
    }
    // At least 256 glyphs are required because a byte without a table entry uses its own value as
    // the glyph number.
    if (font.height_ < 1 || font.height_ > 32 || glyphs < 256) throw bad("has no 256 glyphs of up to 32 rows");
    // The end of the bitmaps is also where the table starts: 256 glyphs of 16 rows after a 4-byte
    // header put it at 4100.
    table = offset + glyphs * static_cast<size_t>(font.height_);
    if (d.size() < table) throw bad("is cut short");
    font.bits_.assign(d.begin() + static_cast<long>(offset), d.begin() + static_cast<long>(table));

    // Which glyph shows which code point, from the font's own table.
    std::map<uint32_t, int> glyphOfCode;
    if (hasTable) {
        size_t at = table;
        for (size_t g = 0; g < glyphs && at < d.size(); g++) {
            // After a sequence mark, the rest of a glyph's entry describes combinations of
            // characters, which no single byte can ask for, so it is skipped.
            bool sequence = false;
            if (utf8Table) {
                while (at < d.size() && static_cast<uint8_t>(d[at]) != 0xFF) {
                    uint8_t b = static_cast<uint8_t>(d[at]);
                    if (b == 0xFE) sequence = true;
                    size_t len = b == 0xFE ? 1 : b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
                    // emplace keeps the first glyph listed for a code point. The length test keeps
                    // a character cut off by the end of the file from being decoded.
                    if (!sequence && at + len <= d.size()) glyphOfCode.emplace(CodePoint(d.c_str() + at), static_cast<int>(g));
                    at += len;
                }
                at++;
            } else {
                // PSF 1 lists 16-bit little-endian units. The break leaves the position on the
                // 0xFFFF mark, and the step after the loop passes it.
                for (; at + 1 < d.size(); at += 2) {
                    uint32_t u = static_cast<uint8_t>(d[at]) | static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8;
                    if (u == 0xFFFF) break;
                    if (u == 0xFFFE) sequence = true;
                    else if (!sequence) glyphOfCode.emplace(u, static_cast<int>(g));
                }
                at += 2;
            }
        }
    }
    // A font without a table, or without a glyph for a character, is taken to be in code page 437 order.
    for (int b = 0; b < 256; b++) {
        auto it = glyphOfCode.find(CodePoint(sim::Cp437Glyph(static_cast<uint8_t>(b))));
        // Either value is below the glyph count, which Row relies on, as it indexes the bitmaps
        // without a check.
        font.glyphOf_[b] = it != glyphOfCode.end() ? it->second : b;
    }
    return font;
}

Picture DrawScreen(const sim::Screen& screen, const ConsoleFont& font)
{
    Picture p;
    const int cw = Picture::kCellWidth, ch = font.Height();
    p.width = sim::Screen::kColumns * cw;
    p.height = sim::Screen::kRows * ch;
    // With a 16-row font this is 720 x 400 pixels of three bytes, 864000 in all.
    p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
    for (int r = 1; r <= sim::Screen::kRows; r++) {
        for (int c = 1; c <= sim::Screen::kColumns; c++) {
            const sim::Screen::Cell& cell = screen.At(c, r);
            // Attribute 0x1F gives foreground 15, white, on background 1, blue.
            uint32_t fg = kVgaPalette[cell.attr & 0x0F], bg = kVgaPalette[(cell.attr >> 4) & 0x07];
            bool lineGraphics = cell.ch >= 0xC0 && cell.ch <= 0xDF;
            for (int y = 0; y < ch; y++) {
                uint8_t bits = font.Row(cell.ch, y);
                for (int x = 0; x < cw; x++) {
                    bool on = x < 8 ? (bits >> (7 - x)) & 1 : lineGraphics && (bits & 1);
                    uint32_t colour = on ? fg : bg;
                    // Cells count from 1 and pixels from 0. With 16 rows per glyph, the first
                    // pixel of column 3, row 2 is at (16 * 720 + 18) * 3 = 34614.
                    size_t at = ((static_cast<size_t>(r - 1) * ch + y) * p.width + static_cast<size_t>(c - 1) * cw + x) * 3;
                    p.rgb[at] = static_cast<uint8_t>(colour >> 16);
                    p.rgb[at + 1] = static_cast<uint8_t>(colour >> 8);
                    p.rgb[at + 2] = static_cast<uint8_t>(colour);
                }
            }
        }
    }
    return p;
}

void WritePng(const std::string& path, const Picture& picture)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGB;
    // Made in memory and saved whole, as every file of the notebook's: never
    // written into a FIFO or a device, nor left half written.
    png_alloc_size_t size = 0;
    std::vector<uint8_t> png;
    // Without a buffer, libpng only reports the size needed. The row stride of 0 means rows
    // without padding, as DrawScreen lays them out.
    bool ok = png_image_write_to_memory(&image, nullptr, &size, 0, picture.rgb.data(), 0, nullptr);
    if (ok) {
        png.resize(size);
        // Here size goes in as the room available and comes back as the bytes written, the count
        // that is saved.
        ok = png_image_write_to_memory(&image, png.data(), &size, 0, picture.rgb.data(), 0, nullptr);
    }
    if (!ok) {
        std::string why = image.message;
        png_image_free(&image);
        throw CommandError(kExitNotebookFailed, "cannot write " + path + ": " + why);
    }
    try {
        sim::SaveWhole("screenshot", path, png.data(), size);
    } catch (const sim::SaveError& e) {
        throw CommandError(kExitNotebookFailed, e.what());
    }
}

sim::Screen ScreenFromTrace(const std::string& tracePath, uint64_t atUs)
{
    // Plain or gzip-compressed.
    std::string why;
    int fd = sim::OpenRegularForReading(tracePath, &why);
    if (fd < 0) throw CommandError(kExitNotebookFailed, "cannot read the trace " + tracePath + ": " + why);
    sim::TraceReader in;
    if (!in.Open(fd)) throw CommandError(kExitNotebookFailed, "cannot read the trace " + tracePath + ": " + in.Error());
    std::map<std::string, uint8_t> byteOf;
    // Counting down lets the lowest byte win should several share a glyph, since a later
    // assignment replaces an earlier one.
    for (int b = 255; b >= 0; b--) byteOf[sim::Cp437Glyph(static_cast<uint8_t>(b))] = static_cast<uint8_t>(b);

    sim::Screen screen;
    bool anyText = false;
    std::string line;
    while (in.ReadLine(&line)) {
        // <us> text <column> <row> <attribute> <glyphs>
        unsigned long long us = 0;
        unsigned col = 0, row = 0, attr = 0;
        // Events of other kinds do not yield all four values and are passed over.
        if (std::sscanf(line.c_str(), "%llu text %u %u %2X", &us, &col, &row, &attr) != 4) continue;
        anyText = true;
        // An event at exactly atUs is still drawn. Stopping here relies on the trace being in time
        // order. anyText is already set, so a time before the first text gives a blank screen and
        // no error.
        if (us > atUs) break;
        // The glyphs after the one space that ends the attribute.
        size_t at = line.find(' ', line.find(" text ") + 6);
        // In "1500 text 3 4 07 Hi" the three searches stop at 11, 13 and 16, so the glyphs start
        // at 17. Cutting by position keeps their leading spaces.
        at = line.find(' ', at + 1);
        at = line.find(' ', at + 1) + 1;
        std::string bytes;
        for (size_t i = at; i < line.size();) {
            unsigned char b = static_cast<unsigned char>(line[i]);
            size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
            auto it = byteOf.find(line.substr(i, len));
            // An unknown glyph still takes one cell, so the text after it keeps its column.
            bytes += static_cast<char>(it != byteOf.end() ? it->second : '?');
            i += len;
        }
        screen.SetCursor(static_cast<int>(col), static_cast<int>(row));
        screen.Write(bytes.data(), bytes.size(), static_cast<uint8_t>(attr));
    }
    if (!in.Error().empty()) throw CommandError(kExitNotebookFailed, "cannot read the trace " + tracePath + ": " + in.Error());
    if (!anyText) throw CommandError(kExitNotebookFailed, "the trace " + tracePath + " holds no text events to draw the screen from");
    return screen;
}

int CmdScreenshot(const Args& args)
{
    std::string out;
    std::optional<uint64_t> at;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--at") {
            const char* text = i + 1 < args.size() ? args[i + 1].c_str() : "";
            char* end = nullptr;
            errno = 0;
            unsigned long long us = std::strtoull(text, &end, 10);
            // strtoull would accept leading blanks and a minus sign, so the first character must
            // be a digit. The other tests refuse trailing text such as "5x" and values that
            // overflow; a missing value arrives as "" and fails the first.
            if (*text < '0' || *text > '9' || *end != 0 || errno != 0) {
                UsageError("screenshot: --at takes the notebook time in microseconds (see notebook screenshot --help)");
            }
            at = us;
            i++;
        } else if (args[i].rfind("-", 0) == 0 || !out.empty()) {
            // A second file name ends here too.
            UsageError("screenshot: unknown argument " + args[i] + " (see notebook screenshot --help)");
        } else {
            out = args[i];
        }
    }
    if (out.empty()) UsageError("screenshot: give the PNG file to write (see notebook screenshot --help)");
    CheckOwnOutput("screenshot", out);

    std::string path = sim::MachineFilePath();
    sim::Machine m;
    try {
        // Needed in both cases: the file holds the last screen, and with --at it names the trace.
        m = sim::LoadMachineFile(path);
    } catch (const sim::MachineError& e) {
        throw CommandError(kExitBadMachine, "machine file " + path + " " + e.what());
    }
    sim::Screen screen;
    if (at) {
        std::string trace = sim::TraceFilePath(path, m);
        if (trace.empty()) throw CommandError(kExitNotebookFailed, "--at needs a trace, and machine file " + path + " names none (field \"trace\")");
        screen = ScreenFromTrace(trace, *at);
    } else {
        if (!m.screen) throw CommandError(kExitNotebookFailed, "no program has run on the notebook of " + path + ": there is no screen yet");
        screen.Restore(*m.screen);
    }
    // The font is loaded and the picture drawn before WritePng starts, so a font error leaves the
    // output file untouched.
    WritePng(out, DrawScreen(screen, ConsoleFont::Load(CONSOLE_FONT)));
    return kExitOk;
}

}  // namespace tool
