// The UEFI console: an 80 x 25 shadow screen of code page 437 cells, put on
// the firmware's text console (ConOut) as Unicode, lazily.
#include <cstring>

#include "platform/backend.h"
#include "platform/cp437.h"
#include "platform/exits.h"
#include "platform/platform.h"
#include "platform/uefi/uefi.h"

namespace uefi {

namespace {

const int16_t kColumns = 80;
const int16_t kRows = 25;
const uint16_t kCells = kColumns * kRows;
const uint8_t kBlankAttr = 0x07;
// Waiting time after which delay() shows what was written meanwhile.
const uint16_t kFlushMilliseconds = 50;
const uint8_t kCursorHiddenBit = 0x20;

// HII simple-font package: the two glyphs of the screens that the
// firmware's font may lack (medium shade, bullet operator).
struct EfiHiiDatabase {
    // The firmware fills this table, so the two entries must keep the order and signatures that
    // the UEFI protocol gives them; it is only used through the pointer LocateProtocol returns.
    EFI_STATUS(EFIAPI* NewPackageList)(EfiHiiDatabase* pThis, const void* pList, EFI_HANDLE hDriver, void** phList);
    EFI_STATUS(EFIAPI* RemovePackageList)(EfiHiiDatabase* pThis, void* hList);
};

// Packed because the firmware reads it as raw bytes: 2 + 1 + 19 = 22 bytes a glyph, with no
// padding between the two in aGlyphs.
struct __attribute__((packed)) NarrowGlyph {
    CHAR16 wUnicode;
    UINT8 bAttributes;
    UINT8 abRows[19];
};

struct __attribute__((packed)) FontPackageList {
    EFI_GUID guid;
    UINT32 lLength;
    UINT32 lHeader;  // length, type in the top byte
    UINT16 wNarrowGlyphs;
    UINT16 wWideGlyphs;
    NarrowGlyph aGlyphs[2];
    UINT32 lEnd;
};

const uint8_t kSimpleFontsType = 0x07;
const uint8_t kEndType = 0xDF;

// The lengths count different things. lLength is the whole list, 76 bytes. The font package's own
// length leaves out the GUID, lLength and lEnd: 76 - 16 - 4 - 4 = 52, which is its 4-byte header,
// the two counts and two 22-byte glyphs. The end package is a bare header, so its length is 4. A
// change in the number of glyphs must also change wNarrowGlyphs.
const FontPackageList kFontPackages = {
    {0x6c1e3a52, 0x9d40, 0x4f1b, {0x8a, 0x27, 0x51, 0x3e, 0xc4, 0x90, 0x6d, 0x1f}},
    sizeof(FontPackageList),
    static_cast<UINT32>(sizeof(FontPackageList) - sizeof(EFI_GUID) - 4 - 4) | static_cast<UINT32>(kSimpleFontsType) << 24,
    2,
    0,
    {{0x2592, 0, {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55}},
     {0x2219, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0x18, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
    4 | static_cast<UINT32>(kEndType) << 24,
};

// The shadow cells come from the pool on the first use of the screen, so
// that a program that only prints carries none of them in its image.
struct ConsoleState {
    uint8_t* abChar;  // kCells each
    uint8_t* abAttr;
    // Columns count from 1, which leaves 0 free to mean a clean row; the zeroed g_screen therefore
    // starts with nothing to draw.
    int16_t aiDirtyFrom[kRows];  // per row: first and last changed column, 0 when none
    int16_t aiDirtyTo[kRows];
    int16_t iCol;
    int16_t iRow;
    bool bReady;
    bool bCursorMoved;
    bool bSavedCursor;
    bool bLastCellUnsafe;  // writing the bottom right cell would scroll the firmware's screen
    int32_t lShownAttr;    // what ConOut has set, or -1
    uint16_t wWaited;
    UINTN wFirmwareAttr;
    BOOLEAN bFirmwareCursor;
    void* hFont;
};

ConsoleState g_screen;

EFI_SIMPLE_TEXT_OUT_PROTOCOL* ConOut()
{
    return g_firmware.pConsole;
}

// Must run before the first change of attribute or cursor visibility, for FinishConsole restores
// what is noted here. Only the first call notes anything, so later callers cannot overwrite the
// firmware's values with the program's own.
void SaveFirmwareCursor()
{
    if (g_screen.bSavedCursor) return;
    g_screen.wFirmwareAttr = static_cast<UINTN>(ConOut()->Mode->Attribute);
    g_screen.bFirmwareCursor = ConOut()->Mode->CursorVisible;
    g_screen.bSavedCursor = true;
}

// The text mode to use: exactly 80 x 25 (UEFI's mode 0), else the smallest
// that holds it (its top left 80 x 25 cells are used); -1 when none does.
int32_t FindTextMode(UINTN* pwRows, UINTN* pwColumns)
{
    int32_t lBest = -1;
    UINTN wBestCells = 0;
    for (INT32 lMode = 0; lMode < ConOut()->Mode->MaxMode; lMode++) {
        UINTN wColumns = 0, wRows = 0;
        // A firmware may count a mode in MaxMode and still not support it; such a mode is skipped
        // and the search goes on.
        if (EFI_ERROR(ConOut()->QueryMode(ConOut(), static_cast<UINTN>(lMode), &wColumns, &wRows))) continue;
        if (wColumns < static_cast<UINTN>(kColumns) || wRows < static_cast<UINTN>(kRows)) continue;
        // With 80 x 50 (4000 cells) and 100 x 31 (3100) on offer, the second is taken. On a tie
        // the lower mode number stays.
        if (lBest < 0 || wColumns * wRows < wBestCells) {
            lBest = lMode;
            wBestCells = wColumns * wRows;
            *pwRows = wRows;
            *pwColumns = wColumns;
        }
    }
    return lBest;
}

void AddGlyphs()
{
    EFI_GUID guid = {0xef9fc172, 0xa1b2, 0x4693, {0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42}};
    void* pInterface = nullptr;
    if (EFI_ERROR(g_firmware.pBoot->LocateProtocol(&guid, nullptr, &pInterface)) || pInterface == nullptr) return;
    EfiHiiDatabase* pHii = static_cast<EfiHiiDatabase*>(pInterface);
    void* hList = nullptr;
    // A failure is not reported: hFont stays null, RemoveGlyphs then has nothing to do, and the
    // screen works with the firmware's own font.
    if (!EFI_ERROR(pHii->NewPackageList(pHii, &kFontPackages, g_firmware.hImage, &hList))) g_screen.hFont = hList;
}

void RemoveGlyphs()
{
    if (g_screen.hFont == nullptr) return;
    EFI_GUID guid = {0xef9fc172, 0xa1b2, 0x4693, {0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42}};
    void* pInterface = nullptr;
    if (!EFI_ERROR(g_firmware.pBoot->LocateProtocol(&guid, nullptr, &pInterface)) && pInterface != nullptr) {
        EfiHiiDatabase* pHii = static_cast<EfiHiiDatabase*>(pInterface);
        pHii->RemovePackageList(pHii, g_screen.hFont);
    }
    g_screen.hFont = nullptr;
}

// Each row keeps one span that only widens until the next flush: changes at columns 10 and 40 make
// it 10 to 40, and the unchanged cells between are redrawn too.
void MarkDirty(int16_t iCol, int16_t iRow)
{
    int16_t& iFrom = g_screen.aiDirtyFrom[iRow - 1];
    int16_t& iTo = g_screen.aiDirtyTo[iRow - 1];
    if (iFrom == 0 || iCol < iFrom) iFrom = iCol;
    if (iCol > iTo) iTo = iCol;
}

// Takes the firmware's console into an 80 x 25 text mode, cleared, on the
// first use of the screen: the version reader, which only prints, leaves the
// Shell's screen alone.
void EnsureConsole()
{
    if (g_screen.bReady) return;
    SaveFirmwareCursor();
    void* pCells = nullptr;
    if (EFI_ERROR(g_firmware.pBoot->AllocatePool(EfiLoaderData, 2 * kCells, &pCells))) {
        StdPrint("Not enough memory to run.\n");
        ExitProgram(kExitNoMemory);
    }
    g_screen.abChar = static_cast<uint8_t*>(pCells);
    // Both halves are one pool block, so only abChar is ever freed.
    g_screen.abAttr = g_screen.abChar + kCells;
    UINTN wRows = 0, wColumns = 0;
    int32_t lMode = FindTextMode(&wRows, &wColumns);
    if (lMode < 0) {
        StdPrint("The console has no 80 x 25 text mode.\n");
        ExitProgram(kExitNoTextMode);
    }
    if (lMode != ConOut()->Mode->Mode) ConOut()->SetMode(ConOut(), static_cast<UINTN>(lMode));
    g_screen.bLastCellUnsafe = wRows == static_cast<UINTN>(kRows);
    ConOut()->SetAttribute(ConOut(), kBlankAttr);
    ConOut()->ClearScreen(ConOut());
    // Records what was just set, so that ShowRun can leave out a needless SetAttribute. The shadow
    // is filled with the same blanks as the cleared screen, hence no row is marked dirty.
    g_screen.lShownAttr = kBlankAttr;
    memset(g_screen.abChar, ' ', kCells);
    memset(g_screen.abAttr, kBlankAttr, kCells);
    g_screen.iCol = 1;
    g_screen.iRow = 1;
    AddGlyphs();
    // Set last, once cells, mode and cursor are all valid: FlushConsole and GetScreenDump take it
    // as leave to use them.
    g_screen.bReady = true;
}

uint16_t CellOf(int16_t iCol, int16_t iRow)
{
    return static_cast<uint16_t>((iRow - 1) * kColumns + (iCol - 1));
}

void ScrollUp()
{
    // The ranges overlap, which memmove allows and memcpy does not.
    memmove(g_screen.abChar, g_screen.abChar + kColumns, kCells - kColumns);
    memmove(g_screen.abAttr, g_screen.abAttr + kColumns, kCells - kColumns);
    memset(g_screen.abChar + kCells - kColumns, ' ', kColumns);
    memset(g_screen.abAttr + kCells - kColumns, kBlankAttr, kColumns);
    for (int16_t iRow = 1; iRow <= kRows; iRow++) {
        // Marking both ends makes the whole row dirty. The firmware's screen is not scrolled; the
        // next flush redraws all 25 rows, once, however many scrolls came before it.
        MarkDirty(1, iRow);
        MarkDirty(kColumns, iRow);
    }
}

// Writes a run of cells of one attribute on row iRow.
void ShowRun(int16_t iFrom, int16_t iTo, int16_t iRow)
{
    CHAR16 awText[kColumns + 1];
    uint16_t n = 0;
    for (int16_t iCol = iFrom; iCol <= iTo; iCol++) awText[n++] = kCp437Unicode[g_screen.abChar[CellOf(iCol, iRow)]];
    awText[n] = 0;
    uint8_t bAttr = g_screen.abAttr[CellOf(iFrom, iRow)];
    if (g_screen.lShownAttr != bAttr) {
        ConOut()->SetAttribute(ConOut(), bAttr);
        g_screen.lShownAttr = bAttr;
    }
    ConOut()->SetCursorPosition(ConOut(), static_cast<UINTN>(iFrom - 1), static_cast<UINTN>(iRow - 1));
    ConOut()->OutputString(ConOut(), awText);
}

}  // namespace

void FlushConsole()
{
    g_screen.wWaited = 0;
    if (!g_screen.bReady) return;
    bool bWrote = false;
    for (int16_t iRow = 1; iRow <= kRows; iRow++) {
        int16_t iFrom = g_screen.aiDirtyFrom[iRow - 1];
        int16_t iTo = g_screen.aiDirtyTo[iRow - 1];
        if (iFrom == 0) continue;
        g_screen.aiDirtyFrom[iRow - 1] = 0;
        g_screen.aiDirtyTo[iRow - 1] = 0;
        // The bottom right cell is left out, and if it alone changed (80 to 79) the loop below
        // writes nothing. Its shadow value is kept, and shows once a scroll carries it up to row
        // 24.
        if (iRow == kRows && iTo == kColumns && g_screen.bLastCellUnsafe) iTo--;
        while (iFrom <= iTo) {
            // Extends the run while the attribute stays the same, since OutputString writes in one
            // attribute: columns 1 to 10 in 0x07 and 11 to 20 in 0x1F take two ShowRun calls.
            int16_t iEnd = iFrom;
            uint8_t bAttr = g_screen.abAttr[CellOf(iFrom, iRow)];
            while (iEnd < iTo && g_screen.abAttr[CellOf(iEnd + 1, iRow)] == bAttr) iEnd++;
            ShowRun(iFrom, iEnd, iRow);
            iFrom = static_cast<int16_t>(iEnd + 1);
            bWrote = true;
        }
    }
    // ShowRun drags the firmware's cursor along, so it is put back at the program's position after
    // any output, even if the program did not move it.
    if (bWrote || g_screen.bCursorMoved) {
        ConOut()->SetCursorPosition(ConOut(), static_cast<UINTN>(g_screen.iCol - 1), static_cast<UINTN>(g_screen.iRow - 1));
        g_screen.bCursorMoved = false;
    }
}

void ConsoleWaited(uint16_t wMilliseconds)
{
    // Added in 32 bits and capped, so a long wait cannot wrap to a small count and miss the flush:
    // 49 + 65535 would be 48 in 16 bits.
    uint32_t lWaited = static_cast<uint32_t>(g_screen.wWaited) + wMilliseconds;
    g_screen.wWaited = lWaited > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(lWaited);
    if (g_screen.wWaited >= kFlushMilliseconds) FlushConsole();
}

// Takes over the firmware's cursor, which counts from 0. A position outside 80 x 25, possible in a
// larger mode, becomes column 1 or row 25. The attribute counts as unknown afterwards, so the next
// ShowRun sets it again.
void LearnConsoleCursor()
{
    if (!g_screen.bReady) return;
    int16_t iCol = static_cast<int16_t>(ConOut()->Mode->CursorColumn + 1);
    int16_t iRow = static_cast<int16_t>(ConOut()->Mode->CursorRow + 1);
    g_screen.iCol = iCol >= 1 && iCol <= kColumns ? iCol : 1;
    g_screen.iRow = iRow >= 1 && iRow <= kRows ? iRow : kRows;
    g_screen.lShownAttr = -1;
}

// pbOut must hold 4002 bytes: 2000 pairs of character and attribute, row by row, then the cursor's
// column and row. An unused screen is given as blank with the cursor at 1, 1, without starting the
// console.
void GetScreenDump(uint8_t* pbOut)
{
    if (!g_screen.bReady) {
        for (uint16_t w = 0; w < kCells; w++) {
            pbOut[2 * w] = ' ';
            pbOut[2 * w + 1] = kBlankAttr;
        }
        pbOut[2 * kCells] = 1;
        pbOut[2 * kCells + 1] = 1;
        return;
    }
    for (uint16_t w = 0; w < kCells; w++) {
        pbOut[2 * w] = g_screen.abChar[w];
        pbOut[2 * w + 1] = g_screen.abAttr[w];
    }
    pbOut[2 * kCells] = static_cast<uint8_t>(g_screen.iCol);
    pbOut[2 * kCells + 1] = static_cast<uint8_t>(g_screen.iRow);
}

void FinishConsole()
{
    // Comes first, while the cells still exist and before the firmware's attribute is restored.
    FlushConsole();
    if (!g_screen.bSavedCursor) return;
    ConOut()->SetAttribute(ConOut(), g_screen.wFirmwareAttr);
    ConOut()->EnableCursor(ConOut(), g_screen.bFirmwareCursor);
    RemoveGlyphs();
    // The pointer is null when only BiosSetCursor touched the console; clearing it below keeps a
    // second call from freeing the block twice.
    if (g_screen.abChar != nullptr) g_firmware.pBoot->FreePool(g_screen.abChar);
    g_screen.abChar = nullptr;
    g_screen.abAttr = nullptr;
    g_screen.bReady = false;
}

}  // namespace uefi

using uefi::g_screen;

void BackendSetCursor(int16_t iCol, int16_t iRow)
{
    uefi::EnsureConsole();
    g_screen.iCol = iCol;
    g_screen.iRow = iRow;
    g_screen.bCursorMoved = true;
}

void BackendConWrite(const char* pb, uint16_t wLength, uint8_t bAttr)
{
    // Must precede PutText, whose cells arrive through BackendPutCell and BackendScrollUp; those
    // use the shadow arrays without checking that they exist.
    uefi::EnsureConsole();
    PutText(&g_screen.iCol, &g_screen.iRow, pb, wLength, bAttr);
    // Needed even when no cell changed: a lone CR or LF dirties nothing, yet the cursor has to
    // move at the next flush.
    g_screen.bCursorMoved = true;
}

void BackendPutCell(int16_t iCol, int16_t iRow, uint8_t bChar, uint8_t bAttr)
{
    uint16_t wCell = uefi::CellOf(iCol, iRow);
    g_screen.abChar[wCell] = bChar;
    g_screen.abAttr[wCell] = bAttr;
    uefi::MarkDirty(iCol, iRow);
}

void BackendScrollUp()
{
    uefi::ScrollUp();
}

// The cursor's shape reduces to shown or hidden.
void BiosSetCursor(uint8_t bStart, uint8_t bEnd)
{
    (void)bEnd;
    uefi::SaveFirmwareCursor();
    // Text still pending goes out before the cursor changes; with the screen not yet in use this
    // draws nothing, and the console is not taken over.
    uefi::FlushConsole();
    uefi::ConOut()->EnableCursor(uefi::ConOut(), (bStart & uefi::kCursorHiddenBit) == 0);
}
