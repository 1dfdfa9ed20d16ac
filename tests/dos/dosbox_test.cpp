// The DOS programs in a real DOS: one headless DOSBox session runs a batch
// of cases, recording each exit status through ERRORLEVEL and dumping the
// text screen where a case needs it; the tests then read what was left.
// DOSBox's unhandled ports read 0xFF, so nothing here reaches an EC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/cp437.h"
#include "tests/e2e/run_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kDosDir = DOS_BUILD_DIR;
const int kMaxStatus = 10;

struct Case {
    std::string name;     // names the status file and the screen dump
    std::string command;  // the DOS command line, redirections included
    bool dumpScreen = false;
    std::string cmdline = {};  // CMDLINE for the command, as shells that know longer lines set it
};

// 40 words, 199 characters: more than a command tail holds.
std::string LongLine()
{
    std::string line;
    for (int i = 0; i < 40; i++) line += (i ? " w" : "w") + std::string(i < 10 ? "00" : "0") + std::to_string(i);
    return line;
}

// A tail of 126 characters, which a shell may have cut from a longer one.
const std::string kFullTail(125, 'a');

// The cases of the one session, in the order they run.
const std::vector<Case> kCases = {
    {"USAGE", "ZORNAVEX", true},
    {"HELP", "ZORNAVEX X /ah > HELP.TXT"},
    {"TALMOR", "TALMOR > TALMOR.TXT"},
    {"BANKS", "BANKTEST > BANKS.TXT"},
    {"TOOL", "TOOLTEST STUB.BAT > TOOL.TXT"},
    {"OPEN", "OPENTEST NUL CON AUX SAMPLE.ROM MISSING.ROM > OPEN.TXT"},
    {"NOSHELL", "TOOLTEST STUB.BAT > NOSHELL.TXT"},
    {"ARGS", "ARGSTEST b c > ARGS.TXT"},
    {"FULL", "ARGSTEST " + kFullTail + " > FULL.TXT"},
    {"LONG", "ARGSTEST " + LongLine() + " > LONG.TXT"},
    {"CMDLINE", "ARGSTEST " + LongLine() + " > CMDLINE.TXT", false, "ARGSTEST " + LongLine()},
    {"FULLCMD", "ARGSTEST " + kFullTail + " > FULLCMD.TXT", false, "C:\\ARGSTEST.COM " + kFullTail},
    {"STALE", "ARGSTEST " + kFullTail + " > STALE.TXT", false, "OTHER " + kFullTail.substr(1)},
    {"SHORTCMD", "ARGSTEST b > SHORTCMD.TXT", false, "ARGSTEST b " + LongLine()},
    {"SAVE", "SAVETEST NEW.BIN hello > SAVE.TXT"},
    {"SAVEOLD", "SAVETEST OLD.BIN newer > SAVEOLD.TXT"},
    {"SAVELOST", "SAVETEST LOST.BIN newer > SAVELOST.TXT"},
    {"DELAY", "DELAYTST > DELAY.TXT"},  // 20 s of DOSBox's time, which keeps to the wall clock
};

// Batch lines that write the last program's exit status to NAME.ST.
std::string RecordStatus(const std::string& name)
{
    std::ostringstream b;
    for (int s = kMaxStatus; s >= 1; s--) b << "if errorlevel " << s << " goto " << name << s << "\r\n";
    b << "echo 0 > " << name << ".ST\r\ngoto " << name << "E\r\n";
    for (int s = kMaxStatus; s >= 1; s--) b << ":" << name << s << "\r\necho " << s << " > " << name << ".ST\r\ngoto " << name << "E\r\n";
    b << ":" << name << "E\r\n";
    return b.str();
}

