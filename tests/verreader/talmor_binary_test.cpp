// The built version reader, run as a program against a machine file: the
// host program, and TALMOR.COM under dosrun, with the same expectations.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The status stays -1 unless the run ends by an exit of its own, so it matches no exit status a
// test expects.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Each test body runs once for each value; only Program() tells the two apart.
enum class Build { kHost, kDos };

class TalmorBinary : public ::testing::TestWithParam<Build> {
protected:
    std::string PathOf(const std::string& name) const { return scratch_.PathOf(name); }
    std::string ReadText(const std::string& path) const { return scratch_.ReadText(path); }
    void WriteText(const std::string& path, const std::string& text) const { scratch_.WriteText(path, text); }

    // The shell changes directory before it starts the program, so the machine path must hold from
    // cwd too. The arguments go in unquoted, and the shell splits them into words: "ignored /args"
    // arrives as two.
    Result Run(const std::string& machine, const std::string& args = "")
    {
        // From a directory of its own, so that files put beside the machine
        // file can be told from files put in the current directory.
        fs::create_directories(PathOf("cwd"));
        std::string cmd = "cd '" + PathOf("cwd") + "' && NOTEBOOK='" + machine + "' " + Program() + " " + args + " >'" +
                          PathOf("stdout") + "' 2>'" + PathOf("stderr") + "' </dev/null";
        int raw = std::system(cmd.c_str());
        Result r;
        // The raw value is a wait status, not an exit code. When the shell itself was ended by a
        // signal there is no code to extract.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = ReadText(PathOf("stdout"));
        r.err = ReadText(PathOf("stderr"));
        fs::remove(PathOf("stdout"));
        fs::remove(PathOf("stderr"));
        return r;
    }

    // The macros must be string literals, as they are joined to the quotes at compile time. Each
    // path gets its own pair of single quotes, so dosrun receives the COM file as its first
    // argument.
    static std::string Program()
    {
        return GetParam() == Build::kHost ? "'" TALMOR_BIN "'" : "'" DOSRUN_BIN "' '" TALMOR_COM "'";
    }

    testing_support::ScratchDir scratch_;
};

INSTANTIATE_TEST_SUITE_P(Talmor, TalmorBinary, ::testing::Values(Build::kHost, Build::kDos),
                         [](const auto& info) { return info.param == Build::kHost ? "Host" : "Dos"; });

struct TraceLine {
    std::string kind;
    unsigned port = 0;
    unsigned value = 0;
};

// Gives one entry for each line of the trace, whatever its kind, so that comparing two indexes
// compares the order of events.
std::vector<TraceLine> ParseTrace(const std::string& text)
{
    std::vector<TraceLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string us;
        TraceLine t;
        f >> us >> t.kind;
        // Port and value are read as hex: "out 21 BA" gives 0x21 and 0xBA. Other kinds keep zeros
        // in both fields, so test the kind before the port.
        if (t.kind == "in" || t.kind == "out") f >> std::hex >> t.port >> t.value;
        lines.push_back(t);
    }
    return lines;
}

TEST_P(TalmorBinary, PrintsBothLinesAndMasksIrq1AroundTheQueries)
{
    std::string machine = PathOf("nb.json");
    // JSON has no hex numbers: 184 is 0xB8, in which bit 1, the one for IRQ1, is clear.
    WriteText(machine, R"({"project": "ABC", "version": "05", "trace": "run.trace", "pic_master_mask": 184})");
    Result r = Run(machine, "ignored /args");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Project:ABC\nEC Version: 1.05") << "Linux line ends on the host's standard output";
    EXPECT_EQ(r.err, "");

    std::vector<TraceLine> trace = ParseTrace(ReadText(PathOf("run.trace")));
    ASSERT_FALSE(trace.empty());
    // The firsts start past the end and the lasts at 0. With no write to port 0x21, firstMask
    // stays at trace.size() and the ASSERT_LT below stops the test before trace[firstMask] is read
    // out of range.
    size_t firstQuery = trace.size(), lastQuery = 0, firstMask = trace.size(), lastMask = 0;
    for (size_t i = 0; i < trace.size(); i++) {
        if (trace[i].kind != "out") continue;
        if (trace[i].port == 0x6C) {
            firstQuery = std::min(firstQuery, i);
            lastQuery = i;
        }
        if (trace[i].port == 0x21) {
            firstMask = std::min(firstMask, i);
            lastMask = i;
        }
    }
    ASSERT_LT(firstMask, firstQuery);
    // 0xB8 | 0x02 is 0xBA; at the end 0xBA & 0xFD gives 0xB8 again.
    EXPECT_EQ(trace[firstMask].value, 0xBAu);
    EXPECT_GT(lastMask, lastQuery);
    EXPECT_EQ(trace[lastMask].value, 0xB8u);
    for (size_t i = firstMask + 1; i < lastMask; i++) {
        EXPECT_FALSE(trace[i].kind == "out" && trace[i].port == 0x21) << "IRQ1 opened early at line " << i;
    }
    EXPECT_EQ(trace.back().kind, "exit");
    EXPECT_TRUE(fs::is_empty(PathOf("cwd"))) << "the trace goes beside the machine file";

    // The program writes its machine file back: the outcome is added and the settings it was given
    // are kept.
    json after = json::parse(ReadText(machine));
    EXPECT_EQ(after["exit_status"], 0);
    EXPECT_EQ(after["pic_master_mask"], 0xB8);
    EXPECT_EQ(after["project"], "ABC");
    EXPECT_EQ(after["trace"], "run.trace");
}

