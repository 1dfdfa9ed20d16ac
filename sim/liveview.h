// Shows the notebook's screen on a terminal, in colour, as it changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/screen.h"

namespace sim {

class LiveView {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using WallClock = std::function<TimePoint()>;

    // Colour redraws the screen in place; plain prints its rows as text,
    // with no escape sequence, for NO_COLOR and TERM=dumb.
    enum class Style { kColour, kPlain };
    // Plain when NO_COLOR is set and not empty, or TERM is dumb.
    static Style StyleFromEnvironment();

    // The whole screen as terminal output: home, 25 coloured rows, cursor.
    static std::string Render(const Screen& screen);
    // The 25 rows as UTF-8 lines, trailing blanks left out.
    static std::string RenderPlain(const Screen& screen);

    explicit LiveView(int fd, Style style = StyleFromEnvironment(), WallClock now = std::chrono::steady_clock::now)
        : fd_(fd), style_(style), now_(std::move(now))
    {
    }
    ~LiveView() { Finish(); }

    // Draws a screen that changed since the last frame, at once unless the
    // last frame is younger than the pace (40 ms; plain: 1 s), when the next
    // call after it draws; the first call only starts the view, and its first
    // frame comes 40 ms later; force draws a changed screen at once (in colour
    // also an unchanged one, for the cursor's place). Callers
    // call it on every write and every wait, so a held frame is not held long.
    void Refresh(const Screen& screen, bool force = false);
    // Leaves the last screen in view and the terminal usable below it.
    void Finish();
    // Gives the terminal to another program for a while.
    void Suspend();
    bool Started() const { return started_; }

private:
    static constexpr std::chrono::milliseconds kFrame{40};
    static constexpr std::chrono::milliseconds kPlainFrame{1000};
    int fd_;
    Style style_;
    WallClock now_;
    bool started_ = false;
    bool printed_ = false;  // plain: a frame was printed
    uint64_t drawn_ = ~0ull;
    TimePoint last_{};
};

}  // namespace sim
