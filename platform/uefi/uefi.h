// What the parts of the UEFI backend share: the firmware's tables and the
// console's points of contact with the other services.
#pragma once

#include <efi.h>

#include <cstdint>

namespace uefi {

struct Firmware {
    EFI_HANDLE hImage;
    EFI_SYSTEM_TABLE* pSystem;
    EFI_BOOT_SERVICES* pBoot;
    // The text console the screen goes to: the firmware's, also while the
    // Shell sends standard output (and with it ConOut) to a file.
    EFI_SIMPLE_TEXT_OUT_PROTOCOL* pConsole;
};

extern Firmware g_firmware;

// Puts the cells written since the last flush on the firmware's console. The
// console is written lazily: a busy wait that shows a counter on every poll
// would otherwise spend seconds in the firmware's text output.
void FlushConsole();
// Called by delay(): flushes once enough waiting time has gone by.
void ConsoleWaited(uint16_t wMilliseconds);
// Something else (standard output, a Shell command) wrote on the console:
// take its cursor as ours.
void LearnConsoleCursor();
// The 80 x 25 shadow screen as the DOS text buffer holds it (character,
// attribute) followed by the cursor's column and row, counted from 1.
const uint16_t kScreenDumpBytes = 80 * 25 * 2 + 2;
void GetScreenDump(uint8_t* pbOut);
// At exit: everything flushed, the firmware's colours and cursor back, the
// added glyphs removed.
void FinishConsole();

}  // namespace uefi
