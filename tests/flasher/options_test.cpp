// The command line parser: the option table, the tool name and the help.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/screens.h"
#include "flasher/options.h"
#include "platform/platform.h"
#include "tests/support/notebook_fixture.h"

namespace {

using testing_support::Event;
using testing_support::Kind;

// The loops below compare with the defaults after every Boot, so they depend on this entry to put
// RunOptions back between two command lines.
const testing_support::ResetsOnBoot kResets{ResetRunOptions};

// Gives the parser an argument vector like the one main gets. The strings live in the fixture, so
// the pointers handed to ParseOptions stay valid after Parse returns, until the next Parse.
class OptionsTest : public testing_support::NotebookTest {
protected:
    // Parses "ZORNAVEX <args>" on a cleared screen and keeps what the parser
    // alone did in the trace.
    int Parse(const std::vector<std::string>& args)
    {
        // The screen is cleared before the trace, so the events of this clear do not count as the
        // parser's.
        ClearScreen();
        ClearTrace();
        words_ = {"ZORNAVEX"};
        // All words must be in place before the pointers are taken below. Growing the vector
        // afterwards could move the strings and leave argv_ pointing at freed memory.
        words_.insert(words_.end(), args.begin(), args.end());
        argv_.clear();
        for (std::string& w : words_) argv_.push_back(w.data());
        // The closing null pointer follows the C convention for argv and is not part of the count
        // passed on, which comes from words_.
        argv_.push_back(nullptr);
        return ParseOptions(static_cast<int16_t>(words_.size()), argv_.data());
    }


private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

// The options as they stand when just a ROM file is named: zero in every field but the name and
// the flash size. The copy has no length check, so the name must fit the field with its
// terminator; the caller builds defaults for accepted lines alone, where it is at most 127
// characters.
RunOptionsRecord Defaults(const char* romFile)
{
    RunOptionsRecord r{};
    std::strcpy(r.szRomFile, romFile);
    r.bFlashSize = kFlash64K;
    return r;
}

// Compares field by field so that a failure names the field. The names are compared as C strings,
// so bytes behind the terminator do not matter. A field added to the record has to be added here
// too, or its changes go unnoticed.
void ExpectSameOptions(const RunOptionsRecord& got, const RunOptionsRecord& want)
{
    EXPECT_STREQ(got.szToolName, want.szToolName);
    EXPECT_STREQ(got.szRomFile, want.szRomFile);
    EXPECT_EQ(got.bRunTool, want.bRunTool);
    EXPECT_EQ(got.bPowerMode, want.bPowerMode);
    EXPECT_EQ(got.bSpecialRom, want.bSpecialRom);
    EXPECT_EQ(got.bNoIdCheck, want.bNoIdCheck);
    EXPECT_EQ(got.bAutoload, want.bAutoload);
    EXPECT_EQ(got.bReadBack, want.bReadBack);
    EXPECT_EQ(got.bSeconds, want.bSeconds);
    EXPECT_EQ(got.bEraseOnly, want.bEraseOnly);
    EXPECT_EQ(got.bSignatureLast, want.bSignatureLast);
    EXPECT_EQ(got.bFlashSize, want.bFlashSize);
    EXPECT_EQ(got.bSkipAcCheck, want.bSkipAcCheck);
}

// One command line without the program name. An accepted line is checked by applying change to a
// fresh set of defaults, so a row lists just the fields it expects to differ.
struct Case {
    std::vector<std::string> args;
    bool accepted;
    // What differs from the defaults; only looked at when accepted.
    std::function<void(RunOptionsRecord&)> change = [](RunOptionsRecord&) {};
};

std::string Name(size_t n, char ch)
{
    return std::string(n, ch);
}

// Letters count in either case and extra characters behind an option are ignored. Later options
// override earlier ones, but only in the fields they set: "/f2" then "/f" is back at 64K, "/c"
// then "/h" is back at the default power mode, while "/c5" then "/cx" keeps the 5 seconds because
// x is no digit. The first argument is taken as the ROM name even when it looks like an option, so
// "/ah" alone opens no help.
const std::vector<Case> kCases = {
    {{"rom.bin"}, true},
    {{"rom.bin", "/F2"}, true, [](auto& r) { r.bFlashSize = kFlash128K; }},
    {{"rom.bin", "/f2"}, true, [](auto& r) { r.bFlashSize = kFlash128K; }},
    {{"rom.bin", "/f2x"}, true, [](auto& r) { r.bFlashSize = kFlash128K; }},
    {{"rom.bin", "/f"}, true},
    {{"rom.bin", "/f0"}, true},
    {{"rom.bin", "/f3"}, true},
    {{"rom.bin", "/f9"}, true},
    {{"rom.bin", "/f2", "/f"}, true},
    {{"rom.bin", "/f4"}, true, [](auto& r) { r.bFlashSize = kFlashCodeC0; }},
    {{"rom.bin", "/f8"}, true, [](auto& r) { r.bFlashSize = kFlashCodeFF; }},
    {{"rom.bin", "/c"}, true, [](auto& r) { r.bPowerMode = kPowerColdBoot; }},
    {{"rom.bin", "/c0"}, true, [](auto& r) { r.bPowerMode = kPowerColdBoot; }},
    {{"rom.bin", "/C9"}, true, [](auto& r) { r.bPowerMode = kPowerColdBoot, r.bSeconds = 9; }},
    {{"rom.bin", "/c5", "/p"}, true, [](auto& r) { r.bPowerMode = kPowerStayInDos, r.bSeconds = 5; }},
    {{"rom.bin", "/c5", "/cx"}, true, [](auto& r) { r.bPowerMode = kPowerColdBoot, r.bSeconds = 5; }},
    {{"rom.bin", "/c", "/h"}, true},
    {{"rom.bin", "/h3"}, true, [](auto& r) { r.bSeconds = 3; }},
    {{"rom.bin", "/p", "/H7"}, true, [](auto& r) { r.bSeconds = 7; }},
    {{"rom.bin", "/p7"}, true, [](auto& r) { r.bPowerMode = kPowerStayInDos; }},
    {{"rom.bin", "/ad"}, true, [](auto& r) { r.bAutoload = kAutoloadDisable; }},
    {{"rom.bin", "/AN"}, true, [](auto& r) { r.bAutoload = kAutoloadOn; }},
    {{"rom.bin", "/aFx"}, true, [](auto& r) { r.bAutoload = kAutoloadOff; }},
    {{"rom.bin", "/e"}, true, [](auto& r) { r.bEraseOnly = 1; }},
    {{"rom.bin", "/I"}, true, [](auto& r) { r.bNoIdCheck = 1; }},
    {{"rom.bin", "/k"}, true, [](auto& r) { r.bSkipAcCheck = 1; }},
    {{"rom.bin", "/m"}, true, [](auto& r) { r.bSignatureLast = 1; }},
    {{"rom.bin", "/r"}, true, [](auto& r) { r.bReadBack = 1; }},
    {{"rom.bin", "/s"}, true, [](auto& r) { r.bSpecialRom = 1; }},
    {{"rom.bin", "/u"}, true, [](auto& r) { r.bRunTool = 1; }},
    {{"rom.bin", "/k", "/Rq", "xs", "-m"}, true,
     [](auto& r) { r.bSkipAcCheck = r.bReadBack = r.bSpecialRom = r.bSignatureLast = 1; }},
    // The second argument is a tool name unless it starts with '/'; later
    // arguments are options whatever their first character.
    {{"rom.bin", "-e"}, true, [](auto& r) { std::strcpy(r.szToolName, "-e"); }},
    {{"rom.bin", "/u", "-e"}, true, [](auto& r) { r.bRunTool = r.bEraseOnly = 1; }},
    {{"rom.bin", "tool.exe"}, true, [](auto& r) { std::strcpy(r.szToolName, "tool.exe"); }},
    {{"rom.bin", "tool.exe", "/u"}, true, [](auto& r) { std::strcpy(r.szToolName, "tool.exe"), r.bRunTool = 1; }},
    {{"rom.bin", "/e", "tool.exe"}, false},
    {{"/ah"}, true, [](auto& r) { std::strcpy(r.szRomFile, "/ah"); }},
    {{"rom.bin", "/a"}, false},
    {{"rom.bin", "/ax"}, false},
    {{"rom.bin", "/x"}, false},
    {{"rom.bin", "/?"}, false},
    {{"rom.bin", "/"}, false},
    {{"rom.bin", "/u", ""}, false},
    {{"rom.bin", "/u", "/q", "/e"}, false},
    {{"rom.bin", "/x", "/ah"}, false},
    // Names fill their 128-byte fields at most to 127 characters.
    {{Name(127, 'R')}, true, [](auto& r) { std::strcpy(r.szRomFile, Name(127, 'R').c_str()); }},
    {{Name(128, 'R')}, false},
    {{Name(300, 'R'), "/u"}, false},
    {{"rom.bin", Name(127, 'T')}, true, [](auto& r) { std::strcpy(r.szToolName, Name(127, 'T').c_str()); }},
    {{"rom.bin", Name(128, 'T')}, false},
    {{"rom.bin", Name(300, 'T'), "/u"}, false},
};

std::string Joined(const std::vector<std::string>& args)
{
    std::string s;
    // Words of more than 20 characters are cut to three and dots, so the 300-character names do
    // not flood the failure messages.
    for (const std::string& a : args) s += (s.empty() ? "" : " ") + (a.size() > 20 ? a.substr(0, 3) + "..." : a);
    return s;
}

TEST_F(OptionsTest, CommandLinesGiveTheirRunOptions)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE("ZORNAVEX " + Joined(c.args));
        Boot(sim::Machine{});
        // Neither 0 nor 1, so a parser that ended the program before returning cannot be mistaken
        // for one that gave a result.
        int result = -1;
        // ExitStatusOf gives -1 when the call came back normally and the exit status when the
        // program was ended.
        int status = ExitStatusOf([&] { result = Parse(c.args); });
        ASSERT_EQ(status, -1) << "the parser ended the program";
        EXPECT_EQ(result, c.accepted ? 1 : 0);
        EXPECT_EQ(Stdout(), "");
        if (c.accepted) {
            RunOptionsRecord want = Defaults(c.args[0].c_str());
            c.change(want);
            ExpectSameOptions(RunOptions, want);
        }

