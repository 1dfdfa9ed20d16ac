// The notebook's virtual clock, in microseconds since the program started.
//
// Every port access and every delay advances it; nothing in the notebook
// sleeps unless realtime is on, when the clock is held back to the wall clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// Where the real notebook would hang for ever; the program ends with 124.
struct Hang : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Clock {
public:
    // A wait running this long with nothing written anywhere is a hang.
    static constexpr uint64_t kHangUs = 3600ull * 1000 * 1000;

    explicit Clock(int64_t bootSeconds = 1700000000) : bootSeconds_(bootSeconds) {}

    uint64_t NowUs() const { return nowUs_; }

    // Every port access advances the clock: the hang bound and the next
    // catch-up with the wall clock are one comparison with the earlier of the
    // two (checkUs_), and only reaching it costs a call.
    void Advance(uint64_t us)
    {
        nowUs_ += us;
        if (nowUs_ >= checkUs_) Check();
    }

    // Something was written: whatever is waiting is not hung.
    void MarkProgress()
    {
        progressUs_ = nowUs_;
        NextCheck();
    }
    // How far the clock may go on before it reaches its next check: a wait
    // that is a hang, or with realtime on the next catch-up with the wall clock.
    uint64_t UsBeforeCheck() const { return checkUs_ - nowUs_ - 1; }

    // A flasher's wait reads the seconds on every poll: the answer is kept
    // until the next whole second or jump (the clock only goes forward).
    int32_t Seconds() const
    {
        if (nowUs_ < secondsUntilUs_) return seconds_;
        return CountSeconds();
    }

    // The time before which Seconds() answers as it does now.
    uint64_t SecondsSameUntilUs() const
    {
        Seconds();
        return secondsUntilUs_;
    }

    // For tests: from virtual time atUs on, the seconds clock shows
    // `seconds` more (or fewer).
    void AddSecondsJump(uint64_t atUs, int64_t seconds)
    {
        jumps_.push_back({atUs, seconds});
        secondsUntilUs_ = 0;
    }

    void SetRealtime(bool on)
    {
        realtime_ = on;
        wallStart_ = std::chrono::steady_clock::now();
        syncedUs_ = nowUs_;
        wallStartUs_ = nowUs_;
        NextCheck();
    }

    // Holds the caller back until the wall clock has caught up.
    void SyncToWall();

private:
    static constexpr uint64_t kSyncStepUs = 2000;

    // The hang bound (past kHangUs since the last progress) and the wall
    // clock's catch-up (kSyncStepUs since the last), in that order.
    void Check();
    int32_t CountSeconds() const;
    void NextCheck()
    {
        uint64_t hangUs = progressUs_ + kHangUs + 1;
        checkUs_ = realtime_ ? std::min(hangUs, syncedUs_ + kSyncStepUs) : hangUs;
    }
    struct Jump {
        uint64_t atUs;
        int64_t seconds;
    };

    uint64_t nowUs_ = 0;
    uint64_t progressUs_ = 0;
    uint64_t checkUs_ = kHangUs + 1;
    int64_t bootSeconds_;
    std::vector<Jump> jumps_;
    mutable int32_t seconds_ = 0;           // Seconds() until secondsUntilUs_
    mutable uint64_t secondsUntilUs_ = 0;
    bool realtime_ = false;
    std::chrono::steady_clock::time_point wallStart_{};
    uint64_t wallStartUs_ = 0;
    uint64_t syncedUs_ = 0;
};

}  // namespace sim
