// On a terminal, keys typed before a question is shown are type-ahead too:
// the question throws them away and waits for a key typed while it is
// shown. Both builds, each on a pseudo-terminal whose input already holds
// the early keys when the program starts.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/e2e/run_support.h"

namespace {

using e2e::Build;
using e2e::Scratch;
using json = nlohmann::json;

struct TerminalRun {
    int status = -1;
    std::string screen;  // everything the program wrote to the terminal
    bool asked = false;  // the question was seen before the answer was typed
};

// Runs args on a new terminal: `early` is typed before the program starts,
// `answer` once the question is on the screen.
TerminalRun RunOnTerminal(const Scratch& dir, const std::vector<std::string>& args, const std::string& early,
                          const std::string& answer)
{
    TerminalRun out;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return out;
    if (write(master, early.data(), early.size()) != static_cast<ssize_t>(early.size())) return out;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; fd++) dup2(slave, fd);
        close(master);
        close(slave);
        if (chdir(dir.Path().c_str()) != 0) _exit(120);
        setenv("NOTEBOOK", "notebook.json", 1);
        alarm(30);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(121);
    }
    close(slave);
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program has ended
        out.screen.append(buf, static_cast<size_t>(n));
        if (!out.asked && out.screen.find("Continue(Y/N)? n") != std::string::npos) {
            out.asked = true;
            if (write(master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
        }
    }
    close(master);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return out;
}

class TerminalTypeAhead : public ::testing::TestWithParam<Build> {};

INSTANTIATE_TEST_SUITE_P(Zornavex, TerminalTypeAhead, ::testing::Values(Build::kHost, Build::kDos),
                         [](const auto& info) { return e2e::BuildName(info.param); });

TEST_P(TerminalTypeAhead, KeysTypedBeforeTheQuestionAreThrownAway)
{
    Scratch dir;
    e2e::RomLayout r;
    r.chip = "99";  // another chip: a question
    auto rom = e2e::MakeRom(r);
    dir.Write("rom.bin", rom);
    dir.WriteText("notebook.json", json{{"realtime", false}}.dump());
    std::vector<std::string> args = GetParam() == Build::kHost
                                        ? std::vector<std::string>{ZORNAVEX_BIN, "rom.bin", "/p"}
                                        : std::vector<std::string>{DOSRUN_BIN, ZORNAVEX_COM, "rom.bin", "/p"};
    TerminalRun run = RunOnTerminal(dir, args, "yy", "n");
    EXPECT_TRUE(run.asked);
    EXPECT_EQ(run.status, 4) << "the early y would have accepted the image";
    json machine = json::parse(dir.ReadText("notebook.json"));
    EXPECT_EQ(machine.value("keys_ahead", ""), "");
    EXPECT_EQ(machine["exit_status"], 4);
}

}  // namespace
