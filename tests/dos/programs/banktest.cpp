// BANKTEST: takes the banks and read-back buffers of a 128 KiB run from
// DOS's conventional memory, writes and reads back a pattern in every one,
// frees them and takes them again, which succeeds only if all were freed.
#include "image/rom.h"
#include "platform/platform.h"

namespace {

const uint8_t kFlashSize128K = 0x80;

bool FillAndCheck()
{
    HBLOCK ahBlocks[2 * kMaxBanks];
    for (int16_t i = 0; i < kMaxBanks; i++) {
        ahBlocks[i] = Image.pbBank[i];
        ahBlocks[kMaxBanks + i] = Image.pbReadBack[i];
    }
    for (int16_t i = 0; i < 2 * kMaxBanks; i++) {
        if (ahBlocks[i] == kNoBlock) return false;
        for (int16_t j = 0; j < i; j++) {
            if (ahBlocks[j] == ahBlocks[i]) return false;
        }
        for (uint16_t w = 0; w < kBankBytes; w += 97) PokeBlock(ahBlocks[i], w, static_cast<uint8_t>(w + i));
    }
    for (int16_t i = 0; i < 2 * kMaxBanks; i++) {
        for (uint16_t w = 0; w < kBankBytes; w += 97) {
            if (PeekBlock(ahBlocks[i], w) != static_cast<uint8_t>(w + i)) return false;
        }
    }
    return true;
}

}  // namespace

int ProgramMain(int, char**)
{
    ResetImage();
    for (int16_t iRound = 1; iRound <= 2; iRound++) {
        if (AllocBanks(kFlashSize128K) != kBanksOk) {
            StdPrint("BANKS FAILED IN ROUND %d\n", iRound);
            return 1;
        }
        if (!FillAndCheck()) {
            StdPrint("BANKS OVERLAP OR LOST BYTES IN ROUND %d\n", iRound);
            return 1;
        }
        FreeBanks();
    }
    StdPrint("BANKS OK\n");
    return 0;
}
