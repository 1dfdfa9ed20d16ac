#include "image/autoload.h"

#include "common/places.h"
#include "common/options.h"
#include "image/rom.h"

namespace {

const uint8_t kMarkerByte = 0xA5;
const uint8_t kMarkerEnd = 0x85;
const uint16_t kSettingAt = 2;  // the marker's third byte
const uint16_t kLevelAt = 8;
// The marker and the byte kLevelAt past its start must both lie in bank 0.
const uint16_t kLastStart = kBankBytes - 1 - kLevelAt;

}  // namespace

void PatchAutoLoad(HBLOCK hBank0, uint8_t bAutoload, uint8_t bFlashSize)
{
    uint8_t bSetting;
    uint8_t bLevel;
    const char* szMessage;
    switch (bAutoload) {
    case kAutoloadDisable:
        bSetting = 0x94;
        bLevel = 0x00;
        szMessage = "AutoLoad Disable";
        break;
    case kAutoloadOn:
        bSetting = 0x94;
        bLevel = Is128KMode(bFlashSize) ? 0x7F : 0x3F;
        szMessage = "AutoLoad On";
        break;
    case kAutoloadOff:
        bSetting = 0xB5;
        bLevel = 0xAA;
        szMessage = "AutoLoad Off";
        break;
    default:
        return;
    }
    if (hBank0 == kNoBlock) return;

    for (uint16_t wStart = 0; wStart <= kLastStart; wStart++) {
        if (PeekBlock(hBank0, wStart) == kMarkerByte &&
            PeekBlock(hBank0, static_cast<uint16_t>(wStart + 1)) == kMarkerByte &&
            PeekBlock(hBank0, static_cast<uint16_t>(wStart + 3)) == kMarkerEnd) {
            PokeBlock(hBank0, static_cast<uint16_t>(wStart + kSettingAt), bSetting);
            PokeBlock(hBank0, static_cast<uint16_t>(wStart + kLevelAt), bLevel);
            PrintAt(kAutoloadCol, kAutoloadRow, "%s", szMessage);
            return;
        }
    }
}
