// A machine file held for one run: the lock, the checks before a boot, and a
// save that replaces both files or neither.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "sim/session.h"
#include "sim/trace.h"
#include "sim/trace_file.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// PathOf and Names are public because the prepare functions of the BadBoot rows are not members,
// yet they build their paths through a Session.
class Session : public ::testing::Test {
public:
    std::string PathOf(const std::string& name) const { return scratch_.PathOf(name); }
    // A set makes the comparison independent of the order in which the directory is listed. Lock
    // files, temporary files and links are included, so anything left behind shows up.
    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(scratch_.Path())) names.insert(e.path().filename().string());
        return names;
    }

protected:
    testing_support::ScratchDir scratch_;
};

TEST_F(Session, SecondHoldOfAMachineFileIsRefusedUntilTheFirstEnds)
{
    std::string path = PathOf("nb.json");
    scratch_.WriteText(path, "{}");
    {
        sim::MachineSession first(path);
        EXPECT_THROW(sim::MachineSession second(path), sim::MachineBusy);
        // The bare lock is refused as well, so a tool that takes only the lock cannot slip in
        // beside a session.
        EXPECT_THROW(sim::MachineLock tool(path), sim::MachineBusy);
        // Held through a link too: the lock is on the file, not on its name.
        fs::create_symlink("nb.json", PathOf("link.json"));
        EXPECT_THROW(sim::MachineSession viaLink(PathOf("link.json")), sim::MachineBusy);
        // Saves while the lock is held. The session opened after this block then shows that the
        // saved files load and that the lock has gone with its holder.
        first.Save(sim::Machine{}, first.Flash());
    }
    sim::MachineSession again(path);
    // 131072 is the default flash_size, and 0xFF is what an erased flash reads as.
    EXPECT_EQ(again.Flash(), std::vector<uint8_t>(131072, 0xFF));
}

TEST_F(Session, MissingMachineFileIsMadeWithTheDefaultsToHoldIt)
{
    std::string path = PathOf("nb.json");
    sim::MachineSession session(path);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(sim::MachineToJson(session.Loaded()), sim::MachineToJson(sim::Machine{}));
    EXPECT_EQ(session.FlashPath(), PathOf("nb.flash"));
    EXPECT_TRUE(session.Created());
    // The flash file's lock lies beside it, made once and left there.
    EXPECT_EQ(Names(), (std::set<std::string>{".nb.flash.notebook-lock", "nb.json"}));
}

// One boot that must be refused. A row with a null machine either leaves the file missing or lets
// prepare put something else in its place.
struct BadBoot {
    const char* name;
    const char* machine;                           // nullptr: no machine file
    std::function<void(const Session&)> prepare;   // what else lies in the folder
    const char* message;                           // part of the error's text
};

class BadBoots : public Session, public ::testing::WithParamInterface<BadBoot> {};

