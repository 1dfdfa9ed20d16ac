/*
 * Does the clock's rarer work: Advance() calls Check() once the time reaches checkUs_, and Check()
 * throws Hang or waits for the wall clock, then sets the next bound; CountSeconds() refills the
 * cache behind Seconds().
 */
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

int32_t Clock::CountSeconds() const
{
    int64_t s = bootSeconds_ + static_cast<int64_t>(nowUs_ / 1000000);
    // At 2,500,000 us the answer holds until 3,000,000, or until a jump due sooner.
    uint64_t until = (nowUs_ / 1000000 + 1) * 1000000;
    for (const Jump& j : jumps_) {
        if (nowUs_ >= j.atUs) {
            s += j.seconds;
        } else {
            until = std::min(until, j.atUs);
        }
    }
    seconds_ = static_cast<int32_t>(s);
    secondsUntilUs_ = until;
    return seconds_;
}

void Clock::SyncToWall()
{
    syncedUs_ = nowUs_;
    auto due = wallStart_ + std::chrono::microseconds(nowUs_ - wallStartUs_);
    if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
}

}  // namespace sim
