// Runs that could once report what was not so, or lose what they should keep:
// ROM files too long for their length, the read-back's ECRom.bin saved whole
// (killed or refused at any step), and command lines longer than DOS's tail.
// Each runs on both builds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/e2e/run_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Build;
using e2e::RunResult;
using e2e::Scratch;
using json = nlohmann::json;

const e2e::Program kZornavex{ZORNAVEX_BIN, ZORNAVEX_COM, DOSRUN_BIN};

class TruthfulRuns : public ::testing::TestWithParam<Build> {};

INSTANTIATE_TEST_SUITE_P(Zornavex, TruthfulRuns, ::testing::Values(Build::kHost, Build::kDos),
                         [](const auto& info) { return e2e::BuildName(info.param); });

// A run on one build alone, for cases whose folder cannot be copied or
// compared (a sparse file of a terabyte, a FIFO): program and arguments.
RunResult RunAlone(Build build, const Scratch& dir, const std::vector<std::string>& args, const json& machine,
                   const std::vector<std::string>& wrapper = {}, const e2e::RunEnv& env = {})
{
    std::vector<std::string> all = wrapper;
    if (build == Build::kDos) all.push_back(kZornavex.com);
    all.insert(all.end(), args.begin(), args.end());
    std::string program = build == Build::kDos ? kZornavex.dosrun : kZornavex.host;
    if (!wrapper.empty()) {
        all.insert(all.begin() + static_cast<long>(wrapper.size()), program);
        program = all.front();
        all.erase(all.begin());
    }
    return e2e::RunProgramWith(dir, program, all, machine, env);
}

// strace with these options as a run's wrapper. The leak checker of a
// sanitizer build cannot work under it.
std::vector<std::string> Strace(const std::vector<std::string>& options)
{
    std::vector<std::string> wrapper = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-E",
                                        "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
    wrapper.insert(wrapper.end(), options.begin(), options.end());
    return wrapper;
}

bool Erased(const std::vector<uint8_t>& flash)
{
    return std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
}

// Whether the status line shows text as the run left the screen (the DOS
// build writes the screen directly, so its trace holds no text lines).
bool Wrote(const RunResult& run, const std::string& text)
{
    return run.Row(13).find(text) != std::string::npos;
}

TEST_P(TruthfulRuns, WithoutAnExecutedInterpreterNothingIsFlashed)
{
    Scratch shells;
    shells.WriteText("text", "echo hello\n");
    shells.WriteText("script", "echo hello\n");
    fs::permissions(shells.PathOf("script"), fs::perms::owner_all);
    fs::create_directory(shells.PathOf("folder"));
    for (const char* comspec : {"folder", "text", "script"}) {
        SCOPED_TRACE(comspec);
        Scratch dir;
        dir.Write("rom.bin", e2e::MakeRom({}));
        setenv("COMSPEC", shells.PathOf(comspec).c_str(), 1);
        RunResult run = e2e::RunOn(GetParam(), dir, kZornavex, {"rom.bin", "true", "/u", "/p"}, json{{"trace", "run.trace"}});
        unsetenv("COMSPEC");
        EXPECT_EQ(run.status, 8) << run.err;
        EXPECT_TRUE(Wrote(run, "Can not run the external tool !"));
        EXPECT_EQ(run.Count("out", "006C DC"), 0) << "flash mode was entered";
        EXPECT_TRUE(Erased(run.flash));
    }
}

