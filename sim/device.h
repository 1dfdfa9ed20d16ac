// A device behind the port bus. Handlers get the offset of the port within
// the device's own range, never the absolute port.
#pragma once

#include <cstdint>

namespace sim {

class Device {
public:
    virtual ~Device() = default;
    virtual uint8_t Read(uint16_t offset) = 0;
    virtual void Write(uint16_t offset, uint8_t value) = 0;
};

// ACPI embedded-controller style status bits, shared by both ECs and the
// keyboard controller.
constexpr uint8_t kStatusObf = 0x01;  // a byte waits for the host at the data port
constexpr uint8_t kStatusIbf = 0x02;  // the last byte written has not been taken yet

}  // namespace sim
