// The PC's clocks under dosrun: the CPU's own time in loops that only
// compute, the BIOS tick count at 0040:006Ch, and the end of loops that
// could never end (the programs in fixtures/timer.S).
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/run_support.h"

namespace {

using e2e::RunResult;
using e2e::Scratch;
using json = nlohmann::json;

RunResult RunTimer(const Scratch& dir, const std::string& letter, json machine)
{
    machine["realtime"] = false;
    machine["trace"] = "run.trace";
    return e2e::RunProgram(dir, DOSRUN_BIN, {std::string(FIXTURE_DIR) + "/TIMER.COM", letter}, machine);
}

uint64_t EndUs(const RunResult& run)
{
    return run.trace.empty() ? UINT64_MAX : run.trace.back().us;
}

// The BIOS's count at a time of day in microseconds: 1,193,182 / 65,536 a second.
uint32_t TicksAt(uint64_t dayUs)
{
    return static_cast<uint32_t>(dayUs * 1193182 / (65536ull * 1000000));
}

// A loop that only asks the time, or only reads the tick count, sees the
// clock move by the CPU's time and ends as soon as a PC's would: the
// notebook boots on a whole second, and its ticks move every 54.9 ms.
TEST(DosrunClock, WaitsOnTheClocksEndWhenAPcsWould)
{
    struct Case {
        const char* letter;
        const char* what;
        uint64_t fromUs, toUs;  // the notebook time of the end
    };
    for (const Case& c : {Case{"a", "the next second by INT 21h AH=2Ch", 1000000, 1010000},
                          Case{"b", "the next tick at 0:046Ch, no service", 1, 56000}}) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        RunResult run = RunTimer(dir, c.letter, json::object());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_GE(EndUs(run), c.fromUs);
        EXPECT_LE(EndUs(run), c.toUs);
    }
}

// The tick count starts at the time of day INT 21h AH=2Ch tells and moves by
// the pauses, about N / 54.9 ticks for N ms, the port accesses not counted.
TEST(DosrunClock, TicksStartAtTheTimeOfDayAndCountThePauses)
{
    Scratch dir;
    RunResult run = RunTimer(dir, "c", json::object());
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<uint32_t> r = run.WrittenTo("0080");
    ASSERT_EQ(r.size(), 10u);
    uint64_t seconds = (r[0] >> 8) * 3600 + (r[0] & 0xFF) * 60 + (r[1] >> 8);
    uint64_t dayUs = seconds * 1000000 + (r[1] & 0xFF) * 10000;
    std::vector<uint32_t> ticks;
    for (size_t i = 2; i < r.size(); i += 2) ticks.push_back(r[i] | r[i + 1] << 16);
    EXPECT_EQ(ticks[0], TicksAt(dayUs));
    EXPECT_EQ(ticks[1], TicksAt(dayUs + 1000000));
    EXPECT_EQ(ticks[2], TicksAt(dayUs + 11000000));
    EXPECT_EQ(ticks[3], TicksAt(dayUs + 11100000)) << "100 pauses of 1 ms with a port read each: 100 ms";
    EXPECT_NEAR(ticks[1] - ticks[0], 1000 / 54.925, 1);
    EXPECT_NEAR(ticks[2] - ticks[1], 10000 / 54.925, 1);
}

// Loops that nothing could end: each turn only a pause of 0, a key check
// with no key to come, or a write to a port no device answers. Left to run
// they give up after 50 million turns (status 1); the idle bound ends them
// first, with 124 and what they did, after far less notebook time than the
// hour the clock's own bound would take. A key check with a key waiting is
// no such loop.
TEST(DosrunClock, LoopsThatCouldNeverEndEndWith124AndWhatTheyDid)
{
    struct Case {
        const char* letter;
        const char* saw;
    };
    for (const Case& c : {Case{"d", "INT 15h AH=86h pauses of 0"},
                          Case{"e", "INT 16h AH=01h key checks with no key to come"},
                          Case{"f", "port writes that no device answers, the last to port 0080h;"}}) {
        SCOPED_TRACE(c.saw);
        Scratch dir;
        RunResult run = RunTimer(dir, c.letter, {{"trace_kinds", {"exit"}}});
        EXPECT_EQ(run.status, 124) << run.err;
        EXPECT_EQ(run.machine["exit_status"], 124);
        std::string says =
            " s of notebook time without a port access or a service that could end a wait: it made only ";
        size_t at = run.err.find(says);
        ASSERT_NE(at, std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.saw, at), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("the real notebook would hang here"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        size_t ran = run.err.find("ran ");
        ASSERT_NE(ran, std::string::npos) << run.err;
        EXPECT_LT(std::stoull(run.err.substr(ran + 4)), 1000000000ull) << run.err;
        EXPECT_LT(EndUs(run), 60ull * 1000000) << "notebook time";
    }
    Scratch dir;
    RunResult run = RunTimer(dir, "e", {{"keys_ahead", "y"}});
    EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
