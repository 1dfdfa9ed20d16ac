// A save is one commit of the machine file and the flash file: killed or
// failing at any system call, a run leaves both old files or both new ones,
// and the next run works and leaves nothing behind. A pulled plug (SIGINT,
// SIGTERM, SIGHUP) saves the notebook as it stood. Both builds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "tests/e2e/run_support.h"

namespace {

using e2e::MakeRom;
using e2e::RunEnv;
using e2e::RunResult;
using e2e::Scratch;
using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kZornavex = ZORNAVEX_BIN;
const std::string kTalmor = TALMOR_BIN;
const std::string kNotebook = NOTEBOOK_BIN;
const std::string kDosrun = DOSRUN_BIN;
const std::string kZornavexCom = ZORNAVEX_COM;
const std::string kTalmorCom = TALMOR_COM;
const std::string kStrace = "/usr/bin/strace";
// The flash file's lock file, made once beside it and left there.
const std::string kLock = ".notebook.flash.notebook-lock";
// strace's own options first: the leak checker of a sanitized build cannot
// run under ptrace, so the traced program goes without it.
const std::vector<std::string> kStraced = {"-E", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "-f", "-qq"};

std::vector<std::string> Straced(std::initializer_list<std::string> more)
{
    std::vector<std::string> args = kStraced;
    args.insert(args.end(), more);
    return args;
}

bool Contains(const std::string& hay, const std::string& needle)
{
    return hay.find(needle) != std::string::npos;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 13 + seed);
    return v;
}

// The folder's names, but for the run's own standard files.
std::set<std::string> Names(const Scratch& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path())) {
        std::string name = e.path().filename().string();
        if (name != "stdout.txt" && name != "stderr.txt" && name != "stdin.txt") names.insert(name);
    }
    return names;
}

// A program on one build: the host program, or its DOS build under dosrun.
struct Started {
    const char* name;
    std::string program;
    std::vector<std::string> before;  // arguments ahead of the program's own
};

std::vector<Started> FlasherBuilds()
{
    return {{"host", kZornavex, {}}, {"dos", kDosrun, {kZornavexCom}}};
}

RunResult RunOnBuild(const Scratch& dir, const Started& p, const std::vector<std::string>& args, const RunEnv& env = {})
{
    std::vector<std::string> all = p.before;
    all.insert(all.end(), args.begin(), args.end());
    return e2e::RunProgramWith(dir, p.program, all, json(), env);
}

// The same run under strace, with a fault injected into one system call.
RunResult RunInjected(const Scratch& dir, const Started& p, const std::vector<std::string>& args,
                      const std::string& inject)
{
    Started traced{p.name, kStrace, Straced({"-o", "/dev/null", "-e", "inject=" + inject, p.program})};
    traced.before.insert(traced.before.end(), p.before.begin(), p.before.end());
    return RunOnBuild(dir, traced, args);
}

// ---- a commit under faults ------------------------------------------------------

// What a change starts from and what it is.
struct Change {
    const char* name;
    Started started;
    std::vector<std::string> args;
    std::function<void(const Scratch&)> prepare;  // the old files
    std::set<std::string> left;                   // the folder after the next run
};

// The machine file without its exit status: a run that saved its new files
// may still end other than the good run did (73: its output was lost).
struct Files {
    std::string machine;
    std::vector<uint8_t> flash;
    bool hasFlash;
    bool operator==(const Files& o) const { return machine == o.machine && flash == o.flash && hasFlash == o.hasFlash; }
};

Files Take(const Scratch& dir)
{
    Files f;
    json machine = json::parse(dir.ReadText("notebook.json"));
    machine.erase("exit_status");
    f.machine = machine.dump();
    f.hasFlash = dir.Exists("notebook.flash");
    if (f.hasFlash) f.flash = dir.Read("notebook.flash");
    return f;
}

void PrepareFlasher(const Scratch& dir)
{
    dir.Write("rom.bin", MakeRom({}));
    dir.WriteText("notebook.json", json{{"project", "ZX40A"}}.dump());
    dir.Write("notebook.flash", Pattern(131072, 9));
}

void PrepareFirst(const Scratch& dir)
{
    dir.WriteText("notebook.json", json{{"chip_code", 2}}.dump());
}

