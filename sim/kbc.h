// 8042 keyboard controller with a PS/2 keyboard and mouse: data port 0x60
// (offset 0), status and command port 0x64 (offset 4).
#pragma once

#include <deque>

#include "sim/clock.h"
#include "sim/device.h"

namespace sim {

class Kbc : public Device {
public:
    // Controller commands written to 0x64.
    static constexpr uint8_t kCmdDisableKeyboard = 0xAD;  // keyboard interface off
    static constexpr uint8_t kCmdEnableKeyboard = 0xAE;   // keyboard interface on
    static constexpr uint8_t kCmdWriteMouse = 0xD4;       // next byte to 0x60 goes to the mouse
    // Device commands written to 0x60.
    static constexpr uint8_t kDevEnable = 0xF4;   // reports on
    static constexpr uint8_t kDevDisable = 0xF5;  // reports off
    static constexpr uint8_t kDevAck = 0xFA;
    static constexpr uint8_t kDevResend = 0xFE;   // answer to a command the device does not know

    // Timings.
    static constexpr uint64_t kTakeByteUs = 20;      // the controller takes a written byte
    static constexpr uint64_t kDeviceReplyUs = 1500; // a device answers over the PS/2 wire

    struct Faults {
        bool keyboardSilent = false;
        bool mouseSilent = false;
        bool stuck = false;  // the input buffer never empties

        bool operator==(const Faults&) const = default;
    };

    // What the machine file keeps of it.
    struct State {
        bool keyboardScanning = true;
        bool mouseReporting = true;
        bool keyboardInterface = true;

        bool operator==(const State&) const = default;
    };

    Kbc(Clock& clock, const State& state, const Faults& faults) : clock_(clock), state_(state), faults_(faults) {}

    uint8_t Read(uint16_t offset) override;
    void Write(uint16_t offset, uint8_t value) override;

    const State& GetState() const { return state_; }

    // The BIOS keyboard handler's read: the byte the controller offers from
    // the keyboard by now, taken as a read of 0x60 takes it; -1 when it offers
    // none, or offers a mouse byte (that one is IRQ12's).
    int TakeKeyboardByte();
    // No byte waits or is on its way (a reply comes only after a write).
    bool OutputEmpty() const { return output_.empty(); }

private:
    struct Pending {
        uint64_t at;
        uint8_t value;
        bool mouse;
    };

    void DeviceCommand(bool mouse, uint8_t value);

    Clock& clock_;
    State state_;
    Faults faults_;
    uint64_t busyUntil_ = 0;
    bool toMouse_ = false;
    std::deque<Pending> output_;
    uint8_t data_ = 0x00;
};

}  // namespace sim