        // Nothing but the tool name reaches the screen, and no port is used.
        std::vector<Event> texts = TextEvents();
        // Taken from the parsed record, which has just been compared with the expected one. A
        // rejected line must put no text on the screen.
        bool showsTool = c.accepted && RunOptions.szToolName[0] != 0;
        // Equal counts mean that every event was a text event, so a port access or a delay would
        // show here.
        EXPECT_EQ(Events().size(), texts.size());
        if (showsTool) {
            std::string tool = RunOptions.szToolName;
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0].a, 4u);
            EXPECT_EQ(texts[0].b, 16u);
            EXPECT_EQ(texts[0].text, tool + "   ");
            // From column 4 to column 80 there are 77 cells. "tool.exe" needs 8 + 3 = 11 of them;
            // a name of 127 characters would need 130, so only its first 77 are compared on this
            // row.
            int onRow16 = std::min(static_cast<int>(tool.size()) + 3, 77);  // a long name wraps
            EXPECT_EQ(Cells(4, 16, onRow16), (tool + "   ").substr(0, onRow16));
            EXPECT_EQ(Attr(4, 16), 0x07);
        } else {
            EXPECT_TRUE(texts.empty());
        }
    }
}

TEST_F(OptionsTest, RejectedNameLeavesTheNeighbouringFieldsAlone)
{
    // With its terminator the name takes 201 bytes, 73 more than the field holds. A copy made
    // before the length check would spill into whatever follows the field, so the other options
    // are compared as well.
    EXPECT_EQ(Parse({"rom.bin", Name(200, 'T')}), 0);
    EXPECT_STREQ(RunOptions.szToolName, "");
    EXPECT_STREQ(RunOptions.szRomFile, "rom.bin");
    EXPECT_EQ(RunOptions.bRunTool, 0);
    EXPECT_EQ(RunOptions.bFlashSize, kFlash64K);
}

