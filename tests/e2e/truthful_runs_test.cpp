// Runs that could once report what was not so, or lose what they should keep:
// ROM files too long for their length, the read-back's ECRom.bin saved whole
// (killed or refused at any step), and command lines longer than DOS's tail.
// Each runs on both builds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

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
    if (GetParam() == Build::kDos) steps = {{"write", 2}, {"fsync", 1}, {"unlink", 2}, {"link", 1}};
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
            bool newAside = !dir.Exists("ECRom.bin") && dir.Exists("ECROM.$$$") && dir.Read("ECROM.$$$") == newer;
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
                          Case{{RomName(128), "/p"}, -1}}) {
        SCOPED_TRACE(c.args[0].size());
        Scratch dir;
        dir.Write("rom.bin", e2e::MakeRom({}));
        RunResult run = e2e::RunOn(GetParam(), dir, kZornavex, c.args, json{{"trace", "run.trace"}});
        if (c.status >= 0) {
            EXPECT_EQ(run.status, c.status) << run.err;
        }
        if (c.status == 0) {
            EXPECT_TRUE(Wrote(run, "Flash Completely !"));
        } else {
            EXPECT_EQ(run.Count("out", "006C DC"), 0) << "flash mode was entered";
        }
    }
}

}  // namespace
