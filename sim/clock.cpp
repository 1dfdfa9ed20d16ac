#include "sim/clock.h"

#include <thread>

namespace sim {

void Clock::Check()
{
    if (nowUs_ - progressUs_ > kHangUs) {
        throw Hang("a wait ran past one hour of notebook time with nothing written; the real notebook would hang here");
    }
    if (realtime_ && nowUs_ - syncedUs_ >= kSyncStepUs) SyncToWall();
    NextCheck();
}

void Clock::SyncToWall()
{
    syncedUs_ = nowUs_;
    auto due = wallStart_ + std::chrono::microseconds(nowUs_ - wallStartUs_);
    if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
}

}  // namespace sim
