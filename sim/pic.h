// 8259 interrupt controller: only the mask register (OCW1) is modelled.
//
// Master at 0x20-0x21, slave at 0xA0-0xA1; offset 1 is the mask register,
// bit n set masks IRQ n of that controller.
#pragma once

#include "sim/device.h"

namespace sim {

class Pic : public Device {
public:
    explicit Pic(uint8_t mask) : mask_(mask) {}

    uint8_t Read(uint16_t offset) override { return offset == 1 ? mask_ : 0x00; }
    void Write(uint16_t offset, uint8_t value) override
    {
        if (offset == 1) {
            mask_ = value;
        } else {
            Unmodelled(value);  // initialisation and EOI words
        }
    }

    uint8_t Mask() const { return mask_; }

private:
    uint8_t mask_;
};

}  // namespace sim
