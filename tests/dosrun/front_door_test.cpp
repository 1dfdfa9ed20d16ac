// dosrun's front door (its options, what it takes as a program, where its
// own messages go) and the host names a program reaches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/e2e/run_support.h"

namespace {

using e2e::RunResult;
using e2e::Scratch;
using e2e::TerminalRun;
using e2e::RunOnTerminal;
using json = nlohmann::json;

const std::string kDosrun = DOSRUN_BIN;
// DOS_BUILD_DIR has to be a string literal, since the path is made by joining adjacent literals at
// compile time.
const std::string kZornavexCom = DOS_BUILD_DIR "/ZORNAVEX.COM";

std::string Fixture(const std::string& name)
{
    return std::string(FIXTURE_DIR) + "/" + name + ".COM";
}

// A .COM of exactly n bytes that ends at once with status 0.
std::vector<uint8_t> ComOf(size_t n)
{
    // The image is filled with NOPs (90h) and its first 5 bytes are then overwritten, so the
    // program ends before it reaches the filler, whatever n is. n must be at least 5: the copy
    // below does not check the size.
    std::vector<uint8_t> image(n, 0x90);
    const uint8_t kExit[] = {0xB8, 0x00, 0x4C, 0xCD, 0x21};  // mov ax, 4C00h; int 21h
    std::copy(std::begin(kExit), std::end(kExit), image.begin());
    return image;
}

TEST(DosrunFrontDoor, HelpAndVersionGoToStandardOutputAndEndWith0)
{
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        Scratch dir;
        // A null machine leaves notebook.json unwritten by the test itself, so finding the file
        // afterwards would mean that dosrun had made it.
        RunResult run = e2e::RunProgram(dir, kDosrun, {option}, json());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // This must stop the test on empty output: back() would be undefined, and the one-line
        // check below would pass, as find() gives npos and size() - 1 wraps round to the same
        // value.
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out.back(), '\n');
        EXPECT_FALSE(dir.Exists("notebook.json"));
        if (std::string(option) == "--version") {
            EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
            // rfind with position 0 can match only at the very start, so this is a prefix test.
            EXPECT_EQ(run.out.rfind("dosrun ", 0), 0u) << run.out;
            EXPECT_NE(run.out.find("dosrun's own 386 real-mode interpreter"), std::string::npos) << run.out;
        } else {
            EXPECT_NE(run.out.find("usage: dosrun PROGRAM.COM"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("not a sandbox"), std::string::npos) << run.out;
        }
    }
}

// The version names the CPU that runs the programs: the oracle only when chosen.
TEST(DosrunFrontDoor, TheVersionNamesTheCpuDosrunRunsProgramsOn)
{
    struct Case {
        const char* cpu;  // DOSRUN_CPU, nullptr: unset
        const char* named;
    };
    for (const Case& c : {Case{nullptr, "interpreter"}, Case{"interp", "interpreter"}, Case{"x86emu", "libx86emu"}}) {
        SCOPED_TRACE(c.cpu ? c.cpu : "unset");
        if (c.cpu) {
            // Set in the test's own process, from which the program it starts inherits its
            // environment.
            setenv("DOSRUN_CPU", c.cpu, 1);
        } else {
            unsetenv("DOSRUN_CPU");
        }
        Scratch dir;
        RunResult run = e2e::RunProgram(dir, kDosrun, {"--version"}, json());
        // Cleared straight after the run, so that the tests after this one in the same process do
        // not run on the oracle.
        unsetenv("DOSRUN_CPU");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(c.named), std::string::npos) << run.out;
        // The other CPU's name must be absent too: for x86emu the word "interpreter", for the two
        // other cases "libx86emu".
        EXPECT_EQ(run.out.find(std::string(c.named) == "libx86emu" ? "interpreter" : "libx86emu"), std::string::npos)
            << run.out;
    }
}

TEST(DosrunFrontDoor, OnlyARegularReadableFileOfAtMost65278BytesIsRun)
{
    Scratch dir;
    // The two sizes on either side of the limit: 65278 bytes must run and end with 0, one byte
    // more must be refused.
    dir.Write("MAX.COM", ComOf(65278));
    dir.Write("OVER.COM", ComOf(65279));
    dir.Write("SECRET.COM", ComOf(16));
    dir.Write("MZ.COM", std::vector<uint8_t>{'M', 'Z', 0x90, 0x00});
    dir.Write("ZM.COM", std::vector<uint8_t>{'Z', 'M', 0x90, 0x00});
    ASSERT_EQ(chmod(dir.PathOf("SECRET.COM").c_str(), 0), 0);
    std::filesystem::create_directory(dir.PathOf("FOLDER.COM"));
    ASSERT_EQ(mkfifo(dir.PathOf("FIFO.COM").c_str(), 0600), 0);
    struct Case {
        std::string program;
        int status;
        const char* says;
        bool unprivileged;
    };
    // /proc/self/mem passes for a regular file, but a read at its offset 0 fails, so it reaches
    // the read error and not the file type check. ZM is the less usual signature of an .EXE file.
    for (const Case& c : {Case{dir.PathOf("MAX.COM"), 0, "", false},
                          Case{dir.PathOf("OVER.COM"), 66, "65279 bytes long; a .COM program holds at most 65278", false},
                          Case{dir.PathOf("FOLDER.COM"), 66, "not a regular file", false},
                          Case{dir.PathOf("FIFO.COM"), 66, "not a regular file", false},
                          Case{"/dev/zero", 66, "not a regular file", false},
                          Case{dir.PathOf("MZ.COM"), 66, "is an .EXE program", false},
                          Case{dir.PathOf("ZM.COM"), 66, "is an .EXE program", false},
                          Case{"/proc/self/mem", 66, "cannot read /proc/self/mem", false},
                          Case{dir.PathOf("SECRET.COM"), 66, "Permission denied", true}}) {
        SCOPED_TRACE(c.program);
        e2e::RunEnv env;
        env.wallSeconds = 10;  // a FIFO that blocks, or /dev/zero read to the end, is killed
        env.bUnprivileged = c.unprivileged;
        // Opens the folder to every user, so that the refusal comes from the mode of SECRET.COM
        // and not from a folder that cannot be entered.
        if (c.unprivileged) std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
        RunResult run = e2e::RunProgramWith(dir, kDosrun, {c.program}, json{{"realtime", false}}, env);
        EXPECT_EQ(run.status, c.status) << run.err;
        // A program that runs must leave standard error empty, so the message checks below, which
        // want a "dosrun: " line, cannot apply to it.
        if (c.status == 0) {
            EXPECT_EQ(run.err, "");
            continue;
        }
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_EQ(run.err.rfind("dosrun: ", 0), 0u) << run.err;
    }
}

