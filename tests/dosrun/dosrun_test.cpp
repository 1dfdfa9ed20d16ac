// dosrun running small .COM programs that each use one group of the DOS and
// BIOS services; the programs report what the services answered on the
// POST port (80h), which the notebook's trace shows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>

#include "sim/notebook.h"
#include "tests/e2e/run_support.h"

namespace {

using e2e::RunResult;
using e2e::Scratch;
using json = nlohmann::json;

const std::string kDosrun = DOSRUN_BIN;

std::string Fixture(const std::string& name)
{
    return std::string(FIXTURE_DIR) + "/" + name + ".COM";
}

json Machine(json extra = json::object())
{
    json m = {{"trace", "run.trace"}};
    m.update(extra);
    return m;
}

RunResult RunFixture(const Scratch& dir, const std::string& name, const std::vector<std::string>& args,
                     const json& machine = Machine(), const std::string& stdinText = "")
{
    std::vector<std::string> all = {Fixture(name)};
    all.insert(all.end(), args.begin(), args.end());
    return e2e::RunProgram(dir, kDosrun, all, machine, stdinText);
}

// What the program wrote to the POST port, in order.
std::vector<uint32_t> Reports(const RunResult& run)
{
    return run.WrittenTo("0080");
}

std::vector<std::string> TraceLines(const RunResult& run)
{
    std::vector<std::string> out;
    for (const e2e::TraceLine& t : run.trace) out.push_back(t.kind + " " + t.rest);
    return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Dosrun, TheCommandTailReachesTheProgramAndItsStatusEndsTheRun)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    for (const Case& c : {Case{{"a", "/B", "c"}, " a /B c"}, Case{{}, ""}, Case{{"rom.bin", "/f2", "/p"}, " rom.bin /f2 /p"}}) {
        Scratch dir;
        RunResult run = RunFixture(dir, "TAIL", c.args);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, static_cast<int>(c.out.size())) << run.err;
        EXPECT_EQ(run.machine["exit_status"], c.out.size());
        ASSERT_FALSE(run.trace.empty());
        EXPECT_EQ(run.trace.back().kind + " " + run.trace.back().rest, "exit " + std::to_string(c.out.size()));
    }
}

TEST(Dosrun, RefusesWhatItCannotRunBeforeTouchingTheNotebook)
{
    Scratch dir;
    dir.Write("BIG.COM", std::vector<uint8_t>(0xFF00, 0x90));
    dir.Write("PROG.EXE", {'M', 'Z', 0, 0});
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    for (const Case& c : {Case{{}, 64, "usage"},
                          Case{{"missing.com"}, 66, "missing.com"},
                          Case{{dir.PathOf("BIG.COM")}, 66, "at most"},
                          Case{{dir.PathOf("PROG.EXE")}, 66, ".EXE"},
                          Case{{Fixture("TAIL"), std::string(511, 'x')}, 64, "511"}}) {
        SCOPED_TRACE(c.says);
        RunResult run = e2e::RunProgram(dir, kDosrun, c.args, json());
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_FALSE(dir.Exists("notebook.json"));
    }
}

TEST(Dosrun, UnusableMachineFileEndsWith78AndRunsNothing)
{
    Scratch dir;
    dir.WriteText("notebook.json", "{\"trace\": \"run.trace\", ");
    RunResult run = RunFixture(dir, "TAIL", {"x"}, json());
    EXPECT_EQ(run.status, 78);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(dir.ReadText("notebook.json"), "{\"trace\": \"run.trace\", ");
}

TEST(Dosrun, MemoryCallsAnswerAsDosDoes)
{
    // The program's block starts at segment 1002h and first holds all of the
    // 640 KiB; the answers run: before the shrink, shrink, allocate, too
    // much, grow, grow too far, free, free a non-block, reuse, broken chain.
    struct Case {
        const char* name;
        json machine;
        std::vector<uint32_t> reports;
    };
    std::vector<uint32_t> common = {8, 0, 1, 0, 0x2003, 0};
    for (const Case& c : {Case{"no limit", Machine(), {0x0008, 0x77FC, 1, 0, 0x0008, 0x7FFD, 1, 0, 9, 1, 0x2003, 0, 7, 1}},
                          Case{"heap_limit", Machine({{"faults", {{"heap_limit", 65536}}}}),
                               {0x0008, 0x0800, 1, 0, 0x0008, 0x1000, 1, 0, 9, 1, 0x2003, 0, 7, 1}}}) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        RunResult run = RunFixture(dir, "MEMORY", {}, c.machine);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<uint32_t> want = common;
        want.insert(want.end(), c.reports.begin(), c.reports.end());
        EXPECT_EQ(Reports(run), want);
    }
}

