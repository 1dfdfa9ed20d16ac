// Turns of a polling loop taken without the CPU.
//
// The DOS programs wait by polling: read a status port, ask DOS the time,
// compare, again, up to millions of times. Once one turn of such a loop,
// from one INT 21h AH=2Ch to the next, has read the same ports with the
// same values as the turn before, left the memory as it found it, done
// nothing else and come back to the same registers with the same time of
// day, every further turn is the same as long as those reads and the time
// stay the same. Those turns are then made here: only their port reads, on
// the notebook, in the same order and at the same notebook times, so that
// devices, clock and trace see exactly what the CPU would have made them
// see. At the first read that differs the CPU takes over again at the start
// of that turn, and its reads up to that one are answered from what the
// notebook already gave.
//
// A loop that polls a port without asking the time is taken the same way
// from one 8-bit IN to the next: when the CPU comes back to the same IN in
// the same state, with the memory as it was and nothing else done, and the
// read then gives what it gave the turn before, it comes back again; so the
// port is read on the notebook until it answers otherwise, and only that
// answer goes to the CPU (a port nothing answers, all reads at once).
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "dosrun/cpu.h"
#include "dosrun/zeroed.h"

namespace sim {
class Bios;
}  // namespace sim

namespace dosrun {

class CountedLoop;

class PollLoop {
public:
    // What the CPU's run depends on: its registers, segments and flags.
    using CpuState = CpuRegs;
    // The answer of INT 21h AH=2Ch: CX and DX.
    using TimeOfDay = std::pair<uint16_t, uint16_t>;

    // memBytes: a multiple of 4, all of it readable.
    PollLoop(const uint8_t* mem, uint32_t memBytes) : mem_(mem), stamps_(memBytes / 4)
    {
        made_.reserve(kMaxReads);
    }

    // Writing the n bytes at addr asks for nothing to be kept.
    bool NothingToKeep(uint32_t addr, uint32_t n) const
    {
        if (keepMask_ == 0) return true;  // no turn to take again: nothing to keep
        // Kept by aligned dword: a PUSHAD's eight first writes, not thirty-two.
        uint32_t d = addr / 4;
        return d == (addr + n - 1) / 4 && Kept(d);  // most writes: one dword, already kept
    }
    // Before the n bytes at addr are written from outside the CPU.
    void Writing(uint32_t addr, uint32_t n);
    // Who hears of those writes too.
    void WatchOutside(CountedLoop* watch) { watch_ = watch; }
    // The same, for a write NothingToKeep has already been asked about.
    [[gnu::always_inline]] void WritingAsked(uint32_t addr, uint32_t n)
    {
        for (uint32_t d = addr / 4, last = (addr + n - 1) / 4; d <= last; d++) {
            uint64_t& stamp = stamps_[d];
            uint64_t fresh = (stamp ^ now_) & keepMask_;  // the halves whose turn has not kept it
            if (fresh == 0) continue;
            stamp ^= fresh;
            uint32_t old = DwordAt(d);
            // A spoilt turn keeps no writes: it is never taken again. One that
            // writes too much is spoilt.
            if (static_cast<uint32_t>(fresh) != 0) {
                if (writes_.size < kMaxWrites) {
                    writes_.at[writes_.size++] = {d, old};
                } else {
                    spoilt_ = true;
                    Restamp();
                }
            }
            if ((fresh >> 32) != 0) {
                if (inWrites_.size < kMaxWrites) {
                    inWrites_.at[inWrites_.size++] = {d, old};
                } else {
                    inSpoilt_ = true;
                    Restamp();
                }
            }
        }
    }
    // Anything but port reads and memory: port writes, other interrupts.
    void Spoil()
    {
        spoilt_ = true;
        inSpoilt_ = true;
        inEnded_ = true;
        keepMask_ = 0;
    }

