// The screen's fixed places and the two print helpers that every screen
// writer uses, in flash/ and image/ as in flasher/.
#pragma once

#include <cstdint>

// Fixed places (column, row).
const int16_t kStatusCol = 4, kStatusRow = 13;        // status markers and messages
const int16_t kFileNameCol = 16, kFileNameRow = 4;
const int16_t kProjectCol = 57, kProjectRow = 4;
const int16_t kCheckSumCol = 16, kCheckSumRow = 5;
const int16_t kOldVerCol = 57, kOldVerRow = 5;
const int16_t kAutoloadCol = 16, kAutoloadRow = 6;
const int16_t kUpdateVerCol = 56, kUpdateVerRow = 6;
const int16_t kStageMarkCol = 17;                     // first dot of rows 7, 8 and 9
const int16_t kEraseRow = 7, kProgramRow = 8, kVerifyRow = 9;
const int16_t kFlashBytesCol = 57, kFlashBytesRow = 9;
const int16_t kProgressRow = 11, kProgressFirstCol = 4, kProgressLastCol = 77;
const int16_t kProgressCells = 74;
const int16_t kPowerLineCol = 1, kPowerLineRow = 15;
const int16_t kMessageCol = 1, kMessageRow = 16;
const int16_t kToolNameCol = 4, kToolNameRow = 16;

// Code page 437 characters the other screens' writers use.
const uint8_t kProgressMark = 0xDB;  // full block

// Main-screen row 11 with an empty progress bar, 80 characters.
extern const char szProgressRow[];

// The text followed by three blanks, at (iCol, iRow), in the colours in force.
void ShowStatus(int16_t iCol, int16_t iRow, const char* szText);
// Moves to (iCol, iRow) and writes the format with at most one argument.
void PrintAt(int16_t iCol, int16_t iRow, const char* szFormat, ...);