class DosBox : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new e2e::Scratch;
        fs::path c = fs::path(dir_->Path()) / "c";
        fs::create_directories(c);
        for (const char* program : {"ZORNAVEX.COM", "TALMOR.COM", "SCRDUMP.COM", "BANKTEST.COM", "TOOLTEST.COM",
                                    "OPENTEST.COM", "ARGSTEST.COM", "SAVETEST.COM", "DELAYTST.COM"}) {
            fs::copy_file(kDosDir + "/" + program, c / program);
        }
        fs::copy_file(std::string(SOURCE_DIR) + "/samples/sample.rom", c / "SAMPLE.ROM");
        std::ofstream(c / "STUB.BAT") << "@echo off\r\necho ran > TOOLRAN.TXT\r\n";
        // A backup and the leftover of a save cut before its end; a save whose
        // last steps were cut by a power loss, so that only its new file is left.
        std::ofstream(c / "OLD.BIN") << "older";
        std::ofstream(c / "OLD.$$$") << "cut";
        std::ofstream(c / "LOST.$$$") << "the only copy";

        std::ostringstream batch;
        batch << "@echo off\r\n";
        for (const Case& k : kCases) {
            if (k.name == "NOSHELL") batch << "set COMSPEC=\r\n";
            if (!k.cmdline.empty()) batch << "set CMDLINE=" << k.cmdline << "\r\n";
            batch << k.command << "\r\n" << RecordStatus(k.name);
            if (!k.cmdline.empty()) batch << "set CMDLINE=\r\n";
            if (k.dumpScreen) batch << "SCRDUMP " << k.name << ".SCR\r\n";
        }
        std::ofstream(c / "RUN.BAT") << batch.str();

        fs::path conf = fs::path(dir_->Path()) / "dosbox.conf";
        std::ofstream(conf) << "[sdl]\noutput=surface\n[dosbox]\nmemsize=16\n[cpu]\ncycles=max\n"
                               "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\ntandy=off\n"
                               "[sblaster]\nsbtype=none\n[gus]\ngus=false\n[midi]\nmpu401=none\n"
                               "[autoexec]\nmount c \""
                            << c.string() << "\"\nc:\ncall RUN.BAT\nexit\n";
        std::string command = "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 dosbox -noconsole -conf '" +
                              conf.string() + "' > '" + dir_->PathOf("dosbox.log") + "' 2>&1";
        ranStatus_ = std::system(command.c_str());
    }

    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string Text(const std::string& name)
    {
        std::ifstream in(fs::path(dir_->Path()) / "c" / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static int Status(const std::string& name)
    {
        std::string text = Text(name + ".ST");
        return text.empty() ? -1 : std::atoi(text.c_str());
    }

    // The dumped screen: per row its glyphs (as the machine file writes them)
    // and its attributes in hex; then the cursor.
    struct Dump {
        std::vector<std::string> rows, attrs;
        int col = 0, row = 0;
    };
    static Dump ScreenOf(const std::string& name)
    {
        std::string raw = Text(name + ".SCR");
        Dump d;
        if (raw.size() != 4002) return d;
        for (int r = 0; r < 25; r++) {
            std::string chars, attrs;
            for (int c = 0; c < 80; c++) {
                chars += raw[(r * 80 + c) * 2];
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02X", static_cast<uint8_t>(raw[(r * 80 + c) * 2 + 1]));
                attrs += hex;
            }
            d.rows.push_back(sim::Cp437ToUtf8(chars));
            d.attrs.push_back(attrs);
        }
        d.col = static_cast<uint8_t>(raw[4000]);
        d.row = static_cast<uint8_t>(raw[4001]);
        return d;
    }

    void SetUp() override { ASSERT_EQ(ranStatus_, 0) << "DOSBox did not run: " << dir_->ReadText("dosbox.log"); }

    static e2e::Scratch* dir_;
    static int ranStatus_;
};

e2e::Scratch* DosBox::dir_ = nullptr;
int DosBox::ranStatus_ = -1;

TEST_F(DosBox, UsageScreenEqualsTheHostBuildsCellForCell)
{
    EXPECT_EQ(Status("USAGE"), 0);
    e2e::Scratch host;
    e2e::RunResult run = e2e::RunProgram(host, ZORNAVEX_BIN, {}, json::object());
    ASSERT_EQ(run.status, 0) << run.err;
    Dump dos = ScreenOf("USAGE");
    ASSERT_EQ(dos.rows.size(), 25u) << "no screen dump";
    // Row 25 keeps whatever DOS had there.
    for (int r = 1; r <= 24; r++) {
        EXPECT_EQ(dos.rows[r - 1], run.Row(r)) << "row " << r;
        EXPECT_EQ(dos.attrs[r - 1], run.machine["screen"]["attrs"][r - 1].get<std::string>()) << "row " << r;
    }
    EXPECT_EQ(json::array({dos.col, dos.row}), run.machine["screen"]["cursor"]);
}

TEST_F(DosBox, HelpGoesToStandardOutputInLinesAndEndsWithStatus1)
{
    EXPECT_EQ(Status("HELP"), 1);
    e2e::Scratch host;
    e2e::RunResult run = e2e::RunProgram(host, ZORNAVEX_BIN, {"X", "/ah"}, json::object());
    ASSERT_EQ(run.status, 1);
    std::string want;
    for (char ch : run.out) {
        if (ch == '\n') want += '\r';
        want += ch;
    }
    EXPECT_EQ(Text("HELP.TXT"), want);
}

TEST_F(DosBox, VersionReaderWithoutTheSecondEcSaysSoAndEndsWithStatus6)
{
    // DOSBox has no second EC: its ports read 0xFF, so the EC never takes the query.
    EXPECT_EQ(Status("TALMOR"), 6);
    EXPECT_EQ(Text("TALMOR.TXT"), "The 2'nd EC does not answer !\r\n");
}

TEST_F(DosBox, BanksOfA128KRunFitInConventionalMemoryAndAreFreed)
{
    EXPECT_EQ(Status("BANKS"), 0);
    EXPECT_EQ(Text("BANKS.TXT"), "BANKS OK\r\n");
}

TEST_F(DosBox, ExternalToolRunsThroughComspec)
{
    EXPECT_EQ(Status("TOOL"), 0);
    EXPECT_EQ(Text("TOOL.TXT"), "TOOL STARTED\r\n");
    EXPECT_EQ(Text("TOOLRAN.TXT").rfind("ran", 0), 0u);
}

TEST_F(DosBox, WithoutComspecTheToolIsNotStarted)
{
    EXPECT_EQ(Status("NOSHELL"), 1);
    EXPECT_EQ(Text("NOSHELL.TXT"), "TOOL NOT STARTED\r\n");
}

TEST_F(DosBox, ADeviceOpensAsNoFile)
{
    EXPECT_EQ(Status("OPEN"), 0);
    EXPECT_EQ(Text("OPEN.TXT"),
              "NUL: refused\r\nCON: refused\r\nAUX: refused\r\nSAMPLE.ROM: file\r\nMISSING.ROM: refused\r\n");
}

TEST_F(DosBox, ACommandLineThatMayHaveBeenCutRunsOnlyWholeFromCmdline)
{
    EXPECT_EQ(Status("ARGS"), 0);
    EXPECT_EQ(Text("ARGS.TXT"), "2\r\nb\r\nc\r\n");
    std::string words = "40\r\n";
    for (int i = 0; i < 40; i++) words += "w" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + "\r\n";
    struct Expect {
        const char* name;
        int status;
        std::string out;
    };
    for (const Expect& e : {Expect{"FULL", 9, "The command line is too long.\r\n"},
                            Expect{"LONG", 9, "The command line is too long.\r\n"},
                            Expect{"CMDLINE", 0, words},
                            Expect{"FULLCMD", 0, "1\r\n" + kFullTail + "\r\n"},
                            Expect{"STALE", 9, "The command line is too long.\r\n"},
                            Expect{"SHORTCMD", 0, "1\r\nb\r\n"}}) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(Status(e.name), e.status);
        EXPECT_EQ(Text(std::string(e.name) + ".TXT"), e.out);
    }
}