// The help, byte for byte.
const std::vector<std::string> kHelpLines = {
    "",
    "        /ad -> Autoload Disable                  ",
    "        /an -> Autoload oN                       ",
    "        /af -> Autoload oFF                      ",
    "        /ah -> Help                               ",
    "        /cx -> wait x(0~9) second(s) to do Coldboot.  ",
    "        /e  -> Erase EC ROM only. ",
    "        /f  -> assign update Flash size 0:64K, 2: 128K",
    "        /hx -> wait x(0~9) second(s) to do sHutdown.  ",
    "        /i  -> don't check EC ID code.           ",
    "        /k  -> sKip check the AC adapter.        ",
    "        /m  -> The signature(mirro code) area lastest updated.   ",
    "        /p  -> stay in DOS                       ",
    "        /r  -> fetch EC ROM code.                ",
    "        /s  -> update Special ROM type, as MXIC  ",
    "        /u  -> plugged QUIVAL tool. as QUIVAL.exe",
    "",
};
// The blanks at the ends of the lines are part of the output but are easily lost in editing. These
// lengths make such a loss fail here, before it changes what the parser is compared with.
const std::vector<size_t> kHelpLengths = {0, 49, 49, 49, 50, 54, 34, 54, 54, 49, 49, 65, 49, 49, 49, 49, 0};

