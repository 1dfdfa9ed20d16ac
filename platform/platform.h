// Machine access and text console services.
//
// The core reaches the machine through these free functions only. Each
// platform (host, DOS) supplies them at link time; the core never knows which.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- I/O ports ------------------------------------------------------------

uint8_t InByte(uint16_t wPort);
void OutByte(uint16_t wPort, uint8_t bValue);
void OutWord(uint16_t wPort, uint16_t wValue);
void OutDword(uint16_t wPort, uint32_t lValue);

// ---- time -----------------------------------------------------------------

// Pauses for wMilliseconds; the wait bounds count on 1 ms per call. A run of
// pauses lasts at least what it asked, and no more than a fraction of a
// second over: one pause may end early where those before it ran long.
void delay(uint16_t wMilliseconds);
// Calendar time in whole seconds; only differences within one run mean anything.
int32_t ClockSeconds();

// ---- PC BIOS --------------------------------------------------------------

// INT 16h, AH=0: waits for a keystroke and returns its scan code. Needs IRQ1
// unmasked, or no key ever arrives.
uint8_t BiosReadKey();
// INT 16h, AH=1: 1 when a keystroke waits in the BIOS buffer (BiosReadKey
// then returns it at once), 0 when none does. Leaves the key where it is.
int16_t BiosKeyWaiting();
// INT 10h, AH=1: CH=bStart, CL=bEnd. Bit 5 of bStart hides the cursor.
void BiosSetCursor(uint8_t bStart, uint8_t bEnd);

// ---- DOS ------------------------------------------------------------------

// Runs szProgram through the command interpreter and waits for it to end.
// Returns 1 when the interpreter was executed (whatever the program's own
// result), 0 when it was not: no interpreter, one that is no program (a
// folder, a file without the right to run it), or the system refused.
int16_t RunProgram(const char* szProgram);

// Ends the program with the given exit status.
[[noreturn]] void ExitProgram(int16_t iStatus);

// Raw-byte files. A failed open gives kNoFile.
typedef int16_t HFILE;
const HFILE kNoFile = -1;

// Opens a disk file for reading. Anything else fails, without waiting: a
// device (on DOS, a name such as CON or NUL), a pipe, a directory. Their
// length cannot be learnt nor their start found again.
HFILE OpenFileRead(const char* szName);
// A file saved whole: its new contents are written aside and take the name
// only at CommitFile, so that the old file, or the whole new one, is there
// at every moment, a power cut included. Fails with kNoFile when szName is
// no regular file that may be replaced (a folder, a device, a FIFO, a
// read-only file) or the new file cannot be made; then nothing changed.
// The DOS backend holds one such file at a time; its new contents go to the
// name with the extension $$$ (ECROM.$$$ for ECRom.bin), and it refuses to
// start while that file is there and szName is not, for it may then hold
// the only whole copy (a power cut between the last two steps of a commit).
HFILE CreateFileWhole(const char* szName);
// Closes the file and puts it in its name's place: 1 when the new file is
// there, written whole. 0 otherwise; then the new file is removed and the
// old one left as it was, but for one case on DOS: when the old file was
// deleted and the rename failed, the new file stays whole under its $$$ name.
int16_t CommitFile(HFILE hFile);
// Closes the file and removes it; the old file stays as it was.
void DiscardFile(HFILE hFile);
// Reads up to wBytes into pb; returns the count read (short at the end of the
// file or on a read error).
uint16_t ReadFile(HFILE hFile, void* pb, uint16_t wBytes);
void RewindFile(HFILE hFile);
// 1 once a read or a rewind of the file has failed (a read cut short by the
// end of the file is no failure), 0 while all went well.
int16_t FileFailed(HFILE hFile);
// The file's length in bytes, or -1 when it cannot be learnt, or when it is
// 2 GiB or more and so does not fit the length's type.
int32_t GetFileLength(HFILE hFile);
// Returns 1 when the file was closed with everything written, 0 otherwise.
// A file saved whole that is closed so is discarded (0).
int16_t CloseFile(HFILE hFile);

// Heap blocks of up to 65,535 bytes. The core keeps only the handle and
// reaches the bytes through the block view below, so that a platform can give
// every block a segment of its own. A failed request gives kNoBlock.
typedef uint16_t HBLOCK;
const HBLOCK kNoBlock = 0;

HBLOCK AllocBlock(uint16_t wBytes);
void FreeBlock(HBLOCK hBlock);

uint8_t PeekBlock(HBLOCK hBlock, uint16_t wOffset);
void PokeBlock(HBLOCK hBlock, uint16_t wOffset, uint8_t bValue);
void FillBlock(HBLOCK hBlock, uint8_t bValue);
// File transfers straight into or out of a block; both return the byte count
// moved, short at the end of the file or on an error.
uint16_t ReadFileToBlock(HFILE hFile, HBLOCK hBlock, uint16_t wOffset, uint16_t wBytes);
uint16_t WriteFileFromBlock(HFILE hFile, HBLOCK hBlock, uint16_t wOffset, uint16_t wBytes);

// ---- text console (80 x 25, positions counted from 1) ----------------------

// A position outside the screen leaves the cursor where it was.
void GotoCell(int16_t iCol, int16_t iRow);

// Colours of the 16-colour text palette.
const uint8_t kBlack = 0;
const uint8_t kBlue = 1;
const uint8_t kRed = 4;
const uint8_t kLightGrey = 7;
const uint8_t kLightCyan = 11;
const uint8_t kLightRed = 12;
const uint8_t kYellow = 14;
const uint8_t kWhite = 15;

void SetFgColor(uint8_t bColor);
void SetBgColor(uint8_t bColor);
// Formats like printf (see format.h for the conversions) and writes the text
// at the cursor in the current colours. After column 80 the cursor goes on at
// column 1 of the next row; LF moves one row down keeping the column, CR goes
// to column 1; passing below row 25 scrolls the screen up.
void ConWrite(const char* szFormat, ...);
void ConWriteV(const char* szFormat, va_list args);

// Formatted text on standard output.
void StdPrint(const char* szFormat, ...);

// Back to light grey on black; for tests and program start.
void ResetConsole();
