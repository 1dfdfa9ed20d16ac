// What a backend supplies to the platform-neutral console code.
#pragma once

#include <cstdint>

// Moves the cursor; iCol and iRow are already known to be on the screen.
void BackendSetCursor(int16_t iCol, int16_t iRow);
// Writes wLength bytes at the cursor with the attribute bAttr
// (background * 16 + foreground).
void BackendConWrite(const char* pb, uint16_t wLength, uint8_t bAttr);
// Writes wLength bytes to standard output.
void BackendStdWrite(const char* pb, uint16_t wLength);

// What the neutral code offers the backends: standard output in text mode,
// as a DOS C runtime writes it. Copies wLength bytes to pbOut (room for
// 2 * wLength) with a CR put before every LF that does not follow one, and
// returns the count written.
uint16_t ExpandLineFeeds(const char* pb, uint16_t wLength, char* pbOut);
