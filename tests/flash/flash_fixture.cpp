#include "common/options.h"
#include "tests/flash/flash_fixture.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "controllers/ports.h"
#include "flash/flashcmd.h"
#include "flash/passes.h"
#include "image/rom.h"
#include "platform/platform.h"
#include "tests/support/scratch_dir.h"

namespace flash_test {

namespace {

const testing_support::ResetsOnBoot kResets{ResetRunOptions, ResetImage, ResetPasses, ResetPorts};

}  // namespace

// Takes the top byte of a 32-bit product that wraps on overflow: offset 0 gives 0x9E3779B1, so
// 0x9E. 0xFF is replaced by 0x7E, because an image byte equal to the erased value would look right
// even if it had not been programmed.
uint8_t ImageByte(uint32_t offset)
{
    uint32_t h = (offset + 1) * 2654435761u;
    uint8_t b = static_cast<uint8_t>(h >> 24);
    return b == 0xFF ? 0x7E : b;
}

void FlashTest::BootWith(uint32_t flashSize, std::vector<uint8_t> flash, sim::Faults faults)
{
    sim::Machine m;
    m.flashSize = flashSize;
    m.faults = faults;
    Boot(m, std::move(flash));
}

void FlashTest::LoadImage(int32_t size, bool b128K, bool bSignatureLast)
{
    options_ = RunOptionsRecord{};
    options_.bFlashSize = b128K ? kFlash128K : kFlash64K;
    options_.bSignatureLast = bSignatureLast ? 1 : 0;
    std::vector<uint8_t> file(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; i++) file[i] = ImageByte(static_cast<uint32_t>(i));

    // Through the real loader, from a real file.
    testing_support::ScratchDir dir;
    dir.Write("image.rom", file);
    HFILE hRom = OpenFileRead(dir.PathOf("image.rom").c_str());
    ASSERT_NE(hRom, kNoFile);
    ASSERT_EQ(AllocBanks(options_.bFlashSize), kBanksOk);
    ASSERT_EQ(LoadBanks(hRom, options_.bFlashSize), kRomLoaded);
    CloseFile(hRom);
    Image.lImageSize = size;
    int iBanks = b128K ? 4 : 2;
    for (int bank = 0; bank < kMaxBanks; bank++) {
        ASSERT_EQ(Image.pbBank[bank] != kNoBlock, bank < iBanks) << "image bank " << bank;
        if (bank < iBanks) FillBlock(Image.pbReadBack[bank], 0x55);
    }

    expected_ = file;
    expected_.resize(static_cast<size_t>(iBanks) * kBankBytes, 0xFF);
    ClearTrace();
}

void FlashTest::EnterAndErase()
{
    EnterFlashMode();
    // Unit 0 alone is erased here; 128K tests rely on the rest being blank since boot.
    EraseFlash(kUnit0);
    ClearTrace();
}

std::vector<uint8_t> FlashTest::ReadBack(int bank)
{
    std::vector<uint8_t> out(kBankBytes);
    for (uint32_t i = 0; i < kBankBytes; i++) out[i] = PeekBlock(Image.pbReadBack[bank], static_cast<uint16_t>(i));
    return out;
}

std::vector<uint8_t> FlashTest::FlashBytes(uint32_t first, uint32_t count)
{
    const std::vector<uint8_t>& f = Nb().Flash();
    return std::vector<uint8_t>(f.begin() + first, f.begin() + first + count);
}

std::vector<Mark> FlashTest::Marks()
{
    std::vector<Mark> marks;
    uint64_t written = 0;
    uint64_t read = 0;
    for (const testing_support::Event& e : Events()) {
        if (e.kind == testing_support::Kind::Out && e.a == 0x68) written++;
        // One In event can stand for several reads, hence the count, while an Out event adds one
        // byte.
        if (e.kind == testing_support::Kind::In && e.a == 0x68) read += e.count;
        if (e.kind == testing_support::Kind::Text && e.b == 11 && e.text == "\xDB") {
            marks.push_back(Mark{static_cast<int>(e.a), static_cast<uint8_t>(e.c), written, read});
        }
    }
    return marks;
}

std::vector<Segment> FlashTest::Segments()
{
    std::vector<Segment> segments;
    bool inCommand = false;
    for (const testing_support::Event& e : Events()) {
        if (e.kind == testing_support::Kind::Out && e.a == 0x6C) {
            // A command byte opens a segment unless it continues a run: 02 02 00 00 00 stay
            // together, and 03 00 after data starts the next one. Events on other ports do not end
            // a run.
            if (!inCommand) segments.emplace_back();
            segments.back().command.push_back(static_cast<uint8_t>(e.b));
            inCommand = true;
        } else if (e.kind == testing_support::Kind::Out && e.a == 0x68) {
            if (segments.empty()) segments.emplace_back();
            segments.back().written++;
            inCommand = false;
        } else if (e.kind == testing_support::Kind::In && e.a == 0x68) {
            if (segments.empty()) segments.emplace_back();
            segments.back().read += e.count;
            inCommand = false;
        }
    }
    return segments;
}

}  // namespace flash_test
