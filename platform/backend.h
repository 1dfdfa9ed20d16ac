// What a backend supplies to the platform-neutral console code.
#pragma once

#include <cstdint>

// Moves the cursor; iCol and iRow are already known to be on the screen.
void BackendSetCursor(int16_t iCol, int16_t iRow);
// Writes wLength bytes at the cursor with the attribute bAttr
// (background * 16 + foreground): the backend brings its cursor up to date
// and hands the bytes to PutText, which calls the two below.
void BackendConWrite(const char* pb, uint16_t wLength, uint8_t bAttr);
// Puts one cell on the screen; iCol and iRow count from 1 and are on it.
void BackendPutCell(int16_t iCol, int16_t iRow, uint8_t bChar, uint8_t bAttr);
// Moves every row up by one; the bottom row becomes blank (spaces, light
// grey on black).
void BackendScrollUp();
// Writes wLength bytes to standard output.
void BackendStdWrite(const char* pb, uint16_t wLength);

// What the neutral code offers the backends. The console's one way of
// writing: bytes put at the cursor (*piCol, *piRow) through BackendPutCell
// and BackendScrollUp, and the cursor moved on past them, as the PC's text
// screen does (platform/textflow.h).
void PutText(int16_t* piCol, int16_t* piRow, const char* pb, uint16_t wLength, uint8_t bAttr);
// Standard output in text mode,
// as a DOS C runtime writes it. Copies wLength bytes to pbOut (room for
// 2 * wLength) with a CR put before every LF that does not follow one, and
// returns the count written.
uint16_t ExpandLineFeeds(const char* pb, uint16_t wLength, char* pbOut);
