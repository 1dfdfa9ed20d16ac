// A notebook with an image loaded into its banks, and readers of what the
// flash passes left in the trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/options.h"
#include "image/rom.h"
#include "tests/support/notebook_fixture.h"

namespace flash_test {

// The image byte at a file offset: varied, rarely 0xFF, different per bank.
uint8_t ImageByte(uint32_t offset);

// One progress mark on row 11, with how many image bytes had been written
// to port 0x68 and how many bytes read from it when it was drawn.
struct Mark {
    int col;
    uint8_t attr;
    uint64_t written;
    uint64_t read;
};

// One command sent to port 0x6C, with the data phase behind it.
struct Segment {
    std::vector<uint8_t> command;
    uint64_t written = 0;  // image bytes to port 0x68
    uint64_t read = 0;     // bytes read from port 0x68
    bool operator==(const Segment&) const = default;
};

class FlashTest : public testing_support::NotebookTest {
protected:
    // A fresh notebook whose flash is as given (missing bytes erased).
    void BootWith(uint32_t flashSize, std::vector<uint8_t> flash = {}, sim::Faults faults = {});
    // Sets the test's run options and loads an image file of `size` bytes
    // through the bank loader (file bytes first, 0xFF behind them). The
    // read-back buffers start as 0x55.
    void LoadImage(int32_t size, bool b128K = false, bool bSignatureLast = false);
    // The run options LoadImage set, for the passes.
    const RunOptionsRecord& Options() const { return options_; }
    // The image banks LoadImage's mode loads: 2, or 4 in 128 KiB mode.
    int Banks() const { return static_cast<int>(expected_.size() / kBankBytes); }
    // Flash mode entered and unit 0 erased, as the driver does before its first
    // attempt; the trace is cleared after.
    void EnterAndErase();

    // The bank bytes the flash should hold after a good attempt.
    const std::vector<uint8_t>& Expected() const { return expected_; }
    std::vector<uint8_t> ReadBack(int bank);
    std::vector<uint8_t> FlashBytes(uint32_t first, uint32_t count);

    std::vector<Mark> Marks();
    // The second EC's traffic, cut at every run of command bytes. Bytes on
    // 0x6C count as one command while no data byte comes between them.
    std::vector<Segment> Segments();

private:
    RunOptionsRecord options_{};
    std::vector<uint8_t> expected_;
};

}  // namespace flash_test
