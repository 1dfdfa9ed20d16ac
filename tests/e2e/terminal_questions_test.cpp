// On a terminal, keys typed before a question is shown are type-ahead too:
// the question throws them away and waits for a key typed while it is
// shown; and it is shown there even when standard output goes elsewhere.
// A terminal too small for the screen is said to be.
// Both builds, each on a pseudo-terminal whose input already holds the early
// keys when the program starts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/e2e/run_support.h"

namespace {

using e2e::Build;
using e2e::Scratch;
using e2e::TerminalRun;
using e2e::RunOnTerminal;
using json = nlohmann::json;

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

// Standard output into a file (a pipe) while the keys come from the
// terminal: the question is drawn on the controlling terminal, as a password
// prompt is, and standard output gets nothing of it.
TEST_P(TerminalTypeAhead, AQuestionIsShownOnTheTerminalWhenStandardOutputGoesElsewhere)
{
    Scratch dir;
    e2e::RomLayout r;
    r.chip = "99";
    dir.Write("rom.bin", e2e::MakeRom(r));
    dir.WriteText("notebook.json", json{{"realtime", false}}.dump());
    std::vector<std::string> args = GetParam() == Build::kHost
                                        ? std::vector<std::string>{ZORNAVEX_BIN, "rom.bin", "/p"}
                                        : std::vector<std::string>{DOSRUN_BIN, ZORNAVEX_COM, "rom.bin", "/p"};
    TerminalRun run = RunOnTerminal(dir, args, "", "n", "Continue(Y/N)? n", {.stdoutFile = "out.txt"});
    EXPECT_TRUE(run.asked) << "the question was not shown on the terminal: " << run.screen;
    EXPECT_EQ(run.status, 4);
    EXPECT_NE(run.screen.find("\x1b[?25h"), std::string::npos) << "the terminal is left with its cursor shown";
    EXPECT_EQ(dir.ReadText("out.txt"), "") << "standard output holds what it would hold without a terminal";
}

// The live view draws 25 rows of 80 columns; on a smaller terminal it says
// so, below the last screen, instead of losing the top rows unseen.
class LiveViewSize : public ::testing::TestWithParam<Build> {};

INSTANTIATE_TEST_SUITE_P(Zornavex, LiveViewSize, ::testing::Values(Build::kHost, Build::kDos),
                         [](const auto& info) { return e2e::BuildName(info.param); });

TEST_P(LiveViewSize, ATerminalSmallerThanTheScreenIsSaidToBe)
{
    struct Case {
        unsigned short rows, columns;
        bool said;
    };
    for (const Case& c : {Case{24, 80, true}, Case{25, 79, true}, Case{25, 80, false}, Case{50, 132, false}}) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns));
        Scratch dir;
        dir.WriteText("notebook.json", json{{"realtime", false}}.dump());
        std::vector<std::string> args = GetParam() == Build::kHost ? std::vector<std::string>{ZORNAVEX_BIN}
                                                                   : std::vector<std::string>{DOSRUN_BIN, ZORNAVEX_COM};
        e2e::TerminalOptions options;
        options.rows = c.rows;
        options.columns = c.columns;
        TerminalRun run = RunOnTerminal(dir, args, "", "", "", options);
        EXPECT_EQ(run.status, 0);
        size_t said = run.screen.find("the live view showed only part of it (make it at least 80 x 25)");
        EXPECT_EQ(said != std::string::npos, c.said) << run.screen;
        if (c.said) {
            EXPECT_NE(run.screen.find("the terminal has " + std::to_string(c.rows) + " rows of " + std::to_string(c.columns)),
                      std::string::npos);
            EXPECT_GT(said, run.screen.rfind("\x1b[26;1H")) << "below the last screen";
        }
    }
}

}  // namespace