void PrepareTool(const Scratch& dir)
{
    dir.WriteText("notebook.json", json{{"chip_code", 1}}.dump());
    dir.Write("notebook.flash", Pattern(131072, 5));
}

std::vector<Change> Changes()
{
    std::vector<Change> changes;
    // The host's flash run replaces a flash file; the DOS build's run of
    // talmor (the same save, a run much shorter under the emulator) makes a
    // first one.
    changes.push_back({"flash on host", FlasherBuilds()[0], {"rom.bin", "/p"}, PrepareFlasher,
                       {"notebook.json", "notebook.flash", kLock, "rom.bin"}});
    changes.push_back({"first flash file on dos", Started{"dos", kDosrun, {kTalmorCom}}, {}, PrepareFirst,
                       {"notebook.json", "notebook.flash", kLock}});
    Started tool{"notebook", kNotebook, {}};
    changes.push_back({"set flash_size", tool, {"set", "flash_size", "65536"}, PrepareTool, {"notebook.json", "notebook.flash", kLock}});
    changes.push_back({"reset", tool, {"reset"}, PrepareTool, {"notebook.json", "notebook.flash", kLock}});
    return changes;
}

// How often a good run of a program makes the system call, in a folder made by prepare.
size_t CallsOf(const std::function<void(const Scratch&)>& prepare, const Started& started,
               const std::vector<std::string>& more, const std::string& syscall)
{
    Scratch dir;
    prepare(dir);
    std::vector<std::string> args = Straced({"-e", "trace=" + syscall, "-o", dir.PathOf("calls.log"), started.program});
    args.insert(args.end(), started.before.begin(), started.before.end());
    args.insert(args.end(), more.begin(), more.end());
    e2e::RunProgramWith(dir, kStrace, args, json(), RunEnv{});
    std::ifstream log(dir.PathOf("calls.log"));
    size_t calls = 0;
    for (std::string line; std::getline(log, line);) calls += Contains(line, syscall + "(");
    return calls;
}

size_t CallsOf(const Change& c, const std::string& syscall)
{
    return CallsOf(c.prepare, c.started, c.args, syscall);
}

// Runs the change with the fault at each call it makes; after each, both
// files are old or both new, what the run said is true, and a plain run of
// talmor then works and leaves only the files of a good run.
void EveryCall(const Change& c, const std::string& syscall, const std::string& fault)
{
    Scratch ref;
    c.prepare(ref);
    Files old = Take(ref);
    RunResult good = RunOnBuild(ref, c.started, c.args);
    ASSERT_EQ(good.status, 0) << good.err;
    Files fresh = Take(ref);
    ASSERT_FALSE(fresh == old);

    size_t calls = CallsOf(c, syscall);
    for (size_t n = 1; n <= calls; n++) {
        SCOPED_TRACE(c.name + (" " + syscall) + " " + fault + " at call " + std::to_string(n));
        Scratch dir;
        c.prepare(dir);
        RunResult run = RunInjected(dir, c.started, c.args, syscall + ":" + fault + ":when=" + std::to_string(n));
        // The notebook as the next program sees it: a save cut between its
        // renames is undone by the first one to open the notebook.
        ASSERT_EQ(e2e::RunProgramWith(dir, kNotebook, {"get", "chip_code"}, json(), RunEnv{}).status, 0);
        Files now = Take(dir);
        EXPECT_TRUE(now == old || now == fresh) << "status " << run.status << ": " << run.err;
        if (run.status == 0 || run.status == 73) {
            EXPECT_TRUE(now == fresh) << "a saved run with the old files: " << run.err;
        }
        if (run.status == 74) {
            EXPECT_TRUE(now == old) << "a failed save with the new files: " << run.err;
        }
        RunResult next = e2e::RunProgramWith(dir, kTalmor, {}, json(), RunEnv{});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(Names(dir), c.left) << "a dead run's files are gone after the next boot";
    }
}

class Commit : public ::testing::TestWithParam<Change> {};

TEST_P(Commit, KilledAtAnyCallLeavesBothOldOrBothNewFiles)
{
    for (const char* syscall : {"rename", "link", "unlink", "fsync", "write", "openat"}) {
        EveryCall(GetParam(), syscall, "signal=KILL");
    }
}