TEST_P(TruthfulRuns, ARomFileOf2GiBOrMoreIsAWrongSize)
{
    const std::string kMessage = "The ROM file size is over 2G or unknown,check your file, please.";
    struct Case {
        uint64_t size;
        const char* mode;
    };
    // 4 GiB and 64 KiB would pass as 64 KiB were its length cut to 32 bits.
    for (const Case& c : {Case{1ULL << 31, "/f"}, Case{3ULL << 30, "/f2"}, Case{(1ULL << 32) + 65536, "/f"},
                          Case{1ULL << 40, "/f2"}}) {
        SCOPED_TRACE(std::to_string(c.size) + " " + c.mode);
        Scratch dir;
        dir.Write("rom.bin", e2e::MakeRom({}));
        // Sparse: the file takes no room beyond its first bytes.
        ASSERT_EQ(::truncate(dir.PathOf("rom.bin").c_str(), static_cast<off_t>(c.size)), 0);
        RunResult run = RunAlone(GetParam(), dir, {"rom.bin", c.mode, "/p"}, json{{"trace", "run.trace"}});
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_TRUE(Wrote(run, kMessage));
        EXPECT_EQ(run.Count("out", "006C DC"), 0) << "flash mode was entered";
        EXPECT_TRUE(Erased(run.flash));
    }
}

// ---- the read-back's ECRom.bin ----------------------------------------------

const std::string kOlder = "an older backup";

// The flash the read-back saves: its first 64 KiB.
std::vector<uint8_t> FlashStart(const Scratch& dir)
{
    std::vector<uint8_t> flash = dir.Read("notebook.flash");
    flash.resize(65536);
    return flash;
}

void PrepareReadBack(const Scratch& dir)
{
    dir.Write("rom.bin", e2e::MakeRom({}));
    e2e::RomLayout other;
    other.seed = 7;
    other.size = 131072;
    dir.Write("notebook.flash", e2e::MakeRom(other));
    dir.WriteText("ECRom.bin", kOlder);
}

// An ECRom.bin that is a symbolic link is replaced by the new file on both
// builds: what it points to is never written.
TEST_P(TruthfulRuns, AnECRomBinThatIsALinkIsReplacedNeverWrittenThrough)
{
    for (const char* target : {"v2", "missing", "folder"}) {
        SCOPED_TRACE(target);
        Scratch dir;
        PrepareReadBack(dir);
        fs::remove(dir.PathOf("ECRom.bin"));
        dir.WriteText("v2", "someone's file");
        fs::create_directory(dir.PathOf("folder"));
        fs::create_symlink(target, dir.PathOf("ECRom.bin"));
        RunResult run = e2e::RunOn(GetParam(), dir, kZornavex, {"rom.bin", "/r", "/p"}, json::object());
        EXPECT_EQ(dir.ReadText("v2"), "someone's file");
        EXPECT_FALSE(dir.Exists("missing"));
        EXPECT_TRUE(fs::is_empty(dir.PathOf("folder")));
        if (std::string(target) == "folder") {
            // A link to a folder is a folder in ECRom.bin's place: refused, as the folder would be.
            EXPECT_EQ(run.status, 7) << run.err;
            EXPECT_TRUE(fs::is_symlink(dir.PathOf("ECRom.bin")));
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_FALSE(fs::is_symlink(dir.PathOf("ECRom.bin")));
            EXPECT_EQ(dir.Read("ECRom.bin"), FlashStart(dir));
        }
    }
}

