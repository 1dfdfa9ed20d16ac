// Counted waits taken without the CPU (dosrun/counted_loop.h) must leave
// exactly what the CPU leaves: each case of COUNTED.COM runs twice, once
// with every turn on the CPU (DOSRUN_FOLD=0) and once taking them, and the
// two must have the same status, the same trace line for line with its
// notebook times, the same reports, and the same registers and memory at
// the end (the CPU log's last part).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/e2e/run_support.h"

namespace {

using e2e::RunResult;
using e2e::Scratch;
using json = nlohmann::json;

struct TwoWays {
    RunResult result;
    std::vector<std::string> trace;  // each line with its time
    std::string end;                 // the CPU log from its "end" line on
    long counted = -1;               // turns taken without the CPU, of counted loops
};

TwoWays RunCase(const std::string& letter, bool fold)
{
    Scratch dir;
    setenv("DOSRUN_FOLD", fold ? "1" : "0", 1);
    setenv("DOSRUN_STATS", "1", 1);
    setenv("DOSRUN_CPU_LOG", (dir.Path() + "/cpu.log").c_str(), 1);
    TwoWays run;
    run.result = e2e::RunProgram(dir, DOSRUN_BIN, {std::string(FIXTURE_DIR) + "/COUNTED.COM", letter},
                                 json{{"trace", "run.trace"}});
    unsetenv("DOSRUN_FOLD");
    unsetenv("DOSRUN_STATS");
    unsetenv("DOSRUN_CPU_LOG");
    for (const e2e::TraceLine& t : run.result.trace) run.trace.push_back(std::to_string(t.us) + " " + t.kind + " " + t.rest);
    std::string log = dir.ReadText("cpu.log");
    size_t at = log.find("\nend:");
    if (at != std::string::npos) run.end = log.substr(at + 1);
    const std::string said = "of them counted: ";
    size_t n = run.result.err.find(said);
    if (n != std::string::npos) run.counted = std::atol(run.result.err.c_str() + n + said.size());
    return run;
}

TEST(CountedLoop, TurnsTakenWithoutTheCpuLeaveWhatTheCpuLeaves)
{
    struct Case {
        const char* letter;
        const char* what;
        bool taken;  // some turns are taken without the CPU
    };
    for (const Case& c : {Case{"a", "a 32-bit counter up to its bound", true},
                          Case{"b", "a wait the port's answer ends", true},
                          Case{"c", "a 16-bit counter that wraps, a byte that wraps", true},
                          Case{"d", "a 16-bit down-counter (DEC)", true},
                          Case{"e", "LOOP on CX and on ECX", true},
                          Case{"f", "a pause on each turn", true},
                          Case{"g", "a changing value on the stack", true},
                          Case{"h", "AND and a square of the counter", false},
                          Case{"i", "counters in memory, one that wraps", true}}) {
        SCOPED_TRACE(c.what);
        TwoWays cpu = RunCase(c.letter, false);
        TwoWays fold = RunCase(c.letter, true);
        ASSERT_EQ(cpu.result.status, 0) << cpu.result.err;
        EXPECT_EQ(fold.result.status, 0) << fold.result.err;
        EXPECT_EQ(cpu.counted, 0);
        EXPECT_EQ(fold.counted > 0, c.taken) << fold.result.err;
        EXPECT_EQ(fold.result.WrittenTo("0080"), cpu.result.WrittenTo("0080"));
        EXPECT_EQ(fold.trace, cpu.trace);
        ASSERT_FALSE(cpu.end.empty());
        EXPECT_EQ(fold.end, cpu.end);
    }
}

}  // namespace