TEST_P(Commit, FailingAtAnyCallLeavesBothOldOrBothNewFilesAndSaysWhich)
{
    for (const std::string syscall : {"rename", "link", "fsync", "write"}) {
#ifdef ECFLASH_SANITIZED
        // The sanitizer runtime's own writes meet the injected error first, and it stops the program.
        if (syscall == "write") continue;
#endif
        EveryCall(GetParam(), syscall, "error=EIO");
    }
}

void PrintTo(const Change& c, std::ostream* os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Notebook, Commit, ::testing::ValuesIn(Changes()), [](const auto& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
});

// ---- a pulled plug -------------------------------------------------------------

struct Plug {
    const char* signal;
    int status;
};

class PulledPlug : public ::testing::TestWithParam<Plug> {};

TEST_P(PulledPlug, SavesTheNotebookAsItStoodAndTheNextRunFlashes)
{
    const Plug& plug = GetParam();
    for (const Started& p : FlasherBuilds()) {
        SCOPED_TRACE(p.name);
        auto rom = MakeRom({});
        std::vector<uint8_t> old = Pattern(131072, 9);
        auto prepare = [&](const Scratch& dir) {
            dir.Write("rom.bin", rom);
            dir.WriteText("notebook.json", json{{"trace", "run.trace"}, {"trace_kinds", {"out", "exit", "signal"}}}.dump());
            dir.Write("notebook.flash", old);
        };
        // The trace's writes come through the whole run: the signal comes at the middle one.
        Scratch counted;
        prepare(counted);
        std::vector<std::string> cmd = Straced({"-e", "trace=write", "-o", counted.PathOf("writes.log"), p.program});
        cmd.insert(cmd.end(), p.before.begin(), p.before.end());
        cmd.insert(cmd.end(), {"rom.bin", "/p"});
        RunResult whole = e2e::RunProgramWith(counted, kStrace, cmd, json(), RunEnv{});
        ASSERT_EQ(whole.status, 0) << whole.err;
        std::ifstream log(counted.PathOf("writes.log"));
        size_t writes = 0;
        for (std::string line; std::getline(log, line);) writes += Contains(line, "write(");
        ASSERT_GT(writes, 20u);

        Scratch dir;
        prepare(dir);
        RunResult run = RunInjected(dir, p, {"rom.bin", "/p"},
                                    std::string("write:signal=") + plug.signal + ":when=" + std::to_string(writes / 2));
        EXPECT_EQ(run.status, plug.status) << run.err;
        EXPECT_TRUE(Contains(run.err, std::string("ended by SIG") + plug.signal + "; the notebook is saved as it stood")) << run.err;
        EXPECT_EQ(run.machine["interrupted"], true);
        EXPECT_EQ(run.machine["exit_status"], plug.status);
        ASSERT_FALSE(run.trace.empty());
        EXPECT_EQ(run.trace.back().kind, "signal");
        EXPECT_EQ(run.trace.back().rest, std::string("SIG") + plug.signal);
        EXPECT_EQ(run.Count("exit"), 0);
        EXPECT_EQ(run.Count("in") + run.Count("text") + run.Count("delay"), 0) << "trace_kinds keeps only its kinds";
        // Stopped in the program pass: the image's first bytes are in, the rest is not.
        ASSERT_EQ(run.flash.size(), 131072u);
        EXPECT_NE(run.flash, old);
        EXPECT_FALSE(std::equal(rom.begin(), rom.end(), run.flash.begin()));
        EXPECT_TRUE(std::equal(rom.begin(), rom.begin() + 256, run.flash.begin()));
        EXPECT_EQ(Names(dir), (std::set<std::string>{"notebook.json", "notebook.flash", kLock, "rom.bin"}));

        // The next run comes up cold from there: the second EC, still in flash
        // mode, gives no project, so the technician is asked and says yes.
        ASSERT_EQ(e2e::RunProgramWith(dir, kNotebook, {"set", "keys", "y"}, json(), RunEnv{}).status, 0);
        RunResult next = RunOnBuild(dir, p, {"rom.bin", "/p"});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(std::equal(rom.begin(), rom.end(), next.flash.begin()));
        EXPECT_FALSE(next.machine.contains("interrupted")) << "false again: this run ended by itself";
        EXPECT_EQ(next.trace.back().kind, "exit");
    }
}