TEST_P(BadBoots, AreBadMachineFilesAndWriteNothing)
{
    const BadBoot& c = GetParam();
    std::string path = PathOf("nb.json");
    if (c.machine) scratch_.WriteText(path, c.machine);
    if (c.prepare) c.prepare(*this);
    std::set<std::string> before = Names();
    try {
        sim::MachineSession session(path);
        ADD_FAILURE() << "booted";
    } catch (const sim::MachineError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Nothing but the flash file's empty lock file, made once and left in place.
    std::set<std::string> after = Names();
    after.erase(".nb.flash.notebook-lock");
    before.erase(".nb.flash.notebook-lock");
    EXPECT_EQ(after, before);
    if (fs::exists(PathOf(".nb.flash.notebook-lock"))) EXPECT_EQ(scratch_.ReadText(".nb.flash.notebook-lock"), "");
    if (c.machine && fs::is_regular_file(path)) {
        EXPECT_EQ(scratch_.ReadText(path), c.machine);
    }
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of BadBoot. Without it the struct would be shown as raw bytes.
void PrintTo(const BadBoot& c, std::ostream* os)
{
    *os << c.name;
}

// The fill 0x5A differs from the 0xFF of an erased flash, so a test can tell an untouched file
// from a default one. The length is free so that rows can miss flash_size, even by one byte.
void WriteFlash(const Session& s, const std::string& name, size_t length)
{
    std::ofstream(s.PathOf(name), std::ios::binary) << std::string(length, '\x5A');
}

// Rows with "{}" use the default flash_size of 131072, so a file of 65536 bytes is too short,
// while 65537 is one too long for a flash_size of 65536. 1e400 is valid JSON grammar but exceeds
// the range of a double. In the last row the machine file is missing and the flash file is bad, so
// no default nb.json may remain. The function at the end turns each row's name into a test name,
// so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Boots, BadBoots,
    ::testing::Values(
        BadBoot{"FlashShort", "{}", [](const Session& s) { WriteFlash(s, "nb.flash", 65536); },
                "nb.flash is 65536 bytes long, not the 131072 of flash_size"},
        BadBoot{"FlashLong", R"({"flash_size": 65536})", [](const Session& s) { WriteFlash(s, "nb.flash", 65537); },
                "is 65537 bytes long"},
        BadBoot{"FlashDirectory", "{}", [](const Session& s) { fs::create_directory(s.PathOf("nb.flash")); },
                "nb.flash is not a regular file"},
        BadBoot{"FlashFifo", "{}", [](const Session& s) { mkfifo(s.PathOf("nb.flash").c_str(), 0600); },
                "nb.flash is not a regular file"},
        BadBoot{"MachineFifo", nullptr, [](const Session& s) { mkfifo(s.PathOf("nb.json").c_str(), 0600); },
                "nb.json is not a regular file"},
        BadBoot{"MachineDirectory", nullptr, [](const Session& s) { fs::create_directory(s.PathOf("nb.json")); },
                "nb.json is not a regular file"},
        BadBoot{"FlashFileIsTheMachineFile", R"({"flash_file": "nb.json"})", nullptr,
                "field \"flash_file\" names the machine file itself"},
        BadBoot{"TraceIsTheMachineFile", R"({"trace": "nb.json"})", nullptr, "field \"trace\" names the machine file itself"},
        BadBoot{"TraceIsTheFlashFile", R"({"trace": "nb.flash"})", nullptr, "field \"trace\" names the flash file"},
        BadBoot{"TraceIsTheFlashFileByLink", R"({"trace": "t", "flash_file": "f"})",
                [](const Session& s) {
                    // The flash has exactly the default size, so the length check passes and the
                    // clash through the link is what remains to be refused.
                    WriteFlash(s, "f", 131072);
                    fs::create_symlink("f", s.PathOf("t"));
                },
                "field \"trace\" names the flash file"},
        BadBoot{"NumberPastJson", R"({"x": 1e400})", nullptr, "nb.json is not valid JSON"},
        BadBoot{"TraceIsARomFile", R"({"trace": "rom.bin"})",
                [](const Session& s) { WriteFlash(s, "rom.bin", 65536); }, "trace file " },
        BadBoot{"TraceIsText", R"({"trace": "notes.txt"})",
                [](const Session& s) { std::ofstream(s.PathOf("notes.txt")) << "12 in 0064 1D\nsee 13 out\n"; },
                "notes.txt is not a trace, so it is left as it is"},
        BadBoot{"TraceIsAFifo", R"({"trace": "t.fifo"})",
                [](const Session& s) { mkfifo(s.PathOf("t.fifo").c_str(), 0600); }, "t.fifo is not a regular file"},
        BadBoot{"TraceIsADevice", R"({"trace": "/dev/null"})", nullptr, "trace file /dev/null is not a regular file"},
        BadBoot{"UnknownField", R"({"ac_adaptor": false})", nullptr,
                "nb.json field \"ac_adaptor\": is not a field this notebook knows"},
        BadBoot{"NulAfterTheJson", nullptr, [](const Session& s) {
                    // The explicit length of 4 keeps the NUL, which a plain literal would lose:
                    // two braces and a newline fill bytes 0 to 2, so the NUL is byte 3.
                    std::ofstream(s.PathOf("nb.json"), std::ios::binary) << std::string("{}\n\0", 4);
                }, "nb.json holds a NUL byte (at byte 3)"},
        BadBoot{"NulInTheFlashFileName", R"({"flash_file": "a\u0000b"})", nullptr,
                "field \"flash_file\": holds a NUL byte"},
        BadBoot{"DefaultFlashIsBad", nullptr, [](const Session& s) { fs::create_directory(s.PathOf("nb.flash")); },
                "nb.flash is not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, SaveReplacesBothFilesOrNeither)
{
    std::string path = PathOf("nb.json");
    scratch_.WriteText(path, R"({"flash_size": 65536})");
    WriteFlash(*this, "nb.flash", 65536);
    sim::MachineSession session(path);
    sim::Machine after = session.Loaded();
    after.exitStatus = 3;
    std::vector<uint8_t> flash(65536, 0x11);

    // The machine file's place is taken: the flash file must not change either.
    fs::rename(path, PathOf("moved.json"));
    fs::create_directory(path);
    try {
        session.Save(after, flash);
        ADD_FAILURE() << "saved";
    } catch (const sim::SaveError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot save the machine file " + path + ": Is a directory");
    }
    EXPECT_EQ(scratch_.ReadText("nb.flash"), std::string(65536, '\x5A'));
    EXPECT_EQ(Names(), (std::set<std::string>{"moved.json", "nb.flash", ".nb.flash.notebook-lock", "nb.json"}));

    fs::remove(path);
    fs::rename(PathOf("moved.json"), path);
    session.Save(after, flash);
    EXPECT_EQ(scratch_.Read("nb.flash"), flash);
    EXPECT_EQ(sim::LoadMachineFile(path).exitStatus, std::optional<int>(3));
    EXPECT_EQ(Names(), (std::set<std::string>{"nb.flash", ".nb.flash.notebook-lock", "nb.json"}));
}

// The machine files differ, so their own locks do not collide. The refusal has to come from the
// lock on the flash file.
TEST_F(Session, TwoMachineFilesSharingAFlashFileDoNotRunAtOnce)
{
    scratch_.WriteText(PathOf("a.json"), R"({"flash_file": "shared.flash"})");
    scratch_.WriteText(PathOf("b.json"), R"({"flash_file": "shared.flash"})");
    scratch_.WriteText(PathOf("c.json"), R"({"flash_file": "link.flash"})");
    // The link's target does not exist yet, so the clash must be found even for a flash file that
    // no run has saved.
    fs::create_symlink("shared.flash", PathOf("link.flash"));
    {
        sim::MachineSession a(PathOf("a.json"));
        for (const char* other : {"b.json", "c.json"}) {
            try {
                sim::MachineSession b(PathOf(other));
                ADD_FAILURE() << other << " booted";
            } catch (const sim::MachineBusy& e) {
                // The error names the flash file as the refused machine file spells it: the link's
                // path for c.json, not its target.
                EXPECT_EQ(std::string(e.what()), "flash file " + PathOf(other == std::string("b.json") ? "shared.flash" : "link.flash") +
                                                     " is in use by another run");
            }
        }
    }
    // Boots once the first session has ended. If the lock were still held, the exception would
    // fail the test.
    sim::MachineSession b(PathOf("b.json"));
}

// A process that has ended, whose leftovers are a dead run's.
pid_t DeadPid()
{
    // The child leaves by _exit, so it runs none of the exit handlers it inherited. The parent
    // waits for it because an unreaped child still counts as an existing process, and its files
    // would then look like a live run's.
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// One state in which a killed save can leave the folder. The waiting machine file decides: while
// it is there, the save did not happen and the flash goes back to its backup; once it is gone, the
// new flash stays. A "none" backup records that there was no flash file, so undoing then means
// removing the new one.
struct Leftovers {
    const char* name;
    bool machineTemp;     // the dead run's new machine file still waits: not committed
    const char* backup;   // "old", "none" or nullptr
    bool flashWasNew;     // the flash file holds the dead run's new contents
    const char* expected; // the flash file after the boot: "old", "new" or nullptr (none)
};

// What a dead run's save leaves, in the names the programs give it.
std::string Own(const std::string& name, const std::string& pid, const std::string& kind)
{
    return "." + name + "." + pid + "." + kind;
}

TEST_F(Session, BootUndoesADeadRunsUnfinishedSaveAndRemovesItsLeftovers)
{
    const std::string kOld(65536, '\x01'), kNew(65536, '\x02');
    const Leftovers cases[] = {
        {"killed before any rename", true, "old", false, "old"},
        {"killed between the renames", true, "old", true, "old"},
        {"killed between the renames, no flash before", true, "none", true, nullptr},
        {"killed after the commit", false, "old", true, "new"},
        {"killed after the commit, no flash before", false, "none", true, "new"},
        {"killed while writing the new files", true, nullptr, false, "old"},
    };
    // The same whichever machine file naming the flash file opens first: the
    // one whose save it was, or another.
    for (const char* opener : {"nb.json", "other.json"}) {
        for (const Leftovers& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", opened through " + opener);
            for (const auto& e : fs::directory_iterator(scratch_.Path())) fs::remove_all(e.path());
            std::string dead = std::to_string(DeadPid());
            bool hadFlash = c.backup == nullptr || std::string(c.backup) == "old";
            scratch_.WriteText("nb.json", R"({"flash_size": 65536})");
            scratch_.WriteText("other.json", R"({"flash_size": 65536, "flash_file": "nb.flash"})");
            if (c.flashWasNew) scratch_.WriteText("nb.flash", kNew);
            else if (hadFlash) scratch_.WriteText("nb.flash", kOld);
            std::string machineTemp = Own("nb.json", dead, "Ab12Cd.notebook-new");
            if (c.backup) scratch_.WriteText(Own("nb.flash", dead, "notebook-commit"), PathOf(machineTemp));
            if (c.backup && std::string(c.backup) == "old") scratch_.WriteText(Own("nb.flash", dead, "notebook-old"), kOld);
            if (c.backup && std::string(c.backup) == "none") scratch_.WriteText(Own("nb.flash", dead, "notebook-none"), "");
            if (c.machineTemp) scratch_.WriteText(machineTemp, R"({"flash_size": 65536, "exit_status": 0})");
            scratch_.WriteText(Own("nb.flash", dead, "xY34zW.notebook-new"), kNew.substr(0, 100));
            // A live process's files are not a dead run's.
            std::string live = Own("nb.json", std::to_string(getppid()), "Ab12Cd.notebook-new");
            scratch_.WriteText(live, "{}");
            {
                sim::MachineSession session(PathOf(opener));
                std::vector<uint8_t> expected(65536, 0xFF);
                if (c.expected) expected.assign(65536, std::string(c.expected) == "old" ? 0x01 : 0x02);
                EXPECT_EQ(session.Flash(), expected);
            }
            std::set<std::string> want = {"nb.json", "other.json", live, ".nb.flash.notebook-lock"};
            // The other machine file leaves the dead run's own machine file to its next opening.
            if (c.machineTemp && std::string(opener) == "other.json") want.insert(machineTemp);
            if (c.expected) want.insert("nb.flash");
            EXPECT_EQ(Names(), want);
            sim::MachineSession again(PathOf("nb.json"));
            want.erase(machineTemp);
            EXPECT_EQ(Names(), want);
        }
    }
}

TEST_F(Session, TheCleanUpRemovesOnlyFilesOfTheFormsTheProgramsWrite)
{
    std::string dead = std::to_string(DeadPid());
    scratch_.WriteText("nb.json", "{}");
    // A user's files, some of them close to what a save leaves.
    const std::set<std::string> users = {
        "nb.json.20231225.bak",
        "nb.flash.20240101.pdf",
        "nb.flash.lock",
        "nb.flash." + dead + ".old",
        "nb.json." + dead + ".Ab12Cd",
        ".nb.flash.0" + dead + ".notebook-old",
        ".nb.flash." + dead + ".notebook-old.txt",
        ".nb.json." + dead + ".Ab12C.notebook-new",
        ".nb.json." + dead + ".Ab-2Cd.notebook-new",
        ".nb.json." + dead + ".notebook-lock",
    };
    for (const std::string& name : users) scratch_.WriteText(name, "mine");
    // Of the right form, but no regular file: a link and a folder are never a save's.
    fs::create_directory(PathOf(Own("nb.flash", dead, "notebook-none")));
    fs::create_symlink("nb.json.20231225.bak", PathOf(Own("nb.json", dead, "Zz99Yy.notebook-new")));
    // What a dead run did leave.
    scratch_.WriteText(Own("nb.json", dead, "Ab12Cd.notebook-new"), "{}");
    scratch_.WriteText(Own("nb.flash", dead, "xY34zW.notebook-new"), "x");
    { sim::MachineSession session(PathOf("nb.json")); }
    std::set<std::string> want = users;
    want.insert({"nb.json", ".nb.flash.notebook-lock", Own("nb.flash", dead, "notebook-none"),
                 Own("nb.json", dead, "Zz99Yy.notebook-new")});
    EXPECT_EQ(Names(), want);
    for (const std::string& name : users) EXPECT_EQ(scratch_.ReadText(name), "mine") << name;
}

TEST_F(Session, TheFlashLockNeverRemovesOrWritesAFile)
{
    scratch_.WriteText("nb.json", R"({"flash_file": "report"})");
    scratch_.WriteText("report.lock", "data");
    scratch_.WriteText(".report.notebook-lock", "someone's");
    { sim::MachineSession session(PathOf("nb.json")); }
    EXPECT_EQ(scratch_.ReadText("report.lock"), "data");
    EXPECT_EQ(scratch_.ReadText(".report.notebook-lock"), "someone's");
    // A link in the lock file's place is refused (74), never followed.
    fs::remove(PathOf(".report.notebook-lock"));
    fs::create_symlink("report.lock", PathOf(".report.notebook-lock"));
    EXPECT_THROW(sim::MachineSession session(PathOf("nb.json")), sim::LockError);
    EXPECT_EQ(scratch_.ReadText("report.lock"), "data");
}

TEST(TraceFiles, AnEmptyFileOrATraceIsATraceAndNothingElseIs)
{
    struct Case {
        std::string text;
        bool trace;
    };
    const Case cases[] = {
        {"", true},
        {"0 in 0064 1D\n12 out 0066 95\n", true},
        {"0 in 0064 1D *3\n5 text 1 1 1F \u2554\u2550 x\n9 exit 0\n", true},
        {"0 unimp second_ec 42\n7 signal SIGINT\n", true},
        {"0 in 0064 1D\n12 ou", true},  // cut by a kill mid-line
        {"0 in 0064 1D\n12", true},
        {"0 in 0064 1D\n12 ", true},
        {"0 in 0064 1D\n12 zz", false},
        {"0 in 0064 1D\n\n", false},
        {"0 inn 0064 1D\n", false},
        {"0 In 0064 1D\n", false},
        {"x 0 in\n", false},
        {"0 in 0064 1D\nREADME\n", false},
        {"0in 0064\n", false},
        {std::string("\xA5\xA5\x00\x85", 4), false},
        {"#!/bin/sh\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::Trace::LooksLikeTrace(c.text), c.trace) << c.text;
        // Fed as a file is read, in pieces cut anywhere: the same verdict.
        for (size_t cut = 0; cut <= c.text.size(); cut++) {
            sim::TraceCheck check;
            check.Feed(c.text.data(), cut);
            check.Feed(c.text.data() + cut, c.text.size() - cut);
            EXPECT_EQ(check.Passed(), c.trace) << c.text << " cut at " << cut;
        }
        sim::TraceCheck bytewise;
        for (char ch : c.text) bytewise.Feed(&ch, 1);
        EXPECT_EQ(bytewise.Passed(), c.trace) << c.text << " a byte at a time";
    }

    // What a run writes is a trace the next run may replace, whatever its command held.
    sim::Trace::Event run;
    run.kind = sim::Trace::Kind::Run;
    run.text = "tool.sh\n9 README\r";
    std::string line = sim::Trace::Format(run);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_TRUE(sim::Trace::LooksLikeTrace(line + "\n")) << line;
}

}  // namespace
