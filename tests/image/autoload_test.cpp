/*
 * Fills a 32 KiB heap block with a marker-free pattern, lays markers into it and lets
 * PatchAutoLoad change it in place. The whole block is then compared with a copy that differs in
 * at most two bytes, so a stray write anywhere in the bank fails. The status text on row 6 has to
 * agree with the outcome: a message when a marker was patched, a blank row otherwise. The table at
 * the end varies the option, the flash size and the place of the marker.
 */
#include <string>
#include <vector>

#include "common/options.h"
#include "common/screens.h"
#include "image/autoload.h"
#include "image/rom.h"
#include "tests/support/notebook_fixture.h"

using namespace std::string_literals;

namespace {

struct PatchCase {
    const char* name;
    // Offset in the bank and bytes to put there, applied in this order. Where two entries overlap,
    // the later one wins.
    std::vector<std::pair<uint16_t, std::string>> markers;
    uint8_t bAutoload;
    uint8_t bFlashSize;
    int patchedAt;  // -1: nothing patched
    // Goes to the third byte of the marker, at patchedAt + 2.
    uint8_t bSetting;
    // Goes to patchedAt + 8, four bytes behind the end of the marker.
    uint8_t bLevel;
    std::string message;
};

class PatchTest : public testing_support::NotebookTest, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(PatchTest, PatchesTheFirstMarkerOfBankZero)
{
    const PatchCase& c = GetParam();
    // A pattern with no byte above 0x7F holds no marker of its own.
    std::string bank(32768, '\0');
    // The term i / 128 shifts the pattern by one from each 128 bytes to the next. Without it the
    // pattern would repeat every 128 bytes, as 13 * 128 is a multiple of 128.
    for (size_t i = 0; i < bank.size(); i++) bank[i] = static_cast<char>((i * 13 + i / 128) & 0x7F);
    for (const auto& [at, bytes] : c.markers) bank.replace(at, bytes.size(), bytes);

    HBLOCK h = AllocBlock(32768);
    uint8_t* pb = Nb().heap.Data(h);
    std::copy(bank.begin(), bank.end(), pb);
    SetFgColor(kYellow);
    SetBgColor(kBlue);
    PatchAutoLoad(h, c.bAutoload, c.bFlashSize);

    std::string expected = bank;
    if (c.patchedAt >= 0) {
        expected[c.patchedAt + 2] = static_cast<char>(c.bSetting);
        expected[c.patchedAt + 8] = static_cast<char>(c.bLevel);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pb), 32768), expected);
    if (c.message.empty()) {
        EXPECT_EQ(Row(6), std::string(80, ' '));
    } else {
        // Includes the blank on each side of the message, starting at column 15.
        EXPECT_EQ(Cells(15, 6, c.message.size() + 2), " " + c.message + " ");
        EXPECT_EQ(Attr(16, 6), 0x1E);
    }
}

// The third byte is free: the rows below also use 0x00, 0x85 and 0xA5 there. The s suffix matters
// for those with 0x00, since a plain literal would end at that byte.
const std::string kMarker = "\xA5\xA5\x11\x85"s;

// The level byte must still lie in the bank. A marker at 32759 puts it at 32767, the last byte,
// and is patched; one at 32760 would put it at 32768 and is passed over. A marker too near the end
// does not stop an earlier one from being patched. Switched on, the level is 0x7F for 128K and
// 0x3F for the other three size codes.
INSTANTIATE_TEST_SUITE_P(
    Patches, PatchTest,
    ::testing::Values(
        PatchCase{"NoOption", {{100, kMarker}}, kAutoloadNone, kFlash128K, -1, 0, 0, ""},
        PatchCase{"Disable", {{100, kMarker}}, kAutoloadDisable, kFlash64K, 100, 0x94, 0x00, "AutoLoad Disable"},
        PatchCase{"On128K", {{100, kMarker}}, kAutoloadOn, kFlash128K, 100, 0x94, 0x7F, "AutoLoad On"},
        PatchCase{"On64K", {{100, kMarker}}, kAutoloadOn, kFlash64K, 100, 0x94, 0x3F, "AutoLoad On"},
        PatchCase{"OnC0", {{100, kMarker}}, kAutoloadOn, kFlashCodeC0, 100, 0x94, 0x3F, "AutoLoad On"},
        PatchCase{"OnFF", {{100, kMarker}}, kAutoloadOn, kFlashCodeFF, 100, 0x94, 0x3F, "AutoLoad On"},
        PatchCase{"Off", {{100, kMarker}}, kAutoloadOff, kFlash64K, 100, 0xB5, 0xAA, "AutoLoad Off"},
        PatchCase{"LowerOfTwo", {{500, kMarker}, {200, kMarker}}, kAutoloadOff, kFlash64K, 200, 0xB5, 0xAA, "AutoLoad Off"},
        PatchCase{"AtStart", {{0, kMarker}}, kAutoloadDisable, kFlash64K, 0, 0x94, 0x00, "AutoLoad Disable"},
        PatchCase{"ZeroSetting", {{300, "\xA5\xA5\x00\x85"s}}, kAutoloadOff, kFlash64K, 300, 0xB5, 0xAA, "AutoLoad Off"},
        PatchCase{"SettingLikeEnd", {{300, "\xA5\xA5\x85\x85"s}}, kAutoloadOff, kFlash64K, 300, 0xB5, 0xAA, "AutoLoad Off"},
        PatchCase{"Overlapping", {{300, "\xA5\xA5\xA5\x85"s}}, kAutoloadOn, kFlash64K, 300, 0x94, 0x3F, "AutoLoad On"},
        // Marker bytes in the bytes between s + 3 and s + 8 are not touched either.
        PatchCase{"MarkerRightBehind", {{300, kMarker + "\xA5\xA5\x22\x85"s}}, kAutoloadOn, kFlash64K, 300, 0x94, 0x3F, "AutoLoad On"},
        PatchCase{"NotAMarker", {{300, "\xA5\x85\xA5\x85\xA5\xA4\x00\x85"s}}, kAutoloadOn, kFlash64K, -1, 0, 0, ""},
        PatchCase{"LastStart", {{32759, kMarker}}, kAutoloadDisable, kFlash64K, 32759, 0x94, 0x00, "AutoLoad Disable"},
        PatchCase{"LevelPastBank", {{32760, kMarker}}, kAutoloadDisable, kFlash64K, -1, 0, 0, ""},
        PatchCase{"AtBankEnd", {{32764, kMarker}}, kAutoloadDisable, kFlash64K, -1, 0, 0, ""},
        PatchCase{"NearEndAfterLaterOnes", {{32761, kMarker}, {32700, kMarker}}, kAutoloadOff, kFlash64K, 32700, 0xB5, 0xAA,
                  "AutoLoad Off"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