// What a program sees of the folder, through DOS's file calls.
TEST(DosrunFrontDoor, LongNamesAreReachedByTheirAliasAndClockIsADevice)
{
    Scratch dir;
    // The alias is the first six characters, ~1 and the extension in capitals: ZX40A-~1.ROM. In
    // "long folder" the space is dropped first, which gives LONGFO~1.
    dir.WriteText("ZX40A-sample-v2.rom", "v2");
    dir.WriteText("CLOCK$", "keep");
    std::filesystem::create_directory(dir.PathOf("long folder"));
    RunResult run = e2e::RunProgram(dir, kDosrun, {Fixture("NAMES")}, json{{"trace", "run.trace"}});
    EXPECT_EQ(run.status, 0) << run.err;
    // 3276h is "v2" read as a little-endian word: 'v' (76h) in the low byte, '2' (32h) in the high
    // one. In 80C8h, bit 7 marks a character device and bit 3 the clock.
    std::vector<uint32_t> want = {
        0, 2, 0x3276,  // ZX40A-~1.ROM opened, read: "v2"
        0, 0x80C8, 3,  // CLOCK$: the clock device, which takes the bytes
        0, 0x80C8,     // LONGFO~1\clock$.dat: the device too
        0, 3,          // LONGFO~1\New.Txt created and written
    };
    EXPECT_EQ(run.WrittenTo("0080"), want);
    // The three bytes written to CLOCK$ went to the device, so the host file of that name keeps
    // its text.
    EXPECT_EQ(dir.ReadText("CLOCK$"), "keep");
    EXPECT_FALSE(dir.Exists("long folder/clock$.dat"));
    EXPECT_EQ(dir.ReadText("long folder/New.Txt"), "new");
}

TEST(DosrunFrontDoor, TheFlasherTakesALongNamedRomByItsAliasAndRefusesClock)
{
    std::vector<uint8_t> rom = e2e::MakeRom({});
    struct Case {
        const char* hostName;
        const char* given;
        int status;
    };
    for (const Case& c : {Case{"ZX40A-sample-v2.rom", "ZX40A-~1.ROM", 0}, Case{"CLOCK$", "CLOCK$", 2}}) {
        SCOPED_TRACE(c.given);
        Scratch dir;
        // Both cases hold the same ROM image, so CLOCK$ can be refused only for its name, not for
        // its contents.
        dir.Write(c.hostName, rom);
        RunResult run = e2e::RunProgram(dir, kDosrun, {kZornavexCom, c.given, "/p"}, json{{"realtime", false}});
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        // std::equal below reads rom.size() bytes of the flash without knowing where it ends, so a
        // shorter flash must stop the test here.
        ASSERT_GE(run.flash.size(), rom.size());
        // Checks both directions: a status of 0 needs the ROM at the start of the flash, and a
        // refusal needs the flash to differ from it.
        EXPECT_EQ(std::equal(rom.begin(), rom.end(), run.flash.begin()), c.status == 0);
        if (c.status == 2) {
            EXPECT_NE(run.Row(13).find("Can not open file !"), std::string::npos) << run.Row(13);
        }
    }
}

TEST(DosrunFrontDoor, ItsOwnMessagesComeAfterTheLiveViewNotOverIt)
{
    Scratch dir;
    // RunOnTerminal is given no machine, so the test writes the machine file itself before the
    // run.
    dir.WriteText("notebook.json", json{{"realtime", false}}.dump());
    TerminalRun run = RunOnTerminal(dir, {kDosrun, Fixture("LIVE")});
    EXPECT_EQ(run.status, 70);
    ASSERT_NE(run.screen.find("\x1b["), std::string::npos) << "no live view";
    size_t message = run.screen.find("dosrun: LIVE.COM asked for INT 21h AH=30h");
    // Must stop the test when the message is missing: npos is the largest size_t, so the
    // comparison below would then pass.
    ASSERT_NE(message, std::string::npos) << run.screen;
    // Nothing of the view is drawn after it: not over it, not below it.
    EXPECT_GT(message, run.screen.rfind('\x1b'));
}

}  // namespace

TEST(DosrunFrontDoor, AScreenWrittenWithoutAServiceIsStillShownAtTheEnd)
{
    Scratch dir;
    dir.WriteText("notebook.json", json{{"realtime", false}}.dump());
    TerminalRun run = RunOnTerminal(dir, {kDosrun, Fixture("DRAWN")});
    EXPECT_EQ(run.status, 0);
    size_t view = run.screen.find("\x1b[");
    ASSERT_NE(view, std::string::npos) << "no live view";
    // The search starts at the first escape sequence, so a Z printed before the view does not
    // count. Where on the screen it stands is not checked.
    EXPECT_NE(run.screen.find('Z', view), std::string::npos) << run.screen;
}