TEST_P(TalmorBinary, SecondEcThatDoesNotAnswerIsSaidSoAndEndsWith6)
{
    // One fault leaves the query without a reply, the other keeps the query from being taken. Both
    // must look the same from outside.
    for (const char* fault : {"second_ec_silent", "second_ec_stuck"}) {
        SCOPED_TRACE(fault);
        std::string machine = PathOf("nb.json");
        WriteText(machine, json{{"pic_master_mask", 184}, {"faults", {{fault, true}}}}.dump());
        Result r = Run(machine);
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.out, "The 2'nd EC does not answer !\n");
        // A data port read without an answer yields 0xFF, which must not reach the output as text.
        EXPECT_EQ(r.out.find('\xFF'), std::string::npos);
        json after = json::parse(ReadText(machine));
        EXPECT_EQ(after["exit_status"], 6);
        EXPECT_EQ(after["pic_master_mask"], 0xB8) << "IRQ1 is opened again";
    }
}

TEST_P(TalmorBinary, OutputThatCannotBeWrittenIsNoSuccess)
{
    std::string machine = PathOf("nb.json");
    // /dev/full opens normally but fails the write; >&- starts the program with no standard output
    // at all.
    for (const char* redirect : {">/dev/full", ">&-"}) {
        SCOPED_TRACE(redirect);
        // Run() is not used here because it sends standard output to a file of its own.
        std::string cmd = "NOTEBOOK='" + machine + "' " + Program() + " " + redirect + " 2>'" + PathOf("stderr") + "' </dev/null";
        int raw = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 73);
        std::string err = ReadText(PathOf("stderr"));
        EXPECT_NE(err.find("cannot write standard output"), std::string::npos) << err;
        EXPECT_EQ(json::parse(ReadText(machine))["exit_status"], 73) << "the notebook itself is saved";
    }
}

TEST_P(TalmorBinary, UnusableMachineFileEndsWith78AndIsLeftAlone)
{
    // The first text is not JSON. The second parses but has an unusable flash size, and it names a
    // trace to show that none is started before the file is refused.
    const char* texts[] = {
        "{\"project\": \"ABC\", oops",
        "{\"flash_size\": 1234, \"trace\": \"run.trace\"}",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::string machine = PathOf("broken.json");
        WriteText(machine, text);
        Result r = Run(machine);
        EXPECT_EQ(r.status, 78);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        // The first line end must be the last character. The check for empty text has to come
        // first: with size 0 both sides would be npos and compare equal.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_NE(r.err.find(machine), std::string::npos) << r.err;
        EXPECT_EQ(ReadText(machine), text);
        EXPECT_FALSE(fs::exists(PathOf("broken.flash")));
        EXPECT_FALSE(fs::exists(PathOf("run.trace")));
    }
}

TEST_P(TalmorBinary, MissingMachineFileIsCreatedWithTheDefaults)
{
    std::string machine = PathOf("fresh.json");
    Result r = Run(machine);
    // A default-constructed machine supplies the expected texts, so they follow a change of the
    // defaults; the chip code, adapter and flash size below are fixed numbers and do not.
    sim::Machine defaults;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Project:" + defaults.secondEc.project + "\nEC Version: 1." + defaults.secondEc.version);
    ASSERT_TRUE(fs::exists(machine));
    sim::Machine saved = sim::LoadMachineFile(machine);
    EXPECT_EQ(saved.secondEc.project, defaults.secondEc.project);
    EXPECT_EQ(saved.secondEc.version, defaults.secondEc.version);
    EXPECT_EQ(saved.mainEc.chipCode, 0x87);
    EXPECT_TRUE(saved.mainEc.acAdapter);
    EXPECT_EQ(saved.flashSize, 131072u);
    EXPECT_EQ(saved.exitStatus, std::optional<int>(0));
}

}  // namespace