TEST_F(DosBox, AFileSavedWholeNeverCostsTheLastWholeCopy)
{
    EXPECT_EQ(Status("SAVE"), 0);
    EXPECT_EQ(Text("NEW.BIN"), "hello");
    EXPECT_FALSE(fs::exists(fs::path(dir_->Path()) / "c" / "NEW.$$$"));
    EXPECT_EQ(Status("SAVEOLD"), 0) << "the leftover of a cut save is no copy to keep";
    EXPECT_EQ(Text("OLD.BIN"), "newer");
    EXPECT_FALSE(fs::exists(fs::path(dir_->Path()) / "c" / "OLD.$$$"));
    EXPECT_EQ(Status("SAVELOST"), 1);
    EXPECT_EQ(Text("SAVELOST.TXT"), "NOT SAVED\r\n");
    EXPECT_EQ(Text("LOST.$$$"), "the only copy");
    EXPECT_FALSE(fs::exists(fs::path(dir_->Path()) / "c" / "LOST.BIN"));
}

TEST_F(DosBox, PausesLastWhatTheyAskByTheBiosTickCount)
{
    // DOSBox's own 1 ms wait takes about 2 ms; 20,000 paced pauses take 20 s within 10 %.
    EXPECT_EQ(Status("DELAY"), 0) << Text("DELAY.TXT");
    std::string out = Text("DELAY.TXT");
    ASSERT_EQ(out.rfind("DELAYTST 20000 x 1 ms: ", 0), 0u) << out;
    long ticks = std::atol(out.c_str() + 23);
    EXPECT_GE(ticks, 328) << out;
    EXPECT_LE(ticks, 400) << out;
}

}  // namespace
