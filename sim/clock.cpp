/*
 * Sleeps until wall time catches up with virtual time; returns at once if late.
 */
#include "sim/clock.h"

#include <thread>

namespace sim {

void Clock::SyncToWall()
{
    syncedUs_ = nowUs_;
    auto due = wallStart_ + std::chrono::microseconds(nowUs_ - wallStartUs_);
    if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
}

}  // namespace sim