TEST_F(OptionsTest, HelpClearsTheScreenPrintsSeventeenLinesAndEndsWithStatus1)
{
    ASSERT_EQ(kHelpLines.size(), kHelpLengths.size());
    for (size_t i = 0; i < kHelpLines.size(); i++) ASSERT_EQ(kHelpLines[i].size(), kHelpLengths[i]) << "line " << i + 1;
    std::string want;
    for (const std::string& line : kHelpLines) want += line + "\n";

    // The help is found in either case, with characters behind it, and after other options. In the
    // third line "-ah" works because the first character of a later argument is not looked at, and
    // the unknown "/x" does no harm because the help ends the program before it is reached.
    for (auto args : std::vector<std::vector<std::string>>{
             {"rom.bin", "/ah"}, {"rom.bin", "/AHx"}, {"rom.bin", "tool.exe", "/u", "-ah", "/x"}}) {
        SCOPED_TRACE("ZORNAVEX " + Joined(args));
        Boot(sim::Machine{});
        // Colours other than the normal ones are set first, so the 0x07 attributes expected below
        // prove that the help switches back to light grey on black by itself.
        SetFgColor(kYellow);
        SetBgColor(kBlue);
        EXPECT_EQ(ExitStatusOf([&] { Parse(args); }), 1);
        EXPECT_EQ(Stdout(), want);

        // The trace starts after Parse's own clear: then come the help's
        // clear, the help itself and the normal cursor shape.
        std::vector<Event> events = Events();
        size_t i = args.size() > 2 ? 1 : 0;  // the tool name shown at (4, 16)
        // 24 cleared rows, at least one event for each of the 17 lines and the cursor event. The
        // check keeps the indexing below inside the trace.
        ASSERT_GE(events.size(), i + 24 + 17 + 1);
        for (int r = 1; r <= 24; r++, i++) {
            EXPECT_EQ(events[i].kind, Kind::Text);
            EXPECT_EQ(events[i].a, 1u);
            EXPECT_EQ(events[i].b, static_cast<uint32_t>(r));
            EXPECT_EQ(events[i].c, 0x07u);
            EXPECT_EQ(events[i].text, std::string(80, ' '));
        }
        // The screen sees standard output in text mode: every line starts at
        // column 1, as DOS shows it.
        std::string printed;
        // A line may reach the screen in more than one piece, so the pieces are joined up to the
        // first event that is not text and compared as a whole.
        for (; i < events.size() && events[i].kind == Kind::Text; i++) printed += events[i].text;
        std::string wantOnScreen;
        for (const std::string& line : kHelpLines) wantOnScreen += line + "\r\n";
        EXPECT_EQ(printed, wantOnScreen);
        int first = 1;
        while (first < 25 && Row(first).substr(0, kHelpLines[1].size()) != kHelpLines[1]) first++;
        for (size_t k = 1; k < kHelpLines.size(); k++) {
            int row = first + static_cast<int>(k) - 1;
            ASSERT_LE(row, 25) << "help line " << k + 1 << " is not on the screen";
            EXPECT_EQ(Row(row).substr(0, kHelpLines[k].size()), kHelpLines[k]) << "help line " << k + 1;
        }
        // Exactly one event may be left, the cursor shape, so nothing is drawn after the help.
        ASSERT_EQ(i + 1, events.size());
        EXPECT_EQ(events[i].kind, Kind::Cursor);
        EXPECT_EQ(events[i].a, 0x0Bu);
        EXPECT_EQ(events[i].b, 0x0Cu);

        ClearTrace();
        ConWrite("x");
        EXPECT_EQ(Events().back().c, 0x07u) << "light grey on black after the help";
    }
}

TEST_F(OptionsTest, OptionBeforeTheHelpThatIsUnknownRejectsInstead)
{
    // The arguments are handled in order and the first unknown one ends the parse. The call
    // therefore returns 0 to its caller and the help behind it is not printed.
    EXPECT_EQ(ExitStatusOf([&] { EXPECT_EQ(Parse({"rom.bin", "/x", "/ah"}), 0); }), -1);
    EXPECT_EQ(Stdout(), "");
}

}  // namespace
