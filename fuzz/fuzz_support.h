// What the fuzz targets share: a scratch folder, a check that ends the
// input as a finding, a ROM image grown from a few fuzzed bytes, and a fresh
// notebook with every core record reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/heap.h"
#include "sim/machine.h"
#include "sim/bios.h"
#include "sim/notebook.h"

namespace fuzz {

// A broken check is a finding: it says what broke and aborts, which
// libFuzzer reports and keeps the input of.
[[noreturn]] void Broken(const char* szFile, int iLine, const std::string& what);
#define FUZZ_CHECK(cond, what) \
    do {                       \
        if (!(cond)) ::fuzz::Broken(__FILE__, __LINE__, std::string(#cond) + ": " + (what)); \
    } while (0)

// This process's scratch folder (on a RAM disk when there is one, since
// every save is flushed to disk).
const std::string& ScratchDir();
std::string InScratch(const std::string& name);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// The file's bytes; false when there is no such file.
bool ReadBytes(const std::string& path, std::vector<uint8_t>* pBytes);

// Takes bytes off the front of the input.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool AtEnd() const { return p_ == end_; }
    uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
    uint32_t Bytes3() { return Byte() | Byte() << 8 | static_cast<uint32_t>(Byte()) << 16; }
    // Everything up to the next zero byte (which is taken too), or to the end.
    std::string UpToZero();
    std::vector<uint8_t> Rest() { return std::vector<uint8_t>(std::exchange(p_, end_), end_); }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// A ROM image of any length up to a little past 128 KiB from a short input:
// a header (length, where the fuzzed bytes go, the filler) and the bytes
// themselves, so that tags can stand anywhere and near every boundary.
std::vector<uint8_t> GrowRom(Input& in);

// The run target's machine file as fuzzed, made safe and quick to run: no
// waits in real time, no trace or flash file elsewhere, faults within what a
// run can finish in seconds. Text that is no JSON object is written as it is.
struct RunMachine {
    std::string text;
    uint32_t flashSize;  // of the notebook's flash, as the file asks
};
RunMachine MakeRunMachine(const std::string& fuzzed);

// The plain readings of the rules that the targets check the core against.
// They run over every byte and are built here, where neither coverage nor
// the sanitizers reach (as the harness is): their own comparisons would only
// slow the fuzzer down without guiding it, and the checks of their plain
// loops would cost an input more than the core's run.

// What the flasher's banks must hold for a file: its bytes, then 0xFF, with
// the autoload patch applied as the option table gives it.
std::vector<uint8_t> ExpectedBanks(const std::vector<uint8_t>& file, int iBanks, uint8_t bAutoload, bool b128K);

// The last occurrence of a tag wholly within the first 65535 bytes; its text
// ends at '$', NUL, its bound or the last of those bytes (bExact: only at
// its bound or the last of those bytes).
struct Tag {
    bool found = false;
    std::string text;
};
Tag FindTag(const std::vector<uint8_t>& file, const char* tag, size_t bound, bool bExact);

// The 16-bit sum of the file's first n bytes.
uint16_t Sum(const std::vector<uint8_t>& file, size_t n);

// The first byte of the image banks in the heap that differs from want, or
// -1 (a bank that is not there differs at its first byte).
long FirstBankDifference(sim::Heap& heap, int iBanks, const std::vector<uint8_t>& want);

// The first byte of the flash that is not want's (past the flash's end the
// image can only be erased bytes, which read back as such), or -1.
long FirstDifference(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& want);

// The run target's old flash image: a flash file of `size` bytes holding an
// old image made from `seed`.
void WriteOldImage(const std::string& path, uint32_t size, uint8_t seed);

// A notebook's BIOS, which no one outside watches, attached to the platform
// services, with every core record reset.
std::unique_ptr<sim::Bios> BootNotebook(const sim::Machine& m);
void ResetCore();

}  // namespace fuzz
