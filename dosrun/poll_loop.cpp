#include "dosrun/poll_loop.h"

#include <algorithm>

#include "dosrun/counted_loop.h"
#include "sim/bios.h"

namespace dosrun {

bool PollLoop::Unchanged(const Writes& writes) const
{
    return std::all_of(writes.begin(), writes.end(), [&](const auto& w) { return DwordAt(w.first) == w.second; });
}

void PollLoop::Writing(uint32_t addr, uint32_t n)
{
    if (watch_) watch_->Outside(addr, n);
    if (!NothingToKeep(addr, n)) WritingSlow(addr, n);
}

void PollLoop::WritingSlow(uint32_t addr, uint32_t n)
{
    WritingAsked(addr, n);
}

void PollLoop::BeginTurn()
{
    if (++turn_ == 0) {
        for (uint64_t& stamp : stamps_) stamp &= ~0xFFFFFFFFull;
        turn_ = 1;
    }
    writes_.size = 0;
    reads_.clear();
    spoilt_ = false;
    Restamp();
}

uint8_t PollLoop::In(uint16_t port, sim::Bios& bios)
{
    uint8_t value;
    if (!MadeEmpty() && made_[madeTaken_].first == port) {
        value = made_[madeTaken_++].second;
    } else {
        // The CPU goes the way it went before up to the read that differed,
        // so the reads it finds made are always the ones it asks for.
        made_.clear();
        madeTaken_ = 0;
        value = bios.In(port);
    }
    if (reads_.size() < kMaxReads) {
        reads_.emplace_back(port, value);
    } else {
        spoilt_ = true;
        Restamp();
    }
    return value;
}

uint8_t PollLoop::InAt(const CpuState& cpu, uint16_t port, sim::Bios& bios)
{
    uint8_t value;
    if (haveIn_ && !inSpoilt_ && MadeEmpty() && port == lastInPort_ && cpu == lastInCpu_ && Unchanged(inWrites_)) {
        // Each read that answers as the last one sends the CPU round to here
        // again. Those the notebook can tell will answer so (a port that
        // floats, a status that holds until a time) are made at once.
        for (;;) {
            skipped_ += bios.InSame(port, lastInValue_, UINT32_MAX);
            if ((value = bios.In(port)) != lastInValue_) break;
            skipped_++;
        }
        spoilt_ = true;  // the turn of a loop that asks the time is not the same any more
        Restamp();
    } else {
        value = In(port, bios);
    }
    // The next IN looks at the state only if this IN's turn may be taken:
    // one that begins after an interrupt, a port write or a time call is not.
    if (!inEnded_) lastInCpu_ = cpu;
    lastInPort_ = port;
    lastInValue_ = value;
    haveIn_ = true;
    if (++inTurn_ == 0) {
        for (uint64_t& stamp : stamps_) stamp &= 0xFFFFFFFFull;
        inTurn_ = 1;
    }
    inWrites_.size = 0;
    inSpoilt_ = inEnded_;
    inEnded_ = false;
    Restamp();
    return value;
}

PollLoop::TimeOfDay PollLoop::AskTime(const CpuState& cpu, sim::Bios& bios)
{
    TimeOfDay time = bios.TimeOfDay();
    // The turn just ended began where this one begins, with the same answer:
    // from here the CPU would go round the same way.
    bool fixed = haveLast_ && !spoilt_ && !reads_.empty() && MadeEmpty() && cpu == lastCpu_ && time == lastTime_ &&
                 Unchanged(writes_);
    if (fixed) {
        made_.clear();  // all taken: the turn's reads are made afresh from the first
        madeTaken_ = 0;
        // reads_ stays as it is until BeginTurn: these reads are the notebook's, not this loop's.
        for (;;) {
            if (reads_.size() == 1) {
                // Turns of one read: those whose read the notebook can tell
                // answers as before and whose time of day stays the same
                // are made at once.
                skipped_ += bios.InSame(reads_[0].first, reads_[0].second, UINT32_MAX, bios.TimeOfDaySameUntilUs());
            }
            bool differs = false;
            for (const auto& [port, value] : reads_) {
                uint8_t got = bios.In(port);
                made_.emplace_back(port, got);
                if (got != value) {
                    differs = true;
                    break;
                }
            }
            if (differs) break;  // the CPU makes this turn, finding its reads made
            made_.clear();  // madeTaken_ is 0 here: nothing was made before the loop
            skipped_++;
            TimeOfDay next = bios.TimeOfDay();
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
