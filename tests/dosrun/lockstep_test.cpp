// The same DOS program run twice, once on dosrun's own interpreter and once
// on libx86emu (the oracle), each writing every port access, interrupt and
// exception with the CPU's registers, and the memory at the end
// (DOSRUN_CPU_LOG): the two logs must be equal line for line. A difference
// names the first bus call at which the engines' registers parted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/run_support.h"

namespace {

using e2e::Scratch;
using json = nlohmann::json;

struct Case {
    std::string name;
    std::string program;  // the .COM file
    std::vector<std::string> args;
    json machine;
    uint32_t romBytes = 0;  // a ROM file rom.bin of this size, or none
    // A run that would take long on the oracle is cut after this many
    // seconds of wall time; the logs are then compared as far as both go.
    unsigned wallSeconds = 0;
};

struct EngineRun {
    int status = -1;
    std::vector<std::string> log;
};

EngineRun RunWith(const char* engine, const Case& c)
{
    Scratch dir;
    if (c.romBytes) dir.Write("rom.bin", e2e::MakeRom({.size = c.romBytes}));
    std::string logName = dir.PathOf("cpu.log");
    setenv("DOSRUN_CPU", engine, 1);
    setenv("DOSRUN_CPU_LOG", logName.c_str(), 1);
    e2e::RunEnv env;
    if (c.wallSeconds) env.wallSeconds = c.wallSeconds;
    e2e::RunResult result = e2e::RunProgramWith(dir, DOSRUN_BIN, [&] {
        std::vector<std::string> all = {c.program};
        all.insert(all.end(), c.args.begin(), c.args.end());
        return all;
    }(), c.machine, env);
    unsetenv("DOSRUN_CPU");
    unsetenv("DOSRUN_CPU_LOG");
    EngineRun run;
    run.status = result.status;
    std::ifstream in(logName);
    for (std::string line; std::getline(in, line);) run.log.push_back(line);
    // A run that was cut may have left its last line half written.
    if (c.wallSeconds && !run.log.empty()) run.log.pop_back();
    return run;
}

std::string Fixture(const std::string& name)
{
    return std::string(FIXTURE_DIR) + "/" + name + ".COM";
}

std::string Dos(const std::string& name)
{
    return std::string(DOS_BUILD_DIR) + "/" + name + ".COM";
}

std::vector<Case> Cases()
{
    const json plain = {{"realtime", false}, {"trace", "run.trace"}};
    json oneBad = plain;
    oneBad["flash_size"] = 65536;
    oneBad["faults"] = {{"bad_attempts", 1}};
    json stuck = plain;
    stuck["faults"] = {{"kbc_stuck", true}};
    std::vector<Case> cases = {
        {"TalmorReadsTheVersions", Dos("TALMOR"), {}, plain},
        {"ZornavexFlashes128KiB", Dos("ZORNAVEX"), {"rom.bin", "/f2", "/p"}, plain, 131072},
        {"ZornavexRetriesABadAttempt", Dos("ZORNAVEX"), {"rom.bin", "/f2", "/p"}, oneBad, 65536, 2},
        {"ZornavexWaitsOnAStuckKeyboardController", Dos("ZORNAVEX"), {"rom.bin"}, stuck, 65536, 2},
        {"ZornavexRefusesAMissingRom", Dos("ZORNAVEX"), {"nothere.bin"}, plain},
    };
    // dosrun's own fixtures: each service, and what ends a run (not the hangs).
    for (const char* name : {"BIOS", "DRAWN", "EXEC", "FILES", "LIVE", "MEMORY", "NAMES", "POLL", "PORTS", "TAIL", "TEXT"}) {
        cases.push_back({std::string("Fixture") + name, Fixture(name), {"a", "b"}, plain});
    }
    for (const char* letter : {"a", "b", "c", "d", "e", "f", "h", "j", "k"}) {
        cases.push_back({std::string("Faults_") + letter, Fixture("FAULTS"), {letter}, plain});
    }
    return cases;
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class Lockstep : public testing::TestWithParam<Case> {};

TEST_P(Lockstep, BothEnginesMakeTheSameBusCallsWithTheSameRegisters)
{
    const Case& c = GetParam();
    EngineRun oracle = RunWith("x86emu", c);
    EngineRun ours = RunWith("interp", c);
    ASSERT_FALSE(oracle.log.empty());
    if (!c.wallSeconds) {
        EXPECT_EQ(ours.status, oracle.status);
        EXPECT_EQ(ours.log.size(), oracle.log.size());
    } else {
        EXPECT_GT(std::min(ours.log.size(), oracle.log.size()), 1000u) << "too little to compare";
    }
    size_t n = std::min(ours.log.size(), oracle.log.size());
    bool faulted = false;
    for (size_t i = 0; i < n; i++) {
        if (ours.log[i] == oracle.log[i]) continue;
        // At a fault the oracle may have done part of the instruction; ours
        // leaves the registers as they were before it, as the i386 does: the
        // fault and its place must agree, the memory after it too.
        std::string what = ours.log[i].substr(0, ours.log[i].find(':'));
        if (what.rfind("exception ", 0) == 0 && ours.log[i].substr(0, 26) == oracle.log[i].substr(0, 26)) {
            faulted = true;
            continue;
        }
        if (faulted && what == "end" && oracle.log[i].rfind("end:", 0) == 0) continue;
        ADD_FAILURE() << "line " << i + 1 << " differs\n  after: " << (i ? oracle.log[i - 1] : "(start)")
                      << "\n oracle: " << oracle.log[i] << "\n   ours: " << ours.log[i];
        break;
    }
}

TEST(Engines, AnEngineDosrunDoesNotHaveIsRefusedBeforeTheNotebookIsTouched)
{
    Scratch dir;
    setenv("DOSRUN_CPU", "qemu", 1);
    e2e::RunResult run = e2e::RunProgram(dir, DOSRUN_BIN, {Dos("TALMOR")}, json{{"trace", "run.trace"}});
    unsetenv("DOSRUN_CPU");
    EXPECT_EQ(run.status, 64);
    EXPECT_NE(run.err.find("DOSRUN_CPU=qemu names no CPU engine (interp or x86emu)"), std::string::npos) << run.err;
    EXPECT_TRUE(run.trace.empty());
}

INSTANTIATE_TEST_SUITE_P(Dosrun, Lockstep, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
