/*
 * Helpers that boot a notebook with chosen faults or flash, read replies by polling, and fill
 * flash with bytes computed from their offset alone, so a test can work out what an address must
 * hold.
 */
#include "tests/sim/device_fixture.h"

#include "platform/platform.h"

namespace device_test {

std::string DeviceTest::ReadReply(uint16_t status, uint16_t data, size_t max)
{
    std::string out;
    for (size_t i = 0; i < max; i++) {
        int polls = 0;
        while ((InByte(status) & kObf) == 0) {
            if (++polls > 1000) return out;
        }
        out += static_cast<char>(InByte(data));
    }
    return out;
}

sim::Machine DeviceTest::WithFaults(void (*set)(sim::Faults&))
{
    sim::Machine m;
    set(m.faults);
    return m;
}

void DeviceTest::BootWith(uint32_t flashSize, std::vector<uint8_t> flash, sim::Faults faults)
{
    sim::Machine m;
    m.flashSize = flashSize;
    m.faults = faults;
    Boot(m, std::move(flash));
}

uint8_t PatternByte(uint32_t offset)
{
    // The product wraps at 32 bits and its top byte is used: offset 0 gives 0x9E.
    uint32_t h = (offset + 1) * 2654435761u;
    uint8_t b = static_cast<uint8_t>(h >> 24);
    // An erased byte reads 0xFF, so the pattern avoids it.
    return b == 0xFF ? 0x7E : b;
}

std::vector<uint8_t> Pattern(uint32_t size)
{
    std::vector<uint8_t> v(size);
    for (uint32_t i = 0; i < size; i++) v[i] = PatternByte(i);
    return v;
}

}  // namespace device_test
