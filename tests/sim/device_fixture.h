// A notebook for the device tests: they drive the devices with bare port
// reads and writes and step the notebook's clock between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/notebook_fixture.h"

namespace device_test {

constexpr uint8_t kObf = 0x01;
constexpr uint8_t kIbf = 0x02;

class DeviceTest : public testing_support::NotebookTest {
protected:
    void Wait(uint64_t us) { Nb().clock.Advance(us); }

    // Reads a reply the way a patient host would: wait for OBF, take the byte.
    std::string ReadReply(uint16_t status, uint16_t data, size_t max = 64);

    sim::Machine WithFaults(void (*set)(sim::Faults&));
    // A fresh notebook whose flash is as given (missing bytes erased).
    void BootWith(uint32_t flashSize, std::vector<uint8_t> flash = {}, sim::Faults faults = {});
    std::vector<uint8_t> FlashBytes(uint32_t first, uint32_t count)
    {
        const std::vector<uint8_t>& f = Nb().Flash();
        return std::vector<uint8_t>(f.begin() + first, f.begin() + first + count);
    }
};

// A varied byte for each offset, rarely 0xFF, different per 32 KiB bank.
uint8_t PatternByte(uint32_t offset);
std::vector<uint8_t> Pattern(uint32_t size);

}  // namespace device_test
