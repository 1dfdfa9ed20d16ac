// The same DOS program run twice, once on dosrun's own interpreter and once
// on libx86emu (the oracle), each writing every port access, interrupt and
// exception with the CPU's registers, and the memory at the end
// (DOSRUN_CPU_LOG): the two logs must be equal line for line, to their ends
// (millions of lines for the flasher's long cases, read from pipes as the
// runs write them). A difference names the first bus call at which the
// engines' registers parted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
};

// One engine's run of a case, its log read as it is written: the log goes
// into a pipe, so that two runs of millions of lines are compared line by
// line to their ends without keeping either.
class EngineRun {
public:
    EngineRun(const char* engine, const Case& c)
    {
        if (c.romBytes) dir_.Write("rom.bin", e2e::MakeRom({.size = c.romBytes}));
        dir_.WriteText("notebook.json", c.machine.dump());
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            if (chdir(dir_.Path().c_str()) != 0) _exit(121);
            int quiet = open("/dev/null", O_RDWR);
            dup2(quiet, 0);
            int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            unsetenv("NOTEBOOK");
            setenv("DOSRUN_CPU", engine, 1);
            // Every turn on the CPU: libx86emu cannot show its steps, so only
            // the interpreter takes counted turns without it.
            setenv("DOSRUN_FOLD", "0", 1);
            setenv("DOSRUN_CPU_LOG", ("/dev/fd/" + std::to_string(fds[1])).c_str(), 1);
            alarm(600);
            std::vector<char*> argv = {const_cast<char*>(DOSRUN_BIN), const_cast<char*>(c.program.c_str())};
            for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(DOSRUN_BIN, argv.data());
            _exit(121);
        }
        close(fds[1]);
        log_ = fdopen(fds[0], "r");
    }
    ~EngineRun()
    {
        if (pid_ > 0 && status_ == -2) kill(pid_, SIGKILL);  // a run given up at a difference
        if (log_) fclose(log_);
        Status();
        free(line_);
    }

    // The next line of the log, without its line end; false at its end.
    bool Next(std::string* line)
    {
        if (!log_) return false;
        ssize_t n = getline(&line_, &room_, log_);
        if (n <= 0) return false;
        line->assign(line_, line_[n - 1] == '\n' ? n - 1 : n);
        return true;
    }
    // The exit status, once the log has ended.
    int Status()
    {
        if (pid_ > 0 && status_ == -2) {
            int w = 0;
            waitpid(pid_, &w, 0);
            status_ = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
        }
        return status_;
    }
    void GiveUp()
    {
        if (pid_ > 0 && status_ == -2) kill(pid_, SIGKILL);
    }

private:
    Scratch dir_;
    pid_t pid_ = -1;
    int status_ = -2;  // not yet waited for
    FILE* log_ = nullptr;
    char* line_ = nullptr;
    size_t room_ = 0;
};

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
        {"ZornavexRetriesABadAttempt", Dos("ZORNAVEX"), {"rom.bin", "/f2", "/p"}, oneBad, 65536},
        {"ZornavexWaitsOnAStuckKeyboardController", Dos("ZORNAVEX"), {"rom.bin"}, stuck, 65536},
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
    EngineRun oracle("x86emu", c);
    EngineRun ours("interp", c);
    std::string o, u, before = "(start)";
    size_t lines = 0;
    bool faulted = false;
    for (;;) {
        bool haveO = oracle.Next(&o), haveU = ours.Next(&u);
        if (!haveO || !haveU) {
            if (haveO || haveU) {
                ADD_FAILURE() << "line " << lines + 1 << ": one log ends, the other goes on\n  after: " << before
                              << "\n oracle: " << (haveO ? o : "(end)") << "\n   ours: " << (haveU ? u : "(end)");
                oracle.GiveUp();
                ours.GiveUp();
                return;
            }
            break;
        }
        lines++;
        if (o != u) {
            // At a fault the oracle may have done part of the instruction; ours
            // leaves the registers as they were before it, as the i386 does: the
            // fault and its place must agree, the memory after it too.
            std::string what = u.substr(0, u.find(':'));
            bool sameFault = what.rfind("exception ", 0) == 0 && u.substr(0, 26) == o.substr(0, 26);
            if (sameFault) faulted = true;
            if (!sameFault && !(faulted && what == "end" && o.rfind("end:", 0) == 0)) {
                ADD_FAILURE() << "line " << lines << " differs\n  after: " << before << "\n oracle: " << o
                              << "\n   ours: " << u;
                oracle.GiveUp();
                ours.GiveUp();
                return;
            }
        }
        before.swap(o);
    }
    EXPECT_GT(lines, 0u);
    EXPECT_EQ(ours.Status(), oracle.Status());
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