INSTANTIATE_TEST_SUITE_P(Notebook, PulledPlug,
                         ::testing::Values(Plug{"INT", 130}, Plug{"TERM", 143}, Plug{"HUP", 129}),
                         [](const auto& info) { return std::string(info.param.signal); });

// ---- locks, traces and notes ---------------------------------------------------

TEST(NotebookCommit, TwoMachineFilesSharingAFlashFileNeverRunAtOnce)
{
    for (const Started& p : FlasherBuilds()) {
        SCOPED_TRACE(p.name);
        Scratch dir;
        auto rom = MakeRom({});
        dir.Write("rom.bin", rom);
        dir.WriteText("b.json", json{{"flash_file", "notebook.flash"}}.dump());
        std::string script = "#!/bin/sh\n"
                             "NOTEBOOK=b.json '" + kTalmor + "' >/dev/null 2>talmor.err; echo $? >talmor.status\n"
                             "NOTEBOOK=b.json '" + kDosrun + "' '" + kTalmorCom +
                             "' >/dev/null 2>dosrun.err; echo $? >dosrun.status\n";
        dir.WriteText("tool.sh", script);
        fs::permissions(dir.PathOf("tool.sh"), fs::perms::all);
        RunResult run = RunOnBuild(dir, p, {"rom.bin", "./tool.sh", "/u", "/p"});
        EXPECT_EQ(run.status, 0) << run.err;
        for (const char* program : {"talmor", "dosrun"}) {
            SCOPED_TRACE(program);
            EXPECT_EQ(dir.ReadText(std::string(program) + ".status"), "75\n");
            std::string err = dir.ReadText(std::string(program) + ".err");
            EXPECT_TRUE(Contains(err, "flash file notebook.flash is in use by another run")) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        EXPECT_TRUE(std::equal(rom.begin(), rom.end(), run.flash.begin()));
        EXPECT_EQ(dir.ReadText("b.json"), (json{{"flash_file", "notebook.flash"}}.dump()));
    }
}

TEST(NotebookCommit, TraceWriteErrorsAreReportedWith74AndTheStateIsSaved)
{
    for (const Started& p : FlasherBuilds()) {
        // Plain, and gzip-compressed.
        for (const char* trace : {"run.trace", "run.trace.gz"}) {
            SCOPED_TRACE(std::string(p.name) + " " + trace);
            Scratch dir;
            auto rom = MakeRom({});
            dir.Write("rom.bin", rom);
            // The disk is full for the trace, not for the 64 KiB flash.
            dir.WriteText("notebook.json", json{{"flash_size", 65536}, {"trace", trace}}.dump());
            RunEnv env;
            env.lFileSizeLimit = 100000;
            RunResult run = RunOnBuild(dir, p, {"rom.bin", "/p"}, env);
            EXPECT_EQ(run.status, 74) << run.err;
            EXPECT_TRUE(Contains(run.err, std::string("cannot write the trace file ") + trace + ": File too large")) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_EQ(run.machine["exit_status"], 0);
            EXPECT_TRUE(std::equal(rom.begin(), rom.end(), run.flash.begin()));
        }
    }
}

TEST(NotebookCommit, ATraceThatCannotBeMadeEndsTheRunBeforeItStarts)
{
    for (const Started& p : FlasherBuilds()) {
        SCOPED_TRACE(p.name);
        Scratch dir;
        dir.Write("rom.bin", MakeRom({}));
        const std::string machine = json{{"trace", "no/such/folder/run.trace"}}.dump();
        dir.WriteText("notebook.json", machine);
        RunResult run = RunOnBuild(dir, p, {"rom.bin", "/p"});
        EXPECT_EQ(run.status, 74) << run.err;
        EXPECT_TRUE(Contains(run.err, "cannot write the trace file no/such/folder/run.trace: No such file or directory"))
            << run.err;
        EXPECT_EQ(dir.ReadText("notebook.json"), machine);
        EXPECT_FALSE(dir.Exists("notebook.flash"));
    }
}

TEST(NotebookCommit, AMadeDefaultNotebookIsSaidOnStandardError)
{
    for (const Started& p : {Started{"host", kTalmor, {}}, Started{"dos", kDosrun, {kTalmorCom}}}) {
        SCOPED_TRACE(p.name);
        Scratch dir;
        RunResult first = RunOnBuild(dir, p, {});
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_TRUE(Contains(first.err, ": no machine file notebook.json, so one was made with the default notebook\n"))
            << first.err;
        EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\n'), 1) << first.err;
        RunResult second = RunOnBuild(dir, p, {});
        EXPECT_EQ(second.err, "");
    }
}

// ---- two machine files, one flash file ------------------------------------------

// A program started with another machine file: through env, which sets NOTEBOOK.
Started WithMachine(const std::string& machine, const Started& p)
{
    Started s{p.name, "/usr/bin/env", {"NOTEBOOK=" + machine, p.program}};
    s.before.insert(s.before.end(), p.before.begin(), p.before.end());
    return s;
}

TEST(NotebookCommit, AKilledCommitIsUndoneTheSameWhicheverMachineFileOpensFirst)
{
    if (access(kStrace.c_str(), X_OK) != 0) GTEST_SKIP() << "no strace";
    const std::vector<uint8_t> old = Pattern(131072, 9);
    const std::vector<uint8_t> rom = MakeRom({});
    auto prepare = [&](const Scratch& dir) {
        dir.Write("rom.bin", rom);
        dir.WriteText("a.json", json{{"flash_file", "shared.flash"}}.dump());
        dir.WriteText("b.json", json{{"flash_file", "shared.flash"}}.dump());
        dir.Write("shared.flash", old);
    };
    const std::vector<Started> readers = {{"talmor", kTalmor, {}}, {"dos talmor", kDosrun, {kTalmorCom}},
                                          {"notebook", kNotebook, {"get", "version"}}};
    for (const Started& p : FlasherBuilds()) {
        Started a = WithMachine("a.json", p);
        size_t renames = CallsOf(prepare, a, {"rom.bin", "/p"}, "rename");
        ASSERT_GE(renames, 2u);
        for (size_t n = 1; n <= renames; n++) {
            for (const Started& reader : readers) {
                SCOPED_TRACE(std::string(p.name) + " killed at rename " + std::to_string(n) + ", then " + reader.name +
                             " through the other machine file");
                Scratch dir;
                prepare(dir);
                RunResult killed = RunInjected(dir, a, {"rom.bin", "/p"}, "rename:signal=KILL:when=" + std::to_string(n));
                ASSERT_EQ(killed.status, -1) << killed.err;
                RunResult other = RunOnBuild(dir, WithMachine("b.json", reader), {});
                EXPECT_NE(other.status, 75) << other.err;
                RunResult mine = RunOnBuild(dir, WithMachine("a.json", Started{"get", kNotebook, {}}), {"get", "version"});
                ASSERT_EQ(mine.status, 0) << mine.err;
                // a.json and the flash file say the same: both old, or both new.
                std::vector<uint8_t> flash = dir.Read("shared.flash");
                bool newFlash = std::equal(rom.begin(), rom.end(), flash.begin());
                EXPECT_TRUE(newFlash || flash == old);
                EXPECT_EQ(mine.out, newFlash ? "\"00.06\"\n" : "\"00.05\"\n");
                EXPECT_EQ(Names(dir), (std::set<std::string>{"a.json", "b.json", "rom.bin", "shared.flash",
                                                             ".shared.flash.notebook-lock"}));
            }
        }
    }
}

// ---- locks that fail, folders that cannot be read --------------------------------

TEST(NotebookCommit, ALockThatFailsForAnotherReasonThanAHolderIs74NotInUse)
{
    if (access(kStrace.c_str(), X_OK) != 0) GTEST_SKIP() << "no strace";
    const Started tool{"notebook", kNotebook, {}};
    for (const Started& p : {Started{"host", kTalmor, {}}, Started{"dos", kDosrun, {kTalmorCom}}, tool}) {
        std::vector<std::string> args = p.program == kNotebook ? std::vector<std::string>{"set", "keys", "y"}
                                                               : std::vector<std::string>{};
        // Each lock, and each close on the way (one that fails must not leave a lock behind).
        for (const char* call : {"flock", "close"}) {
            size_t calls = CallsOf(PrepareTool, p, args, call);
            for (size_t n = 1; n <= calls; n++) {
                SCOPED_TRACE(std::string(p.name) + " " + call + " " + std::to_string(n));
                Scratch dir;
                PrepareTool(dir);
                Files before = Take(dir);
                RunResult run = RunInjected(dir, p, args, std::string(call) + ":error=EIO:when=" + std::to_string(n));
                EXPECT_NE(run.status, 75) << run.err;
                if (Contains(run.err, "cannot lock")) {
                    EXPECT_EQ(run.status, 74) << run.err;
                    EXPECT_TRUE(Take(dir) == before);
                }
            }
        }
    }
}

TEST(NotebookCommit, AFolderThatCannotBeReadIsAMessageAnd74Or78AndLeavesNothing)
{
    if (access(kStrace.c_str(), X_OK) != 0) GTEST_SKIP() << "no strace";
    auto prepare = [](const Scratch& dir) {
        PrepareFlasher(dir);
        dir.WriteText("ECRom.bin", "an older backup");
    };
    const Started tool{"notebook", kNotebook, {}};
    std::vector<Started> programs = FlasherBuilds();
    programs.push_back(tool);
    for (const Started& p : programs) {
        std::vector<std::string> args = p.program == kNotebook ? std::vector<std::string>{"show"}
                                                               : std::vector<std::string>{"rom.bin", "/r", "/p"};
        size_t calls = CallsOf(prepare, p, args, "getdents64");
        ASSERT_GE(calls, 2u);
        for (size_t n = 1; n <= calls; n++) {
            SCOPED_TRACE(std::string(p.name) + " getdents64 " + std::to_string(n));
            Scratch dir;
            prepare(dir);
            Scratch ref;
            prepare(ref);
            RunResult run = RunInjected(dir, p, args, "getdents64:error=EIO:when=" + std::to_string(n));
            if (p.program != kNotebook) {
                EXPECT_TRUE(run.status == 74 || run.status == 78) << run.status << " " << run.err;
                EXPECT_TRUE(Contains(run.err, "cannot read the folder .: Input/output error")) << run.err;
            } else {
                EXPECT_TRUE(run.status == 0 || run.status == 78) << run.status << " " << run.err;
            }
            std::set<std::string> names = Names(dir);
            names.erase(kLock);
            EXPECT_EQ(names, (std::set<std::string>{"notebook.json", "notebook.flash", "rom.bin", "ECRom.bin"}));
            std::string backup = dir.ReadText("ECRom.bin");
            EXPECT_TRUE(backup == "an older backup" || backup.size() == 65536);
        }
    }
}

// ---- standard output that nobody reads ---------------------------------------

TEST(NotebookCommit, AStandardOutputWhoseReaderIsGoneEnds73AfterTheSave)
{
    struct Case {
        Started started;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {{"talmor", kTalmor, {}}, {}},
        {{"dos talmor", kDosrun, {kTalmorCom}}, {}},
        {{"help", kZornavex, {}}, {"x", "/ah"}},
        {{"dos help", kDosrun, {kZornavexCom}}, {"x", "/ah"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.started.name);
        Scratch dir;
        RunEnv env;
        env.bStdoutReaderGone = true;
        RunResult run = RunOnBuild(dir, c.started, c.args, env);
        EXPECT_EQ(run.status, 73) << run.err;
        EXPECT_TRUE(Contains(run.err, "cannot write standard output: Broken pipe")) << run.err;
        EXPECT_EQ(run.machine["exit_status"], 73) << "saved after it";
    }
    // The notebook tool says so too, rather than dying of the signal.
    Scratch dir;
    RunEnv env;
    env.bStdoutReaderGone = true;
    RunResult show = e2e::RunProgramWith(dir, kNotebook, {"show"}, json(), env);
    EXPECT_EQ(show.status, 1) << show.err;
    EXPECT_TRUE(Contains(show.err, "cannot write standard output")) << show.err;
}

}  // namespace
