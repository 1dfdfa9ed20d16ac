// A device behind the port bus. Handlers get the offset of the port within
// the device's own range, never the absolute port.
#pragma once

#include <cstdint>

namespace sim {

class Trace;

class Device {
public:
    virtual ~Device() = default;
    virtual uint8_t Read(uint16_t offset) = 0;
    virtual void Write(uint16_t offset, uint8_t value) = 0;
    // A word or double word (bytes 2 or 4) at offset. A device that takes
    // wide writes whole returns true; otherwise the bus splits the write into
    // bytes at consecutive ports.
    virtual bool WriteWide(uint16_t offset, uint32_t value, int bytes)
    {
        (void)offset;
        (void)value;
        (void)bytes;
        return false;
    }
    // The notebook time (µs) before which every read at offset answers
    // value, as the last read did, while nothing is written to the device and
    // no other port of it is read; 0 when the device cannot tell. The bus
    // then makes such reads at once.
    virtual uint64_t SameUntilUs(uint16_t offset, uint8_t value) const
    {
        (void)offset;
        (void)value;
        return 0;
    }

    // The machine names each device and hands it the trace as it maps it.
    void Attach(const char* name, Trace* trace)
    {
        name_ = name;
        trace_ = trace;
    }

protected:
    // A byte or command the model does not know: traced as "unimp", then
    // ignored, so a gap in the model is seen, not guessed.
    void Unmodelled(uint8_t value) const;

private:
    const char* name_ = "device";
    Trace* trace_ = nullptr;
};

// Both ECs and the keyboard controller: the data port at offset 0, the status
// and command port at this offset.
constexpr uint16_t kStatusOffset = 4;

// ACPI embedded-controller style status bits, shared by both ECs and the
// keyboard controller.
constexpr uint8_t kStatusObf = 0x01;  // a byte waits for the host at the data port
constexpr uint8_t kStatusIbf = 0x02;  // the last byte written has not been taken yet

}  // namespace sim
