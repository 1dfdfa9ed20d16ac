// The ROM path of the flasher on fuzzed images: open, tag scan, information,
// size and identity checks, banks, checksum and autoload patch. Checked
// against a plain reading of the rules: the tags the scan finds, the size
// verdict, the banks (the file's bytes save the patched ones), the checksum,
// and that every heap block is freed again.
#include <cstring>
#include <optional>

#include "flasher/options.h"
#include "fuzz/fuzz_support.h"
#include "image/autoload.h"
#include "image/rom.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "sim/clock.h"

namespace {

std::string Text(const uint8_t* sz)
{
    return reinterpret_cast<const char*>(sz);
}

const uint8_t kFlashCodes[] = {kFlash64K, kFlash128K, kFlashCodeC0, kFlashCodeFF};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    uint8_t bOptions = in.Byte();
    uint8_t bMachine = in.Byte();
    std::vector<uint8_t> file = fuzz::GrowRom(in);

    sim::Machine m;
    // The EC's project is the image's or a special one; the answers to up to two questions.
    if (bMachine & 0x01) m.secondEc.project = "K271Q";
    if (bMachine & 0x02) m.mainEc.chipCode = 0x8A;
    m.keys = std::string(1, bMachine & 0x04 ? 'y' : 'n') + (bMachine & 0x08 ? 'y' : 'n');
    if (bMachine & 0x10) m.faults.heapLimit = 65534;
    // The ROM path never reaches the EC's flash: the smaller of the two sizes
    // spares every input the allocation and first touch of 128 KiB.
    m.flashSize = 65536;
    auto bios = fuzz::BootNotebook(m);
    sim::Notebook* notebook = &bios->notebook;

    RunOptions.bFlashSize = kFlashCodes[bOptions & 0x03];
    RunOptions.bAutoload = static_cast<uint8_t>(bOptions >> 2 & 0x03);
    RunOptions.bNoIdCheck = bOptions >> 4 & 0x01;
    bool b128K = Is128KMode(RunOptions.bFlashSize);
    std::string path = fuzz::InScratch("rom.bin");
    fuzz::WriteBytes(path, file);

    uint8_t szProject[30] = {};
    std::memcpy(szProject, m.secondEc.project.data(), m.secondEc.project.size());
    uint8_t szVersion[30] = "00.05";
    uint8_t szChip[7] = {'Q', 'R', '8', '5', static_cast<uint8_t>(0x30 + (m.mainEc.chipCode >> 4)),
                         static_cast<uint8_t>(0x30 + (m.mainEc.chipCode & 0x0F)), 0};

    HFILE fp = kNoFile;
    FUZZ_CHECK(OpenRomFile(path.c_str(), &fp) == kRomOpened, "a disk file opens");
    int16_t iScan = ScanRomTags(fp);
    FUZZ_CHECK(notebook->heap.LiveBlocks() == 0, "the scan block is freed");
    if (bMachine & 0x10) {
        FUZZ_CHECK(iScan == kRomNotScanned, "no block, no scan");
        CloseFile(fp);
        return 0;
    }
    FUZZ_CHECK(iScan == kRomScanned, std::to_string(iScan));

    fuzz::Tag ver = fuzz::FindTag(file, "VER:", kRomVerChars, false);
    fuzz::Tag prj = fuzz::FindTag(file, "PRJ:", kRomPrjChars, false);
    fuzz::Tag chip = fuzz::FindTag(file, "QR85", 2, true);
    FUZZ_CHECK(Image.Tags.bVerFound == ver.found && Text(Image.Tags.szRomVer) == ver.text.substr(0, ver.text.find('\0')),
               "version " + ver.text);
    FUZZ_CHECK(Image.Tags.bPrjFound == prj.found && Text(Image.Tags.szRomPrj) == prj.text.substr(0, prj.text.find('\0')),
               "project " + prj.text);
    FUZZ_CHECK(Image.Tags.bChipFound == chip.found, "chip tag");
    if (chip.found) {
        std::string want = "QR85" + chip.text;
        FUZZ_CHECK(Text(Image.Tags.szRomChip) == want.substr(0, want.find('\0')), "chip " + chip.text);
    }
    ShowRomInfo(&Image.Tags, szProject, szVersion, "rom.bin");

    bool bSizeOk = b128K ? file.size() >= 65536 && file.size() <= 131072 : file.size() <= 65536;
    FUZZ_CHECK((CheckRomSize(path.c_str(), RunOptions.bFlashSize) == kRomSizeOk) == bSizeOk,
               std::to_string(file.size()));
    FUZZ_CHECK(Image.lImageSize == static_cast<int32_t>(file.size()), "the image size is the file's length");
    if (!bSizeOk) {
        CloseFile(fp);
        return 0;
    }

    int16_t iIds = kRomNotCorrect;
    try {
        iIds = CheckRomIds(&Image.Tags, szProject, szChip, RunOptions.bNoIdCheck);
    } catch (const sim::Hang&) {
        FUZZ_CHECK(false, "two answers are enough for the two questions");
    }
    if (!ver.found) FUZZ_CHECK(iIds != kRomAccepted, "no version tag, no flashing");
    if (iIds != kRomAccepted) {
        CloseFile(fp);
        FUZZ_CHECK(notebook->heap.LiveBlocks() == 0, "nothing held after a refusal");
        return 0;
    }

    FUZZ_CHECK(AllocBanks(RunOptions.bFlashSize) == kBanksOk, "the banks fit without a heap limit");
    FUZZ_CHECK(LoadBanks(fp, RunOptions.bFlashSize) == kRomLoaded, "a disk file reads");
    PatchAutoLoad(Image.pbBank[0], RunOptions.bAutoload, RunOptions.bFlashSize);
    CloseFile(fp);

    int iBanks = b128K ? 4 : 2;
    FUZZ_CHECK((Image.pbBank[2] != kNoBlock) == b128K, "banks 2 and 3 in 128 KiB mode only");
    std::vector<uint8_t> want = fuzz::ExpectedBanks(file, iBanks, RunOptions.bAutoload, b128K);
    uint16_t wSum = fuzz::Sum(file, want.size());
    FUZZ_CHECK(std::stoul(notebook->screen.RowBytes(5).substr(15, 4), nullptr, 16) == wSum,
               "checksum of the file's own bytes, as shown");
    long lDiffers = fuzz::FirstBankDifference(notebook->heap, iBanks, want);
    FUZZ_CHECK(lDiffers < 0, "bank " + std::to_string(lDiffers / kBankBytes) + " byte " + std::to_string(lDiffers % kBankBytes));
    FreeBanks();
    FUZZ_CHECK(notebook->heap.LiveBlocks() == 0, "every block is freed");
    return 0;
}
