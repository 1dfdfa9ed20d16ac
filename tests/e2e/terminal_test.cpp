// On a terminal: the live view of a run on both builds, and notebook show,
// in colour by default and as plain text for NO_COLOR and TERM=dumb. The
// programs run under script(1), which gives them a terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "tests/support/scratch_dir.h"

namespace {

// One way to start the terminal: name labels the failure messages, and colour says whether an
// escape character must appear in the output.
struct Terminal {
    const char* name;
    const char* env;  // for env(1)
    bool colour;
};

// NO_COLOR is unset where it must not count, since the environment the tests run in may hold it.
const Terminal kTerminals[] = {
    {"Colour", "-u NO_COLOR TERM=xterm", true},
    {"NoColor", "TERM=xterm NO_COLOR=1", false},
    {"Dumb", "-u NO_COLOR TERM=dumb", false},
};

class OnATerminal : public ::testing::Test {
protected:
    // Runs the command line on a terminal in the scratch directory; its output.
    std::string OnTerminal(const Terminal& t, const std::string& command, int* status)
    {
        // The command goes into a file because its own single quotes would end the quoted argument
        // of script below.
        dir_.WriteText("cmd.sh", "cd '" + dir_.Path() + "' && " + command + "\n");
        // With -e script returns the command's exit status instead of its own. NOTEBOOK is a
        // relative name, which resolves after the cd in cmd.sh.
        std::string cmd = "env " + std::string(t.env) + " NOTEBOOK=notebook.json script -qec 'sh " + dir_.PathOf("cmd.sh") +
                          "' /dev/null </dev/null >'" + dir_.PathOf("out.txt") + "' 2>&1";
        int rc = std::system(cmd.c_str());
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        return dir_.ReadText("out.txt");
    }

    testing_support::ScratchDir dir_;
};

TEST_F(OnATerminal, TheLiveViewAndShowAreColouredOnlyWhereColourIsWanted)
{
    const std::string notebook = std::string("'") + NOTEBOOK_BIN + "'";
    const std::string runs[] = {
        std::string("'") + ZORNAVEX_BIN + "' rom.bin /p",
        std::string("'") + DOSRUN_BIN + "' '" + ZORNAVEX_COM + "' ROM.BIN /p",
    };
    for (const Terminal& t : kTerminals) {
        for (const std::string& run : runs) {
            SCOPED_TRACE(std::string(t.name) + ": " + run);
            int status = -1;
            // Each step runs only if the one before succeeded, so a status of 0 covers the copy
            // and the reset as well as the run.
            std::string out = OnTerminal(t,
                                         "cp '" SOURCE_DIR "/samples/sample.rom' rom.bin && " + notebook +
                                             " reset >/dev/null && " + notebook + " set realtime false && " + run,
                                         &status);
            EXPECT_EQ(status, 0) << out;
            EXPECT_NE(out.find("Flash Completely !"), std::string::npos) << out;
            EXPECT_EQ(out.find('\x1b') != std::string::npos, t.colour) << out;
            if (!t.colour) {
                EXPECT_NE(out.find("\xE2\x95\x94\xE2\x95\x90"), std::string::npos) << "the box as text rows";
            }
        }
        SCOPED_TRACE(std::string(t.name) + ": show");
        int status = -1;
        // No reset here: this shows the notebook.json that the last run of the loop, the DOS one,
        // left.
        std::string show = OnTerminal(t, notebook + " show", &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(show.find("Flash Completely !"), std::string::npos) << show;
        EXPECT_EQ(show.find('\x1b') != std::string::npos, t.colour) << show;
    }
}

TEST(NotebookVersion, SaysWhichVersionItIs)
{
    std::string cmd = std::string("'") + NOTEBOOK_BIN + "' --version";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    // pclose comes after the read: it waits for the program and yields its status.
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
    std::string out(buf, n);
    // rfind from position 0 can only match at the start, so this tests a prefix.
    EXPECT_EQ(out.rfind("notebook ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
