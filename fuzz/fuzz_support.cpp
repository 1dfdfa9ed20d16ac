#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "controllers/ports.h"
#include "flash/passes.h"
#include "flasher/driver.h"
#include "flasher/options.h"
#include "image/rom.h"
#include "platform/host/host.h"
#include "platform/platform.h"

namespace fuzz {

// Aborting makes a failed check end the process as a crash, and it skips the exit handler that
// removes the scratch folder.
void Broken(const char* szFile, int iLine, const std::string& what)
{
    std::fprintf(stderr, "%s:%d: broken check: %s\n", szFile, iLine, what.c_str());
    std::abort();
}

const std::string& ScratchDir()
{
    // Held past every destructor, so that the clean-up at exit can still name it.
    static const std::string* dir = [] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        std::string pattern = base + "/ecflash-fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) Broken(__FILE__, __LINE__, "no scratch folder");
        // Gone with the process; a finding leaves it, for a look at what the run left.
        std::atexit([] {
            // With an error code the removal reports failure without throwing, which would end the
            // process inside an exit handler.
            std::error_code ec;
            std::filesystem::remove_all(ScratchDir(), ec);
        });
        return new std::string(pattern);
    }();
    return *dir;
}

std::string InScratch(const std::string& name)
{
    return ScratchDir() + "/" + name;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, path);
    if (!bytes.empty()) FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), path);
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here first.
    FUZZ_CHECK(std::fclose(f) == 0, path);
}

bool ReadBytes(const std::string& path, std::vector<uint8_t>* pBytes)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    pBytes->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) pBytes->insert(pBytes->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

std::string Input::UpToZero()
{
    std::string s;
    while (p_ < end_ && *p_ != 0) s += static_cast<char>(*p_++);
    // The zero is consumed but not returned: from "ab", 0, "c" the result is "ab" and the next
    // read starts at "c".
    if (p_ < end_) p_++;
    return s;
}

RunMachine MakeRunMachine(const std::string& fuzzed)
{
    using json = nlohmann::ordered_json;
    json j = json::parse(fuzzed, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {fuzzed, 131072};
    j["realtime"] = false;
    j.erase("trace");
    j.erase("flash_file");
    if (j.contains("faults") && j["faults"].is_object()) {
        json& f = j["faults"];
        // Every attempt may fail; a stalled one polls through 15 s of notebook
        // time (15 million port reads), so one stall stands for them all.
        for (auto [name, most] : {std::pair{"bad_attempts", 11}, std::pair{"stall_attempts", 1}}) {
            if (f.contains(name) && f[name].is_number_unsigned()) f[name] = std::min<uint64_t>(f[name].get<uint64_t>(), most);
        }
    }
    uint32_t flashSize = j.contains("flash_size") && j["flash_size"] == 65536 ? 65536 : 131072;
    return {j.dump(), flashSize};
}

std::vector<uint8_t> GrowRom(Input& in)
{
    // Up to 128 KiB and a few bytes: every size test has both of its sides.
    uint32_t size = in.Bytes3() % (131072 + 4);
    uint32_t at = in.Bytes3();
    uint8_t fill = in.Byte();
    std::vector<uint8_t> rom(size, fill);
    std::vector<uint8_t> bytes = in.Rest();
    if (size == 0) return rom;
    // With size 100 an offset of 250 becomes 50. The earlier return for size 0 keeps this from
    // dividing by zero.
    at %= size;
    for (size_t i = 0; i < bytes.size() && at + i < size; i++) rom[at + i] = bytes[i];
    return rom;
}

std::vector<uint8_t> ExpectedBanks(const std::vector<uint8_t>& file, int iBanks, uint8_t bAutoload, bool b128K)
{
    std::vector<uint8_t> banks(static_cast<size_t>(iBanks) * kBankBytes, 0xFF);
    for (size_t i = 0; i < banks.size() && i < file.size(); i++) banks[i] = file[i];
    if (bAutoload == kAutoloadNone) return banks;
    // The first A5 A5 xx 85 whose byte at +8 still lies in bank 0.
    for (size_t s = 0; s + 8 < kBankBytes; s++) {
        if (banks[s] != 0xA5 || banks[s + 1] != 0xA5 || banks[s + 3] != 0x85) continue;
        const uint8_t setting[] = {0, 0x94, 0x94, 0xB5};
        const uint8_t level[] = {0, 0x00, static_cast<uint8_t>(b128K ? 0x7F : 0x3F), 0xAA};
        banks[s + 2] = setting[bAutoload];
        banks[s + 8] = level[bAutoload];
        break;
    }
    return banks;
}

Tag FindTag(const std::vector<uint8_t>& file, const char* tag, size_t bound, bool bExact)
{
    size_t n = std::min<size_t>(file.size(), kScanBytes);
    Tag t;
    // From the end: the first match is the last occurrence.
    for (size_t p = n < 4 ? 0 : n - 3; p-- > 0;) {
        if (file[p] != static_cast<uint8_t>(tag[0]) || file[p + 1] != static_cast<uint8_t>(tag[1]) ||
            file[p + 2] != static_cast<uint8_t>(tag[2]) || file[p + 3] != static_cast<uint8_t>(tag[3])) {
            continue;
        }
        t.found = true;
        for (size_t k = p + 4; k < n && t.text.size() < bound; k++) {
            if (!bExact && (file[k] == '$' || file[k] == 0)) break;
            t.text += static_cast<char>(file[k]);
        }
        break;
    }
    return t;
}

uint16_t Sum(const std::vector<uint8_t>& file, size_t n)
{
    uint16_t wSum = 0;
    for (size_t i = 0; i < n && i < file.size(); i++) wSum = static_cast<uint16_t>(wSum + file[i]);
    return wSum;
}

long FirstBankDifference(sim::Heap& heap, int iBanks, const std::vector<uint8_t>& want)
{
    for (int b = 0; b < iBanks; b++) {
        // The block's bytes as the heap holds them: the backend's reads, one call a byte, would cost more than the check.
        const uint8_t* pbBank = heap.Data(Image.pbBank[b]);
        if (pbBank == nullptr || heap.Size(Image.pbBank[b]) < kBankBytes) return b * kBankBytes;
        for (uint32_t j = 0; j < kBankBytes; j++) {
            if (pbBank[j] != want[b * kBankBytes + j]) return b * kBankBytes + j;
        }
    }
    return -1;
}

long FirstDifference(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& want)
{
    for (size_t i = 0; i < want.size(); i++) {
        uint8_t got = i < flash.size() ? flash[i] : 0xFF;
        if (got != want[i]) return static_cast<long>(i);
    }
    return -1;
}

void WriteOldImage(const std::string& path, uint32_t size, uint8_t seed)
{
    // Made in the same buffer every time: a new one of 128 KiB is fresh pages
    // for the allocator to map and the kernel to fault in.
    static std::vector<uint8_t> old;
    old.resize(size);
    for (size_t i = 0; i < old.size(); i++) old[i] = static_cast<uint8_t>(i * 31 + seed);
    WriteBytes(path, old);
}

void ResetCore()
{
    ResetConsole();
    ResetRunOptions();
    ResetImage();
    ResetPasses();
    ResetPorts();
    ResetDriver();
}

std::unique_ptr<sim::Bios> BootNotebook(const sim::Machine& m)
{
    host::Attach(nullptr);
    auto bios = std::make_unique<sim::Bios>(m, std::vector<uint8_t>{});
    host::Attach(bios.get());
    ResetCore();
    return bios;
}

}  // namespace fuzz