TEST(Dosrun, FileCallsWorkOnHostFilesWithDosNamesAndErrors)
{
    Scratch dir;
    std::filesystem::create_directory(dir.PathOf("ADIR"));
    std::filesystem::create_directory(dir.PathOf("Sub"));
    dir.WriteText("long_nam.bin", "xyz");
    dir.WriteText("Sub/INNER.TXT", "12345");
    RunResult run = RunFixture(dir, "FILES", {});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<uint32_t> want = {
        5, 0,             // create: the first free handle
        4, 0,             // write
        4, 0, 0,          // seek to the end: DX:AX
        0, 0,             // a write of nothing cuts the file at 2
        0,                // close
        5, 0,             // open by another spelling
        2, 0, 0x0D41,     // read: "A\r"
        0x0042, 0,        // a file on C: not written
        5, 1,             // writing a file open for reading
        0x8084, 0,        // NUL, whatever its extension
        2, 1,             // file not found
        3, 1,             // path not found
        5, 1,             // creating over a folder
        5, 1,             // opening a folder
        6, 1,             // closing a handle that is not open
        0, 3,             // long name cut to LONG_NAM.BIN, read
        0, 5,             // sub/Inner.txt found as Sub/INNER.TXT, read
        4,                // standard output
    };
    EXPECT_EQ(Reports(run), want);
    EXPECT_EQ(dir.ReadText("Out.Txt"), "A\r");  // created as the program spelled it
    EXPECT_FALSE(dir.Exists("OUT.TXT"));
    EXPECT_EQ(run.out, "A\nB") << "the DOS CR LF is a Linux line end on the host's standard output";
}

TEST(Dosrun, ReadOnlyAndNonRegularFilesAreRefused)
{
    Scratch dir;
    std::filesystem::create_directory(dir.PathOf("ADIR"));
    std::filesystem::create_directory(dir.PathOf("Sub"));
    dir.WriteText("long_nam.bin", "xyz");
    dir.WriteText("Sub/INNER.TXT", "12345");
    // Out.Txt cannot be created: a FIFO of that name is no file.
    ASSERT_EQ(mkfifo(dir.PathOf("OUT.TXT").c_str(), 0600), 0);
    RunResult run = RunFixture(dir, "FILES", {});
    ASSERT_GE(Reports(run).size(), 2u);
    EXPECT_EQ(Reports(run)[0], 5u);
    EXPECT_EQ(Reports(run)[1], 1u);
}

TEST(Dosrun, BiosCallsAndTheTextBufferAreTheNotebooksScreen)
{
    Scratch dir;
    RunResult run = RunFixture(dir, "BIOS", {}, Machine({{"keys", "y"}}));
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<uint32_t> want = {
        0x0C27, 0x0607,  // row 12, column 39; the machine file's cursor shape
        0x2000,          // the shape just set
        0x160D, 0x1400,  // 22:13:20.00 on the notebook's clock
        0x1579,          // 'y'
    };
    EXPECT_EQ(Reports(run), want);
    const json& screen = run.machine["screen"];
    EXPECT_EQ(screen["rows"][0].get<std::string>().substr(0, 1), "A");
    EXPECT_EQ(screen["attrs"][0].get<std::string>().substr(0, 4), "1E07");
    std::string last = screen["rows"][24].get<std::string>();
    EXPECT_EQ(last.substr(last.size() - 2), "YZ");
    EXPECT_EQ(screen["attrs"][24].get<std::string>().substr(156), "4F4F");
    EXPECT_EQ(screen["cursor"], json::array({40, 13}));
    EXPECT_EQ(run.machine["cursor_shape"], json::array({0x20, 0x00}));
    EXPECT_EQ(run.machine["keys"], "");
    std::vector<std::string> lines = TraceLines(run);
    EXPECT_TRUE(Has(lines, "cursor 20 00"));
    EXPECT_TRUE(Has(lines, "delay 5"));
    EXPECT_TRUE(Has(lines, "delay 1"));
    EXPECT_TRUE(Has(lines, "key 15"));
}

TEST(Dosrun, ExecRunsTheInterpretersCommandAsTheHostProgramsDo)
{
    Scratch dir;
    dir.WriteText("tool.sh", "#!/bin/sh\ntouch tool-ran\n");
    std::filesystem::permissions(dir.PathOf("tool.sh"), std::filesystem::perms::owner_all);
    RunResult run = RunFixture(dir, "EXEC", {});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Reports(run), std::vector<uint32_t>{0});
    EXPECT_EQ(run.Count("run", "./tool.sh"), 1);
    EXPECT_TRUE(dir.Exists("tool-ran"));
}

TEST(Dosrun, PortsOfEveryWidthReachTheNotebook)
{
    Scratch dir;
    RunResult run = RunFixture(dir, "PORTS", {});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = TraceLines(run);
    std::vector<std::string> want = {"in 0021 B8", "out 0080 B8", "out 0021 BA", "outd 0CF8 8000F880", "outw 0CFC 3321",
                                     "exit 0"};
    EXPECT_EQ(lines, want);
    EXPECT_EQ(run.trace[1].us, 2u);  // each access costs the notebook 1 us
    EXPECT_EQ(run.machine["pic_master_mask"], 0xBA);
    EXPECT_EQ(run.machine["lpc_bridge"][0], 0x21);
    EXPECT_EQ(run.machine["lpc_bridge"][1], 0x33);
}

