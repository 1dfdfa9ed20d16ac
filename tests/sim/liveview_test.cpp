// The live view: frames as the screen changes at their pace, a held frame
// drawn by the next call, and plain text for NO_COLOR and TERM=dumb.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/liveview.h"

namespace {

using namespace std::chrono_literals;
using sim::LiveView;

// A live view writing into a pipe, on a wall clock the test moves.
class LiveViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe2(fds_, O_NONBLOCK), 0);
    }
    void TearDown() override
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    LiveView::WallClock Clock()
    {
        return [this] { return LiveView::TimePoint{} + 1h + now_; };
    }
    // What was written since the last call.
    std::string Drawn()
    {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    void Write(const char* text, uint8_t attr = 0x1E) { screen_.Write(text, std::strlen(text), attr); }

    int fds_[2] = {-1, -1};
    std::chrono::milliseconds now_{0};
    sim::Screen screen_;
};

TEST_F(LiveViewTest, ChangesAreDrawnAtOnceOrByTheNextCallAfterTheirPace)
{
    LiveView view(fds_[1], LiveView::Style::kColour, Clock());
    Write("Flash Utility");
    view.Refresh(screen_);
    EXPECT_EQ(Drawn(), "\x1b[2J") << "the first write starts the view; its screen is still being drawn";
    now_ += 40ms;
    view.Refresh(screen_);
    std::string first = Drawn();
    EXPECT_NE(first.find("Flash Utility"), std::string::npos);

    // A second write within the frame's pace is held, not lost.
    now_ += 10ms;
    Write("Check Sum");
    view.Refresh(screen_);
    EXPECT_EQ(Drawn(), "");
    now_ += 35ms;
    view.Refresh(screen_);  // a wait, with nothing written
    EXPECT_NE(Drawn().find("Check Sum"), std::string::npos);

    // Nothing new: nothing drawn, however long the wait; a forced frame puts the cursor.
    now_ += 10s;
    view.Refresh(screen_);
    EXPECT_EQ(Drawn(), "");
    view.Refresh(screen_, true);
    EXPECT_NE(Drawn(), "");
    Write("!");
    view.Refresh(screen_, true);
    EXPECT_NE(Drawn().find("Check Sum!"), std::string::npos) << "forced: at once";
}

TEST_F(LiveViewTest, PlainFramesAreTextRowsBelowEachOther)
{
    {
        LiveView view(fds_[1], LiveView::Style::kPlain, Clock());
        Write("Flash Utility \xB0\xDB");
        view.Refresh(screen_);
        EXPECT_EQ(Drawn(), "") << "not the screen the last run left, while this one is being drawn";
        now_ += 40ms;
        view.Refresh(screen_);
        std::string frame = Drawn();
        EXPECT_EQ(frame.find('\x1b'), std::string::npos);
        EXPECT_EQ(frame.rfind("Flash Utility \xE2\x96\x91\xE2\x96\x88\n\n", 0), 0u) << frame;
        EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), 25);

        now_ += 500ms;
        Write("x");
        view.Refresh(screen_);
        EXPECT_EQ(Drawn(), "") << "plain frames come at most once a second";
        view.Refresh(screen_, true);  // a key is awaited
        std::string next = Drawn();
        EXPECT_EQ(next.rfind("\nFlash Utility", 0), 0u) << "a blank line, then the whole screen again";
        view.Refresh(screen_, true);
        EXPECT_EQ(Drawn(), "") << "unchanged: not printed again";
    }
    EXPECT_EQ(Drawn(), "") << "finishing writes no escape sequence";
}

TEST(LiveViewStyle, NoColorAndDumbTerminalsGetPlainText)
{
    struct Case {
        const char* noColour;  // nullptr: unset
        const char* term;
        LiveView::Style style;
    };
    const Case cases[] = {
        {nullptr, "xterm-256color", LiveView::Style::kColour},
        {"1", "xterm-256color", LiveView::Style::kPlain},
        {"", "xterm", LiveView::Style::kColour},  // empty is not set
        {nullptr, "dumb", LiveView::Style::kPlain},
        {nullptr, nullptr, LiveView::Style::kColour},
    };
    const char* term = std::getenv("TERM");
    const std::string savedTerm = term ? term : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.noColour ? c.noColour : "(unset)") + " " + (c.term ? c.term : "(unset)"));
        c.noColour ? setenv("NO_COLOR", c.noColour, 1) : unsetenv("NO_COLOR");
        c.term ? setenv("TERM", c.term, 1) : unsetenv("TERM");
        EXPECT_EQ(LiveView::StyleFromEnvironment(), c.style);
    }
    unsetenv("NO_COLOR");
    term ? setenv("TERM", savedTerm.c_str(), 1) : unsetenv("TERM");
}

}  // namespace
