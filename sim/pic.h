// 8259 interrupt controller: only the mask register (OCW1) is modelled.
//
// Master at 0x20-0x21, slave at 0xA0-0xA1; offset 1 is the mask register,
// bit n set masks IRQ n of that controller.
#pragma once

#include "sim/device.h"

namespace sim {

class Pic : public Device {
public:
    // What the machine file keeps of it.
    struct State {
        uint8_t mask;

        bool operator==(const State&) const = default;
    };

    explicit Pic(const State& state) : state_(state) {}

    uint8_t Read(uint16_t offset) override { return offset == 1 ? state_.mask : 0x00; }
    void Write(uint16_t offset, uint8_t value) override
    {
        if (offset == 1) {
            state_.mask = value;
        } else {
            Unmodelled(value);  // initialisation and EOI words
        }
    }

    uint8_t Mask() const { return state_.mask; }
    const State& GetState() const { return state_; }

private:
    State state_;
};

}  // namespace sim
