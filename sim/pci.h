// PCI configuration mechanism #1: address register 0xCF8 (offsets 0-3),
// data window 0xCFC-0xCFF (offsets 4-7).
//
// Only bus 0, device 31, function 0 (the LPC interface bridge) has
// registers; every other function reads as absent (all ones).
#pragma once

#include <array>

#include "sim/device.h"

namespace sim {

class PciConfig : public Device {
public:
    static constexpr uint32_t kEnable = 0x80000000;
    static constexpr uint32_t kLpcBridge = 0x0000F800;  // bus 0, device 31, function 0
    static constexpr uint8_t kLpcFirst = 0x80;          // registers kept in the machine file
    static constexpr int kLpcCount = 8;

    // What the machine file keeps of it: the bridge's registers 0x80 to 0x87.
    struct State {
        std::array<uint8_t, 8> lpcBridge = {0x10, 0x00, 0x0F, 0x3C, 0x01, 0x0C, 0x1C, 0x00};

        bool operator==(const State&) const = default;
    };

    explicit PciConfig(const State& state)
    {
        config_.fill(0x00);
        config_[0] = 0x86;  // vendor and device identifiers of the bridge
        config_[1] = 0x80;
        config_[2] = 0x16;
        config_[3] = 0x3A;
        for (int i = 0; i < kLpcCount; i++) config_[kLpcFirst + i] = state.lpcBridge[i];
    }

    uint8_t Read(uint16_t offset) override;
    void Write(uint16_t offset, uint8_t value) override;
    // Configuration cycles take wide writes whole.
    bool WriteWide(uint16_t offset, uint32_t value, int bytes) override;

    std::array<uint8_t, 8> Lpc() const
    {
        std::array<uint8_t, 8> a{};
        for (int i = 0; i < kLpcCount; i++) a[i] = config_[kLpcFirst + i];
        return a;
    }
    State GetState() const { return State{Lpc()}; }

private:
    // The configuration byte a data-window offset reaches, or -1 for none.
    int Target(uint16_t offset) const;

    uint32_t address_ = 0;
    std::array<uint8_t, 256> config_{};
};

}  // namespace sim
