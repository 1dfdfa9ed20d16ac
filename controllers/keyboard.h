// Keyboard and mouse quieting, interrupt masks, the yes/no key and the
// cursor shape.
#pragma once

#include <cstdint>

// Scan code of the Y key, with or without shift.
const uint8_t kScanY = 0x15;

void DisableIrq1();
void EnableIrq1();
void DisableIrq12();

// Each returns the device's reply byte, or -1 when none came; callers
// ignore it.
int16_t DisableKbd();
int16_t DisableMouse();
int16_t EnableKbd();

// Every key the core reads comes through here: waits for one keystroke and
// gives its scan code, the character code dropped.
uint8_t GetScanCode();
// Drops the keys typed so far: the bytes waiting in the keyboard controller
// and the keys in the BIOS buffer. Call with IRQ1 masked.
void DiscardTypeAhead();
// The key that answers the question on the screen: earlier keys are
// discarded, and IRQ1 is open only while the key is awaited.
uint8_t ReadAnswerKey();
// 0 hides the cursor, 1 shows the normal one.
void SetCursorType(int16_t iType);