// Polling loops reach the notebook read for read at the same notebook times
// as the same loop written straight against the notebook.
TEST(Dosrun, PollingLoopsReadTheNotebookAsTheirCpuWould)
{
    struct Case {
        const char* letter;
        std::function<void(sim::Notebook&)> reference;
    };
    auto second = [](sim::Notebook& nb) {
        int32_t start = nb.clock.Seconds();
        do {
            nb.In(0x80);
        } while (nb.clock.Seconds() == start);
    };
    auto mainEc = [](sim::Notebook& nb) {
        nb.Out(0x66, 0x80);
        while (nb.In(0x66) & 2) {
        }
        nb.Out(0x62, 0x10);
        while (!(nb.In(0x66) & 1)) {
        }
        nb.Out(0x80, nb.In(0x62));
    };
    for (const Case& c : {Case{"a", second}, Case{"b", mainEc}}) {
        SCOPED_TRACE(c.letter);
        Scratch dir;
        RunResult run = RunFixture(dir, "POLL", {c.letter});
        EXPECT_EQ(run.status, 0) << run.err;
        sim::Notebook nb(sim::Machine{}, {});
        nb.trace.KeepEvents(true);
        c.reference(nb);
        nb.trace.Exit(0);
        std::vector<std::string> want;
        for (const sim::Trace::Event& e : nb.trace.Events()) {
            std::string line = sim::Trace::Format(e);
            want.push_back(line.substr(line.find(' ') + 1) + " @" + line.substr(0, line.find(' ')));
        }
        std::vector<std::string> got;
        for (const e2e::TraceLine& t : run.trace) got.push_back(t.kind + " " + t.rest + " @" + std::to_string(t.us));
        EXPECT_EQ(got, want);
    }
}

TEST(Dosrun, WhatIsNotProvidedEndsTheRunWithAClearMessage)
{
    struct Case {
        const char* letter;
        int status;
        const char* says;
    };
    for (const Case& c : {Case{"a", 70, "INT 21h AH=30h"},
                          Case{"b", 70, "INT 13h AH=02h"},
                          Case{"c", 70, "exception 0Dh (general protection fault)"},
                          Case{"d", 70, "16-bit IN from port 0060h"},
                          Case{"e", 70, "stopped the CPU"},
                          Case{"f", 70, "exception 00h (divide error)"},
                          Case{"g", 124, "no key will come"},
                          Case{"h", 70, "INT 21h AH=44h AL=01h"},
                          // A program that never reaches the notebook, and one that polls a
                          // port that floats high: both would hang the real notebook.
                          Case{"i", 124, "without a port access or a service"},
                          Case{"j", 70, "exception 00h (divide error)"},  // AAM 0
                          Case{"k", 70, "exception 00h (divide error)"},  // IDIV's quotient too large
                          Case{"l", 124, "one hour of notebook time"},
                          // Each element of a REP counts towards that bound, upwards and downwards.
                          Case{"m", 124, "without a port access or a service"}}) {
        SCOPED_TRACE(c.says);
        Scratch dir;
        RunResult run = RunFixture(dir, "FAULTS", {c.letter});
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_EQ(run.machine["exit_status"], c.status);
    }
}

TEST(Dosrun, APulledPlugEndsAProgramThatMakesNoServiceCall)
{
    // The program spins without a port access: the signal must end it, not the idle bound.
    Scratch dir;
    dir.WriteText("notebook.json", json{{"realtime", false}}.dump());
    std::string cmd = "cd '" + dir.Path() + "' && timeout --preserve-status -s INT 0.3 '" DOSRUN_BIN "' '" + Fixture("FAULTS") +
                      "' i 2>err.txt";
    int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 130);
    std::string err = dir.ReadText("err.txt");
    EXPECT_EQ(err.find("would hang"), std::string::npos) << err;
    EXPECT_NE(err.find("ended by SIGINT"), std::string::npos) << err;
    EXPECT_EQ(json::parse(dir.ReadText("notebook.json"))["interrupted"], true);
}

}  // namespace

namespace {

// The text buffer's writes in the trace, as the host console traces the
// writes that make them.
TEST(Dosrun, TextBufferWritesAreTracedAsTheConsoleWritesThatMadeThem)
{
    Scratch dir;
    RunResult run = RunFixture(dir, "TEXT", {});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> got;
    for (const e2e::TraceLine& t : run.trace) {
        if (t.kind == "text") got.push_back(t.rest);
    }
    std::vector<std::string> want = {
        "3 4 1E AB",
        "5 4 1E C",
        "6 4 4F D",
        "8 4 4F E",
        "1 5 07 " + std::string(80, 'x') + "y",
        "1 8 07 ab\xE2\x97\x99",  // LF
        "1 25 07 z\xE2\x97\x99",
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(run.Row(24).substr(0, 1), "z");
    EXPECT_EQ(run.Row(25), std::string(80, ' '));
}

}  // namespace