    // The reads on the notebook go through its BIOS (bios.In, with the stop
    // check), and the time of day is the BIOS's (bios.TimeOfDay).
    // An 8-bit IN: answered from the reads already made for the CPU, or by
    // a read of the port on the notebook.
    uint8_t In(uint16_t port, sim::Bios& bios);
    // The same, with the CPU in state cpu as it makes the IN: a loop that
    // polls the port without asking the time is taken without the CPU (a
    // port that floats high, all its reads at once: bios.InFloating).
    uint8_t InAt(const CpuState& cpu, uint16_t port, sim::Bios& bios);

    // INT 21h AH=2Ch with the CPU in state cpu: the answer to give, after
    // as many turns as the loop takes without the CPU.
    TimeOfDay AskTime(const CpuState& cpu, sim::Bios& bios);

    // Turns made without the CPU so far (for the benchmark's figures).
    uint64_t TurnsSkipped() const { return skipped_; }

private:
    static constexpr size_t kMaxWrites = 4096;
    static constexpr size_t kMaxReads = 64;

    // The dword at 4 * dword needs no keeping for either turn: each half of
    // its stamp is the turn's, or that turn is spoilt (its half of the mask 0).
    bool Kept(uint32_t dword) const { return ((stamps_[dword] ^ now_) & keepMask_) == 0; }
    // now_ and keepMask_ from the turns and whether they are spoilt.
    void Restamp()
    {
        now_ = static_cast<uint64_t>(inTurn_) << 32 | turn_;
        keepMask_ = (spoilt_ ? 0 : 0xFFFFFFFFull) | (inSpoilt_ ? 0 : 0xFFFFFFFFull << 32);
    }
    // Out of line, so that the common write above stays a leaf.
    [[gnu::noinline]] void WritingSlow(uint32_t addr, uint32_t n);
    // The first write of the dword at 4 * dword in this turn or this IN's turn.
    void FirstWrite(uint32_t dword);
    uint32_t DwordAt(uint32_t dword) const
    {
        uint32_t v;
        std::memcpy(&v, mem_ + 4 * dword, 4);
        return v;
    }
    // A turn's first write of each dword: the dword and its old value.
    struct Writes {
        std::pair<uint32_t, uint32_t> at[kMaxWrites];
        size_t size = 0;
        const std::pair<uint32_t, uint32_t>* begin() const { return at; }
        const std::pair<uint32_t, uint32_t>* end() const { return at + size; }
    };
    // The memory is as it was when the turn of these writes began.
    bool Unchanged(const Writes& writes) const;
    void BeginTurn();

    const uint8_t* mem_;
    CountedLoop* watch_ = nullptr;
    // The turns that first wrote each dword: from one IN in the high half,
    // from one time call in the low half.
    Zeroed<uint64_t> stamps_;
    uint64_t now_ = 1ull << 32 | 1;  // this IN's turn and this turn, as a stamp
    uint64_t keepMask_ = 0;          // the halves of the turns not spoilt
    uint32_t turn_ = 1;
    Writes writes_;
    std::vector<std::pair<uint16_t, uint8_t>> reads_;   // this turn's port reads
    bool spoilt_ = true;
    bool haveLast_ = false;
    CpuState lastCpu_{};
    TimeOfDay lastTime_;
    // Reads made for the CPU, those from madeTaken_ on not yet taken.
    std::vector<std::pair<uint16_t, uint8_t>> made_;
    size_t madeTaken_ = 0;
    bool MadeEmpty() const { return madeTaken_ == made_.size(); }

    // The same for the turns from one IN to the next.
    uint32_t inTurn_ = 1;
    Writes inWrites_;
    bool inSpoilt_ = true;
    // The IN's turn under way has met something but port reads and memory.
    // The next is then not kept either: a loop that pauses or asks the time
    // on every turn is never taken from its IN, and one that stops doing so
    // is taken a turn later.
    bool inEnded_ = true;
    bool haveIn_ = false;
    CpuState lastInCpu_{};
    uint16_t lastInPort_ = 0;
    uint8_t lastInValue_ = 0;
    uint64_t skipped_ = 0;
};

}  // namespace dosrun
