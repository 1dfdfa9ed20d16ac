// The screen image saved in the machine file and the trace's line format.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/platform.h"
#include "sim/cp437.h"
#include "sim/screen.h"
#include "tests/support/notebook_fixture.h"

namespace {

using testing_support::Event;
using testing_support::Kind;

// Checks two text forms: the screen image, with its UTF-8 rows and hexadecimal attributes, and the
// lines of the trace. The screen tests write raw code page 437 bytes and compare the image, or the
// cells restored from it. The trace tests make platform calls on a booted notebook, then format
// the recorded events or read the trace file back. Each line starts with the virtual time in
// microseconds, so an extra port access shifts the numbers after it.
TEST(Screen, ImageMapsCodePage437ToItsGlyphs)
{
    sim::Screen s;
    s.SetCursor(1, 1);
    s.Write("\xB0\xDB\xC9\xF9\x01\x00 A", 8, 0x1E);
    sim::ScreenImage image = s.Image();
    ASSERT_EQ(image.rows.size(), 25u);
    ASSERT_EQ(image.attrs.size(), 25u);
    EXPECT_EQ(image.rows[0].substr(0, 18), "\xE2\x96\x91\xE2\x96\x88\xE2\x95\x94\xE2\x88\x99\xE2\x98\xBA  A");
    EXPECT_EQ(image.attrs[0].substr(0, 18), "1E1E1E1E1E1E1E1E07");
    EXPECT_EQ(image.attrs[0].size(), 160u);
    EXPECT_EQ(image.rows[1], std::string(80, ' '));
    for (int c = 0; c < 80; c++) EXPECT_EQ(image.attrs[24].substr(2 * c, 2), "07");
    EXPECT_EQ(image.cursorCol, 9);
    EXPECT_EQ(image.cursorRow, 1);

    s.SetCursor(1, 2);
    s.Write("\xC4\xAF", 2, 0xCF);
    EXPECT_EQ(s.RowAttrs(2).substr(0, 4), "CFCF") << "upper-case hex";
}

TEST(Screen, RestoreGivesBackTheSameCells)
{
    sim::Screen s;
    std::string all;
    // Line feed and carriage return are replaced by x, so that the other 254 byte values are
    // tested as plain cells with no line break among them.
    for (int b = 0; b < 256; b++) all += static_cast<char>(b == 0x0A || b == 0x0D ? 'x' : b);
    s.SetCursor(1, 3);
    s.Write(all.data(), all.size(), 0x4F);
    s.SetCursor(33, 20);
    sim::Screen back;
    back.Restore(s.Image());
    for (int r = 1; r <= 25; r++) {
        EXPECT_EQ(back.RowAttrs(r), s.RowAttrs(r)) << r;
        std::string want = s.RowBytes(r);
        for (char& c : want) {
            if (c == 0) c = ' ';  // 0x00 shows as a space and comes back as one
        }
        EXPECT_EQ(back.RowBytes(r), want) << r;
    }
    EXPECT_EQ(back.Col(), 33);
    EXPECT_EQ(back.Row(), 20);
}

TEST(Cp437, EveryByteHasOneGlyph)
{
    int spaces = 0;
    for (int b = 0; b < 256; b++) {
        std::string g = sim::Cp437Glyph(static_cast<uint8_t>(b));
        EXPECT_FALSE(g.empty());
        if (g == " ") spaces++;
        // 0x7F is left out because code page 437 gives it a glyph of its own.
        if (b >= 0x20 && b < 0x7F) {
            EXPECT_EQ(g, std::string(1, static_cast<char>(b)));
        }
    }
    EXPECT_EQ(spaces, 2) << "only 0x00 and 0x20 show as a space";
    EXPECT_EQ(sim::Cp437ToUtf8("\xE9"), "\xCE\x98");
    EXPECT_EQ(sim::Cp437ToUtf8("\x82"), "\xC3\xA9");
}

class TraceFormat : public testing_support::NotebookTest {};

TEST_F(TraceFormat, OneLinePerEventInItsKind)
{
    InByte(0x6C);
    InByte(0x6C);
    InByte(0x6C);
    InByte(0x68);
    OutByte(0x21, 0xBA);
    OutWord(0xCFC, 0x1234);
    OutDword(0xCF8, 0x8000F880);
    delay(20);
    BiosSetCursor(0x2B, 0x0C);
    GotoCell(4, 13);
    SetFgColor(14);
    ConWrite("\xDB" "ok\r\n");
    Nb().trace.Exit(3);

    std::vector<std::string> lines;
    for (const Event& e : Events()) lines.push_back(sim::Trace::Format(e));
    // A port event bears the time after its own microsecond, and folded reads keep the time of the
    // first. The delay is stamped with its start, 7, and its 20 ms lead to 20007, where the
    // cursor, text and exit events take no time.
    const std::vector<std::string> want = {
        "1 in 006C 00 *3",
        "4 in 0068 FF",
        "5 out 0021 BA",
        "6 outw 0CFC 1234",
        "7 outd 0CF8 8000F880",
        "7 delay 20",
        "20007 cursor 2B 0C",
        "20007 text 4 13 0E \xE2\x96\x88ok\xE2\x99\xAA\xE2\x97\x99",  // CR and LF as glyphs: one line still
        "20007 exit 3",
    };
    EXPECT_EQ(lines, want);
}

TEST_F(TraceFormat, FoldsOnlySamePortAndValue)
{
    Nb().HoldBits(0x66, sim::kStatusIbf, 2);
    // The hold covers two reads, so the value changes from 02 to 00 halfway and splits the four
    // reads into two lines. The read of 0x62 then keeps the last 0x66 from joining the earlier
    // pair.
    for (int i = 0; i < 4; i++) InByte(0x66);
    InByte(0x62);
    InByte(0x66);
    std::vector<std::string> lines;
    for (const Event& e : Events()) lines.push_back(sim::Trace::Format(e));
    EXPECT_EQ(lines, (std::vector<std::string>{"1 in 0066 02 *2", "3 in 0066 00 *2", "5 in 0062 00", "6 in 0066 00"}));
    // Folding loses no count: 2 + 2 + 1 reads.
    EXPECT_EQ(ReadsOf(0x66), 5u);
}

TEST_F(TraceFormat, WrittenToAFileAsWell)
{
    char path[] = "/tmp/trace_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed, since the trace opens the file itself.
    close(fd);
    ASSERT_TRUE(Nb().trace.OpenFile(path));
    InByte(0x64);
    InByte(0x64);
    OutByte(0x60, 0xF5);
    Nb().trace.Run("TOOL.EXE");
    // Closing comes before the file is read, so that all lines have been written out.
    Nb().trace.Close();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path);
    // The run event costs no time, so it shares time 3 with the write before it.
    EXPECT_EQ(text.str(), "1 in 0064 00 *2\n3 out 0060 F5\n3 run TOOL.EXE\n");
}

TEST_F(TraceFormat, KeepEventsOffRecordsNothing)
{
    Nb().trace.KeepEvents(false);
    InByte(0x64);
    OutByte(0x60, 0xF5);
    // Turning recording on again must not bring back what happened while it was off.
    Nb().trace.KeepEvents(true);
    EXPECT_TRUE(Events().empty());
}

}  // namespace
