/*
 * Plays the embedded controller in virtual time. A byte on the command port picks a phase, and
 * bytes on the data port supply the address and data that phase expects. A read request puts a
 * reply on its way; the status port shows it once it is due, and the next data read takes it.
 * Deadlines are stored on writes and compared with the clock on reads, so no timer runs.
 */
#include "sim/main_ec.h"

namespace sim {

MainEc::MainEc(Clock& clock, const State& state, const Faults& faults, bool absent)
    : clock_(clock), booted_(state), faults_(faults), absent_(absent)
{
    for (const auto& [addr, value] : state.ecRam) ram_[addr] = value;
    // Applied after the listed RAM bytes, so the adapter flag decides bit 0 while bits 1 to 7 keep
    // what the list gave. The chip code likewise overrides a listed byte.
    ram_[kAddrPower] = static_cast<uint8_t>((ram_[kAddrPower] & ~1u) | (state.acAdapter ? 1 : 0));
    ram_[kAddrChipCode] = state.chipCode;
}

MainEc::State MainEc::GetState() const
{
    State s = booted_;
    s.powerRequests = powerRequests_;
    s.acAdapter = ram_[kAddrPower] & 1;
    s.chipCode = ram_[kAddrChipCode];
    for (int a = 0; a < 256; a++) {
        if (a == kAddrChipCode) continue;
        // The adapter bit is saved as its own field, so a power byte of 0x01 needs no RAM entry,
        // while 0x05 differs from the expected 1 and gets one.
        uint8_t expected = a == kAddrPower ? static_cast<uint8_t>(ram_[a] & 1) : 0;
        if (ram_[a] != expected || s.ecRam.count(static_cast<uint8_t>(a))) s.ecRam[static_cast<uint8_t>(a)] = ram_[a];
    }
    return s;
}

uint8_t MainEc::Read(uint16_t offset)
{
    if (absent_) return 0xFF;  // a floating bus: every status bit reads set
    uint64_t now = clock_.NowUs();
    if (offset == kStatusOffset) {
        uint8_t status = 0;
        if (now < busyUntil_) status |= kStatusIbf;
        if (obf_ && now >= obfAt_) status |= kStatusObf;
        return status;
    }
    if (faults_.silent) return 0xFF;  // nothing ever latched: the bus floats
    // The reply reaches the data register only when OBF rises.
    if (obf_ && now >= obfAt_) {
        data_ = reply_;
        obf_ = false;
    }
    // The register keeps its byte, so reading again, or before a reply is due, gives the previous
    // one.
    return data_;
}

void MainEc::Offer(uint8_t value)
{
    if (faults_.silent) return;
    reply_ = value;
    obf_ = true;
    obfAt_ = clock_.NowUs() + kReplyUs;
}

void MainEc::Write(uint16_t offset, uint8_t value)
{
    if (absent_) return;
    busyUntil_ = clock_.NowUs() + kTakeByteUs;
    if (offset == kStatusOffset) {
        // A command always starts afresh, whatever was going on.
        switch (value) {
        case kCmdRead: phase_ = Phase::ReadAddress; break;
        case kCmdWrite: phase_ = Phase::WriteAddress; break;
        case kCmdShutdown:
            powerRequests_.push_back("shutdown");
            phase_ = Phase::Idle;
            break;
        case kCmdColdBoot: phase_ = Phase::ColdBootFirst; break;
        default:
            phase_ = Phase::Idle;
            Unmodelled(value);
            break;
        }
        return;
    }
    switch (phase_) {
    case Phase::ReadAddress:
        Offer(ram_[value]);
        phase_ = Phase::Idle;
        break;
    case Phase::WriteAddress:
        // Writing a byte takes three steps: 0x81 on the command port, then 0x20 and 0x55 on the
        // data port, store 0x55 at 0x20.
        address_ = value;
        phase_ = Phase::WriteData;
        break;
    case Phase::WriteData:
        ram_[address_] = value;
        phase_ = Phase::Idle;
        break;
    case Phase::ColdBootFirst: phase_ = Phase::ColdBootSecond; break;
    case Phase::ColdBootSecond:
        powerRequests_.push_back("cold_boot");
        phase_ = Phase::Idle;
        break;
    case Phase::Idle: break;  // a data byte nobody asked for
    }
}

}  // namespace sim
