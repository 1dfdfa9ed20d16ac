#include "dosrun/poll_loop.h"

#include <algorithm>

namespace dosrun {

bool PollLoop::Unchanged(const Writes& writes) const
{
    return std::all_of(writes.begin(), writes.end(), [&](const auto& w) { return DwordAt(w.first) == w.second; });
}

[[gnu::always_inline]] inline void PollLoop::Keep(uint32_t dword, uint32_t& stamped, uint32_t turn, Writes& writes, bool& spoilt)
{
    // A spoilt turn keeps no writes: it is never taken again.
    if (spoilt || stamped == turn) return;
    stamped = turn;
    if (writes.size() < kMaxWrites) {
        writes.emplace_back(dword, DwordAt(dword));
    } else {
        spoilt = true;
    }
}

inline void PollLoop::FirstWrite(uint32_t dword)
{
    Stamp& stamp = stamps_[dword];
    Keep(dword, stamp.turn, turn_, writes_, spoilt_);
    Keep(dword, stamp.inTurn, inTurn_, inWrites_, inSpoilt_);
}

void PollLoop::WritingSlow(uint32_t addr, uint32_t n)
{
    for (uint32_t d = addr / 4, last = (addr + n - 1) / 4; d <= last; d++) {
        if (!Kept(d)) FirstWrite(d);
    }
}

void PollLoop::BeginTurn()
{
    if (++turn_ == 0) {
        for (Stamp& stamp : stamps_) stamp.turn = 0;
        turn_ = 1;
    }
    writes_.clear();
    reads_.clear();
    spoilt_ = false;
}

uint8_t PollLoop::In(uint16_t port, ReadPort read)
{
    uint8_t value;
    if (!made_.empty() && made_.front().first == port) {
        value = made_.front().second;
        made_.pop_front();
    } else {
        // The CPU goes the way it went before up to the read that differed,
        // so the reads it finds made are always the ones it asks for.
        if (!made_.empty()) made_.clear();  // a deque's clear costs even when empty
        value = read(port);
    }
    if (reads_.size() < kMaxReads) {
        reads_.emplace_back(port, value);
    } else {
        spoilt_ = true;
    }
    return value;
}

uint8_t PollLoop::InAt(const CpuState& cpu, uint16_t port, ReadPort read, ReadSame same)
{
    uint8_t value;
    if (haveIn_ && !inSpoilt_ && made_.empty() && port == lastInPort_ && cpu == lastInCpu_ && Unchanged(inWrites_)) {
        // Each read that answers as the last one sends the CPU round to here again.
        if (same) skipped_ += same(port, lastInValue_);
        while ((value = read(port)) == lastInValue_) skipped_++;
        spoilt_ = true;  // the turn of a loop that asks the time is not the same any more
    } else {
        value = In(port, read);
    }
    lastInCpu_ = cpu;
    lastInPort_ = port;
    lastInValue_ = value;
    haveIn_ = true;
    if (++inTurn_ == 0) {
        for (Stamp& stamp : stamps_) stamp.inTurn = 0;
        inTurn_ = 1;
    }
    inWrites_.clear();
    inSpoilt_ = inEnded_;
    inEnded_ = false;
    return value;
}

PollLoop::TimeOfDay PollLoop::AskTime(const CpuState& cpu, Now now, ReadPort read)
{
    TimeOfDay time = now();
    // The turn just ended began where this one begins, with the same answer:
    // from here the CPU would go round the same way.
    bool fixed = haveLast_ && !spoilt_ && !reads_.empty() && made_.empty() && cpu == lastCpu_ && time == lastTime_ &&
                 Unchanged(writes_);
    if (fixed) {
        const std::vector<std::pair<uint16_t, uint8_t>> turn = reads_;
        for (;;) {
            bool differs = false;
            for (const auto& [port, value] : turn) {
                uint8_t got = read(port);
                made_.emplace_back(port, got);
                if (got != value) {
                    differs = true;
                    break;
                }
            }
            if (differs) break;  // the CPU makes this turn, finding its reads made
            made_.clear();
            skipped_++;
            TimeOfDay next = now();
            if (next != time) {
                time = next;
                break;
            }
        }
    }
    inSpoilt_ = true;  // a loop that asks the time is taken from here
    inEnded_ = true;
    lastCpu_ = cpu;
    lastTime_ = time;
    haveLast_ = true;
    BeginTurn();
    return time;
}

}  // namespace dosrun