TEST_P(TruthfulRuns, AReadBackThatCannotReplaceECRomBinLeavesItAsItWas)
{
    {
        SCOPED_TRACE("a FIFO, which must not block the run");
        Scratch dir;
        PrepareReadBack(dir);
        fs::remove(dir.PathOf("ECRom.bin"));
        ASSERT_EQ(mkfifo(dir.PathOf("ECRom.bin").c_str(), 0666), 0);
        e2e::RunEnv env;
        env.wallSeconds = 20;
        RunResult run = RunAlone(GetParam(), dir, {"rom.bin", "/r", "/p"}, json{{"trace", "run.trace"}}, {}, env);
        EXPECT_EQ(run.status, 7) << run.err;
        EXPECT_TRUE(Wrote(run, "Can not save file ECRom.bin !"));
        EXPECT_TRUE(fs::is_fifo(dir.PathOf("ECRom.bin")));
    }
    {
        SCOPED_TRACE("a read-only file");
        Scratch dir;
        PrepareReadBack(dir);
        fs::permissions(dir.Path(), fs::perms::all);
        for (const char* name : {"rom.bin", "notebook.flash"}) fs::permissions(dir.PathOf(name), fs::perms::all);
        fs::permissions(dir.PathOf("ECRom.bin"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        e2e::RunEnv env;
        env.bUnprivileged = true;
        json machine = {{"trace", "run.trace"}};
        dir.WriteText("notebook.json", machine.dump());
        fs::permissions(dir.PathOf("notebook.json"), fs::perms::all);
        RunResult run = RunAlone(GetParam(), dir, {"rom.bin", "/r", "/p"}, nullptr, {}, env);
        EXPECT_EQ(run.status, 7) << run.err;
        EXPECT_EQ(dir.ReadText("ECRom.bin"), kOlder);
    }
}

// Killed at each step of the save, the run leaves a whole backup, old or new,
// under ECRom.bin, or (DOS, between deleting the old and renaming the new)
// under ECROM.$$$.
TEST_P(TruthfulRuns, AReadBackKilledAtAnyStepOfItsSaveLeavesAWholeBackup)
{
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
    // Each call of the backup's save, by how often the run makes it up to the
    // backup's end: the host writes, flushes and renames; the DOS build writes,
    // closes (flushing), deletes the old file and renames (link and unlink).
    struct Step {
        const char* call;
        int upTo;
    };
    std::vector<Step> steps = {{"write", 3}, {"fsync", 1}, {"rename", 1}};
    // The DOS build renames the old file aside (a link and an unlink), the
    // new one in its place (another pair), then deletes the old one.
    if (GetParam() == Build::kDos) steps = {{"write", 2}, {"fsync", 1}, {"link", 2}, {"unlink", 3}};
    int killed = 0;
    for (const auto& [call, upTo] : steps) {
        for (int when = 1; when <= upTo; when++) {
            SCOPED_TRACE(std::string(call) + " " + std::to_string(when));
            Scratch dir;
            PrepareReadBack(dir);
            std::vector<uint8_t> newer = FlashStart(dir);
            std::string inject = "inject=" + std::string(call) + ":signal=KILL:when=" + std::to_string(when);
            RunResult run = RunAlone(GetParam(), dir, {"rom.bin", "/r", "/p"}, json::object(),
                                     Strace({"-e", inject}));
            bool oldKept = dir.Exists("ECRom.bin") && dir.ReadText("ECRom.bin") == kOlder;
            bool newMade = dir.Exists("ECRom.bin") && dir.Read("ECRom.bin") == newer;
            // Between its two renames the DOS build holds both whole: the new one as ECROM.$$$, the old as ECROM.$$B.
            bool newAside = !dir.Exists("ECRom.bin") && dir.Exists("ECROM.$$$") && dir.Read("ECROM.$$$") == newer &&
                            dir.Exists("ECROM.$$B") && dir.ReadText("ECROM.$$B") == kOlder;
            EXPECT_TRUE(oldKept || newMade || (GetParam() == Build::kDos && newAside));
            if (run.status != -1) {
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_TRUE(newMade);
                break;
            }
            killed++;
        }
    }
    EXPECT_GE(killed, static_cast<int>(steps.size())) << "every step was reached";
}

TEST(TruthfulRunsOnDos, AFailedWriteOfECRomBinLeavesTheOldOneAndNoTemporaryFile)
{
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
    Scratch dir;
    PrepareReadBack(dir);
    // The disk fills as the new backup is written.
    RunResult run = RunAlone(Build::kDos, dir, {"rom.bin", "/r", "/p"}, json{{"trace", "run.trace"}},
                             Strace({"-P", "./ECROM.$$$", "-P", dir.PathOf("ECROM.$$$"), "-e", "inject=write:error=ENOSPC"}));
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_TRUE(Wrote(run, "Can not save file ECRom.bin !"));
    EXPECT_EQ(dir.ReadText("ECRom.bin"), kOlder);
    EXPECT_FALSE(dir.Exists("ECROM.$$$"));
}

// The DOS build's last steps failing once, each: exit 7 leaves the old
// ECRom.bin whole under its name, and only it; exit 0 the new one.
TEST(TruthfulRunsOnDos, AFailedRenameOfTheReadBackLeavesTheOldOneWholeUnderItsName)
{
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
    struct Step {
        const char* call;
        int when;
    };
    // link 1 renames the old one aside, link 2 the new one in its place, link 3 puts the old one back.
    for (const Step& step : {Step{"link", 1}, Step{"link", 2}, Step{"link", 3}, Step{"unlink", 1}, Step{"unlink", 2}}) {
        SCOPED_TRACE(std::string(step.call) + " " + std::to_string(step.when));
        Scratch dir;
        PrepareReadBack(dir);
        std::vector<uint8_t> newer = FlashStart(dir);
        std::string inject = "inject=" + std::string(step.call) + ":error=EIO:when=" + std::to_string(step.when);
        RunResult run = RunAlone(Build::kDos, dir, {"rom.bin", "/r", "/p"}, json::object(),
                                 Strace({"-P", "./ECRom.bin", "-P", "./ECROM.$$$", "-P", "./ECROM.$$B", "-e", inject}));
        ASSERT_TRUE(run.status == 0 || run.status == 7) << run.status << " " << run.err;
        if (run.status == 7) {
            EXPECT_EQ(dir.ReadText("ECRom.bin"), kOlder);
            EXPECT_FALSE(dir.Exists("ECROM.$$$"));
            EXPECT_FALSE(dir.Exists("ECROM.$$B"));
        } else {
            EXPECT_EQ(dir.Read("ECRom.bin"), newer);
            EXPECT_FALSE(dir.Exists("ECROM.$$$"));
        }
    }
}

// A stale ECROM.$$$ that is a symbolic link is replaced, never written through.
TEST(TruthfulRunsOnDos, AStaleTemporaryFileThatIsALinkIsNeverFollowed)
{
    for (const char* target : {"v2", "missing"}) {
        SCOPED_TRACE(target);
        Scratch dir;
        PrepareReadBack(dir);
        dir.WriteText("v2", "someone's file");
        fs::create_symlink(target, dir.PathOf("ECROM.$$$"));
        RunResult run = RunAlone(Build::kDos, dir, {"rom.bin", "/r", "/p"}, json::object());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(dir.ReadText("v2"), "someone's file");
        EXPECT_FALSE(dir.Exists("missing"));
        EXPECT_EQ(dir.Read("ECRom.bin"), FlashStart(dir));
        EXPECT_FALSE(fs::is_symlink(dir.PathOf("ECRom.bin")));
    }
}

// Two read-backs at once in one folder, with two machine files: neither
// loses ECRom.bin; one waits for the other.
TEST(TruthfulRunsOnDos, TwoReadBacksInOneFolderNeverLoseECRomBin)
{
    Scratch dir;
    dir.Write("rom.bin", e2e::MakeRom({}));
    e2e::RomLayout a, b;
    a.seed = 3;
    a.size = b.size = 131072;
    b.seed = 4;
    dir.Write("a.flash", e2e::MakeRom(a));
    dir.Write("b.flash", e2e::MakeRom(b));
    std::vector<uint8_t> first = dir.Read("a.flash"), second = dir.Read("b.flash");
    first.resize(65536);
    second.resize(65536);
    dir.WriteText("a.json", json{{"flash_file", "a.flash"}}.dump());
    dir.WriteText("b.json", json{{"flash_file", "b.flash"}}.dump());
    std::string script = "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12; do\n"
                         "  echo old >ECRom.bin\n"
                         "  NOTEBOOK=a.json '" + kZornavex.dosrun + "' '" + kZornavex.com + "' rom.bin /r /p >/dev/null 2>a.err & A=$!\n"
                         "  NOTEBOOK=b.json '" + kZornavex.dosrun + "' '" + kZornavex.com + "' rom.bin /r /p >/dev/null 2>b.err; B=$?\n"
                         "  wait $A; A=$?\n"
                         "  echo \"$A $B $(ls ECRom.bin ECROM.* 2>/dev/null | tr '\\n' ' ')$(cmp -s ECRom.bin a.bin && echo a)$(cmp -s ECRom.bin b.bin && echo b)\"\n"
                         "done\n";
    dir.Write("a.bin", first);
    dir.Write("b.bin", second);
    dir.WriteText("pairs.sh", script);
    fs::permissions(dir.PathOf("pairs.sh"), fs::perms::all);
    e2e::RunEnv env;
    env.wallSeconds = 280;
    RunResult run = e2e::RunProgramWith(dir, "/bin/sh", {"./pairs.sh"}, json::object(), env);
    std::istringstream lines(run.out);
    int pairs = 0;
    for (std::string line; std::getline(lines, line); pairs++) {
        EXPECT_TRUE(line == "0 0 ECRom.bin a" || line == "0 0 ECRom.bin b") << line;
    }
    EXPECT_EQ(pairs, 12) << run.err;
}

TEST(TruthfulRunsOnDos, ABackupLeftAsideByAPowerCutIsNeverOverwritten)
{
    Scratch dir;
    PrepareReadBack(dir);
    fs::remove(dir.PathOf("ECRom.bin"));
    dir.WriteText("ECROM.$$$", kOlder);
    RunResult run = RunAlone(Build::kDos, dir, {"rom.bin", "/r", "/p"}, json{{"trace", "run.trace"}});
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_EQ(dir.ReadText("ECROM.$$$"), kOlder);
    EXPECT_FALSE(dir.Exists("ECRom.bin"));

    // Beside an ECRom.bin it is the leftover of a cut write, and goes.
    dir.WriteText("ECRom.bin", kOlder);
    run = RunAlone(Build::kDos, dir, {"rom.bin", "/r", "/p"}, json{{"trace", "run.trace"}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(dir.Read("ECRom.bin"), FlashStart(dir));
    EXPECT_FALSE(dir.Exists("ECROM.$$$"));
}

// ---- command lines longer than a DOS command tail ----------------------------

// A name of n characters for rom.bin: "./" repeated before it.
std::string RomName(size_t n)
{
    std::string name = n % 2 == 0 ? ".//" : "";
    while (name.size() + 7 < n) name += "./";
    return name + "rom.bin";
}

TEST_P(TruthfulRuns, ALineLongerThanTheTailRunsWholeOrIsRejectedAsOnTheHost)
{
    struct Case {
        std::vector<std::string> args;
        int status;  // -1: rejected, as the host rejects it
    };
    for (const Case& c : {Case{{RomName(127), "/p"}, 0},
                          Case{{RomName(122), "/p"}, 0},  // a tail of exactly 126 characters
                          Case{{RomName(126), "/p", "/ah"}, 1},
                          Case{{"rom.bin", "/p", std::string(128, 't'), "/u"}, -1},
                          // "/C " and the tool's name fill DOS's 126 characters of tail at 123:
                          // a longer name is run by neither build.
                          Case{{"rom.bin", std::string(123, 't'), "/u", "/p"}, 0},
                          Case{{"rom.bin", std::string(124, 't'), "/u", "/p"}, 8},
                          Case{{"rom.bin", std::string(127, 't'), "/u", "/p"}, 8},
                          Case{{RomName(128), "/p"}, -1}}) {
        SCOPED_TRACE(std::to_string(c.args[0].size()) + " " + std::to_string(c.args[1].size()));
        Scratch dir;
        dir.Write("rom.bin", e2e::MakeRom({}));
        RunResult run = e2e::RunOn(GetParam(), dir, kZornavex, c.args, json{{"trace", "run.trace"}});
        if (c.status >= 0) {
            EXPECT_EQ(run.status, c.status) << run.err;
        }
        if (c.status == 0) {
            EXPECT_TRUE(Wrote(run, "Flash Completely !"));
        } else if (c.status == 8) {
            EXPECT_TRUE(Wrote(run, "Can not run the external tool !"));
            EXPECT_EQ(run.Count("run"), 0);
            EXPECT_EQ(run.Count("out", "006C DC"), 0) << "flash mode was entered";
        } else {
            EXPECT_EQ(run.Count("out", "006C DC"), 0) << "flash mode was entered";
        }
    }
}

}  // namespace
