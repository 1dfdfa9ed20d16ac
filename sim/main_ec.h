// The main embedded controller: ACPI EC interface at 0x62 (data, offset 0)
// and 0x66 (status and command, offset 4), over a 256-byte RAM.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/device.h"

namespace sim {

class MainEc : public Device {
public:
    // Commands written to the command port.
    static constexpr uint8_t kCmdRead = 0x80;      // address byte follows; one reply byte
    static constexpr uint8_t kCmdWrite = 0x81;     // address byte, then data byte
    static constexpr uint8_t kCmdShutdown = 0x95;  // switch the machine off
    static constexpr uint8_t kCmdColdBoot = 0x97;  // two data bytes follow; start again after the next shutdown

    // RAM addresses with a meaning of their own.
    static constexpr uint8_t kAddrPower = 0x10;     // bit 0: AC adapter plugged in
    static constexpr uint8_t kAddrChipCode = 0xDE;

    // Timings.
    static constexpr uint64_t kTakeByteUs = 4;  // a written byte clears IBF after this
    static constexpr uint64_t kReplyUs = 10;    // a reply is offered this long after its request

    struct Faults {
        bool silent = false;  // never offers a byte

        bool operator==(const Faults&) const = default;
    };

    // What the machine file keeps of it: its RAM, and what the last run asked.
    struct State {
        bool acAdapter = true;                   // bit 0 of kAddrPower
        uint8_t chipCode = 0x87;                 // kAddrChipCode
        std::map<uint8_t, uint8_t> ecRam;        // further bytes by address
        std::vector<std::string> powerRequests;  // "shutdown", "cold_boot", in order

        bool operator==(const State&) const = default;
    };

    // absent: no EC behind the ports at all (a PC): they read 0xFF and take
    // nothing. A boot starts a new run, whose power requests start empty.
    MainEc(Clock& clock, const State& state, const Faults& faults, bool absent);

    uint8_t Read(uint16_t offset) override;
    void Write(uint16_t offset, uint8_t value) override;

    std::array<uint8_t, 256>& Ram() { return ram_; }
    const std::array<uint8_t, 256>& Ram() const { return ram_; }
    const std::vector<std::string>& PowerRequests() const { return powerRequests_; }
    // The RAM as the file keeps it: every byte a program wrote with kCmdWrite
    // included, and every address the boot's state listed.
    State GetState() const;

private:
    enum class Phase { Idle, ReadAddress, WriteAddress, WriteData, ColdBootFirst, ColdBootSecond };

    void Offer(uint8_t value);

    Clock& clock_;
    State booted_;
    Faults faults_;
    bool absent_;
    std::array<uint8_t, 256> ram_{};
    Phase phase_ = Phase::Idle;
    uint8_t address_ = 0;
    uint64_t busyUntil_ = 0;
    bool obf_ = false;
    uint64_t obfAt_ = 0;
    uint8_t reply_ = 0;  // on its way to the data register
    uint8_t data_ = 0;
    std::vector<std::string> powerRequests_;
};

}  // namespace sim
