// Shows the notebook's screen on a terminal, in colour, as it changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "sim/screen.h"

namespace sim {

class LiveView {
public:
    // The whole screen as terminal output: home, 25 coloured rows, cursor.
    static std::string Render(const Screen& screen);

    explicit LiveView(int fd) : fd_(fd) {}
    ~LiveView() { Finish(); }

    // Draws when the screen changed and the last frame is old enough, or
    // always with force.
    void Refresh(const Screen& screen, bool force = false);
    // Leaves the last screen in view and the terminal usable below it.
    void Finish();
    // Gives the terminal to another program for a while.
    void Suspend();
    bool Started() const { return started_; }

private:
    static constexpr std::chrono::milliseconds kFrame{40};
    int fd_;
    bool started_ = false;
    uint64_t drawn_ = ~0ull;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace sim
