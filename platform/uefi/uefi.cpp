// The UEFI backend: the platform services through the firmware's Boot and
// Runtime Services and the UEFI Shell, and the program's start as a Shell
// application (x86-64, in the firmware's ring 0).
#include <efi.h>
#include <efishell.h>

#include <cstring>

#include "platform/backend.h"
#include "platform/cp437.h"
#include "platform/exits.h"
#include "platform/platform.h"
#include "platform/scancodes.h"
#include "platform/uefi/uefi.h"

int ProgramMain(int iArgc, char** ppszArgv);

namespace uefi {

Firmware g_firmware;

}  // namespace uefi

using uefi::g_firmware;

namespace {

const int16_t kMaxArgs = 64;
const int16_t kMaxFiles = 16;
const int16_t kMaxBlocks = 32;
const uint16_t kMaxName = 260;
const int32_t kSecondsPerDay = 86400L;

// Interrupt controller mask registers. The firmware runs with the 8259s
// masked and their vector base at 0: an IRQ it left masked and the program
// unmasked would arrive as a CPU exception and stop the machine.
const uint16_t kPicMasterMask = 0x21;
const uint16_t kPicSlaveMask = 0xA1;

// The Shell variable that names a file for the last screen at exit.
const char16_t kScreenVariable[] = u"ECSCREEN";
// Options for the Shell that Execute starts: no banner or mapping table over the screen.
const char16_t kShellOptions[] = u"-nomap -noversion ";

struct FileEntry {
    SHELL_FILE_HANDLE h;
    bool bOpen;
    bool bShortWrite;
    bool bReadFailed;  // a read or a rewind that the firmware refused
};

struct BlockEntry {
    uint8_t* pb;
    uint16_t wBytes;
};

// Pauses are paced by the time-stamp counter, so that what a run of them
// spends beside the waiting (the calls, the polls between) is made up for.
struct Pacing {
    uint64_t qwTicksPerMs;  // 0: not measured, pauses are plain Stalls
    uint64_t qwDue;         // when the pauses asked so far are over
};

// A file saved whole: written aside under the name with the extension $$$,
// and put in its name's place at the commit. One at a time, as on DOS.
struct WholeFile {
    HFILE hFile;  // kNoFile when none is open
    CHAR16 awName[kMaxName];
    CHAR16 awAside[kMaxName + 4];
};

struct BackendState {
    EFI_SHELL_PROTOCOL* pShell;
    Pacing pacing;
    WholeFile whole;
    EFI_SHELL_PARAMETERS_PROTOCOL* pParams;
    FileEntry aFiles[kMaxFiles];
    BlockEntry aBlocks[kMaxBlocks];
    EFI_INPUT_KEY heldKey;  // read by BiosKeyWaiting, for the next BiosReadKey
    bool bKeyHeld;
    uint8_t bFirmwareMasterMask;
    uint8_t bFirmwareSlaveMask;
    int32_t lLastSecond;
    int32_t lDayOffset;
    char* pszArgs;
    char* apszArgv[kMaxArgs + 1];
};

BackendState g_uefi;

uint64_t ReadTsc()
{
    uint32_t lLow, lHigh;
    asm volatile("rdtsc" : "=a"(lLow), "=d"(lHigh));
    return static_cast<uint64_t>(lHigh) << 32 | lLow;
}

// Ticks of the time-stamp counter in a millisecond, by the firmware's Stall.
void MeasureTsc()
{
    const UINTN kMilliseconds = 50;
    uint64_t qwStart = ReadTsc();
    g_firmware.pBoot->Stall(kMilliseconds * 1000);
    uint64_t qwTicks = ReadTsc() - qwStart;
    g_uefi.pacing.qwTicksPerMs = qwTicks / kMilliseconds;
}

uint8_t ReadPort(uint16_t wPort)
{
    uint8_t b;
    asm volatile("inb %w1, %0" : "=a"(b) : "Nd"(wPort));
    return b;
}

void* AllocatePool(UINTN wBytes)
{
    void* p = nullptr;
    if (EFI_ERROR(g_firmware.pBoot->AllocatePool(EfiLoaderData, wBytes, &p))) return nullptr;
    return p;
}

void FreePool(void* p)
{
    if (p != nullptr) g_firmware.pBoot->FreePool(p);
}

// A code page 437 byte as the Shell's standard output and file names take it.
CHAR16 Widen(uint8_t b)
{
    bool bText = (b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n' || b == '\t';
    return bText ? b : kCp437Unicode[b];
}

// A name for the Shell; false when it is too long.
bool WideName(const char* szName, CHAR16* pwOut)
{
    uint16_t n = 0;
    for (; szName[n] != 0; n++) {
        if (n + 1 >= kMaxName) return false;
        pwOut[n] = Widen(static_cast<uint8_t>(szName[n]));
    }
    pwOut[n] = 0;
    return n > 0;
}

// Arguments from the Shell, in the character set of the core (anything
// beyond ASCII becomes '?'); false when there is no memory for them.
bool TakeArguments(int16_t* piArgc)
{
    static char szNoName[] = "";
    g_uefi.apszArgv[0] = szNoName;
    *piArgc = 1;
    if (g_uefi.pParams == nullptr || g_uefi.pParams->Argc == 0) return true;
    UINTN wArgs = g_uefi.pParams->Argc < static_cast<UINTN>(kMaxArgs) ? g_uefi.pParams->Argc : kMaxArgs;
    UINTN wChars = 0;
    for (UINTN i = 0; i < wArgs; i++) {
        for (const CHAR16* p = g_uefi.pParams->Argv[i]; *p != 0; p++) wChars++;
        wChars++;
    }
    g_uefi.pszArgs = static_cast<char*>(AllocatePool(wChars));
    if (g_uefi.pszArgs == nullptr) return false;
    char* pOut = g_uefi.pszArgs;
    for (UINTN i = 0; i < wArgs; i++) {
        g_uefi.apszArgv[i] = pOut;
        for (const CHAR16* p = g_uefi.pParams->Argv[i]; *p != 0; p++) *pOut++ = *p < 0x80 ? static_cast<char>(*p) : '?';
        *pOut++ = 0;
    }
    g_uefi.apszArgv[wArgs] = nullptr;
    *piArgc = static_cast<int16_t>(wArgs);
    return true;
}

FileEntry* FindFile(HFILE hFile)
{
    if (hFile < 0 || hFile >= kMaxFiles || !g_uefi.aFiles[hFile].bOpen) return nullptr;
    return &g_uefi.aFiles[hFile];
}

BlockEntry* FindBlock(HBLOCK hBlock)
{
    if (hBlock == kNoBlock || hBlock > kMaxBlocks || g_uefi.aBlocks[hBlock - 1].pb == nullptr) return nullptr;
    return &g_uefi.aBlocks[hBlock - 1];
}

bool IsDirectory(SHELL_FILE_HANDLE h, bool* pbDirectory)
{
    EFI_FILE_INFO* pInfo = g_uefi.pShell->GetFileInfo(h);
    if (pInfo == nullptr) return false;
    *pbDirectory = (pInfo->Attribute & EFI_FILE_DIRECTORY) != 0;
    FreePool(pInfo);
    return true;
}

// Creates the file pwName empty, replacing a file of that name.
bool CreateEmpty(const CHAR16* pwName, SHELL_FILE_HANDLE* ph)
{
    SHELL_FILE_HANDLE hOld = nullptr;
    if (!EFI_ERROR(g_uefi.pShell->OpenFileByName(pwName, &hOld, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE))) {
        bool bDirectory = true;
        if (!IsDirectory(hOld, &bDirectory) || bDirectory) {
            g_uefi.pShell->CloseFile(hOld);
            return false;
        }
        // DeleteFile closes the handle, whether it deletes or not.
        if (EFI_ERROR(g_uefi.pShell->DeleteFile(hOld))) return false;
    }
    return !EFI_ERROR(g_uefi.pShell->CreateFile(pwName, 0, ph));
}

// A handle the Shell gave, or closed again when no place is left for it.
HFILE TakeHandle(SHELL_FILE_HANDLE h)
{
    for (int16_t i = 0; i < kMaxFiles; i++) {
        if (!g_uefi.aFiles[i].bOpen) {
            g_uefi.aFiles[i] = {h, true, false, false};
            return i;
        }
    }
    g_uefi.pShell->CloseFile(h);
    return kNoFile;
}

void WriteScreenDump()
{
    if (g_uefi.pShell == nullptr) return;
    const CHAR16* pwName = g_uefi.pShell->GetEnv(reinterpret_cast<const CHAR16*>(kScreenVariable));
    if (pwName == nullptr || *pwName == 0) return;
    uint8_t abDump[uefi::kScreenDumpBytes];
    uefi::GetScreenDump(abDump);
    SHELL_FILE_HANDLE h = nullptr;
    if (!CreateEmpty(pwName, &h)) return;
    UINTN wBytes = sizeof abDump;
    g_uefi.pShell->WriteFile(h, &wBytes, abDump);
    g_uefi.pShell->CloseFile(h);
}

// Which PC scan code a key from the firmware would have had; 0 for a key
// that has none here.
uint8_t ScanCodeOf(const EFI_INPUT_KEY& key)
{
    if (key.ScanCode == SCAN_ESC) return kScanCodeOfChar[0x1B];
    CHAR16 c = key.UnicodeChar;
    return c < sizeof kScanCodeOfChar ? kScanCodeOfChar[c] : 0;
}

// The extended text input on ConIn's handle, nullptr where there is none.
EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* InputEx()
{
    EFI_GUID exGuid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;
    void* p = nullptr;
    if (EFI_ERROR(g_firmware.pBoot->HandleProtocol(g_firmware.pSystem->ConsoleInHandle, &exGuid, &p))) return nullptr;
    return static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*>(p);
}

// With standard output redirected, the Shell puts a text output on the file
// in ConOut's place: a full-screen program would write its screen into the
// file. The firmware's console is then the other text output without a
// device of its own (the console splitter), standard error's aside.
EFI_SIMPLE_TEXT_OUT_PROTOCOL* FindConsole()
{
    EFI_SIMPLE_TEXT_OUT_PROTOCOL* pConOut = g_firmware.pSystem->ConOut;
    if (g_uefi.pShell == nullptr || g_uefi.pParams == nullptr) return pConOut;
    EFI_FILE_INFO* pInfo = g_uefi.pShell->GetFileInfo(g_uefi.pParams->StdOut);
    if (pInfo == nullptr) return pConOut;  // the console itself has no file information
    FreePool(pInfo);
    EFI_GUID textGuid = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
    EFI_GUID pathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
    UINTN wHandles = 0;
    EFI_HANDLE* phHandles = nullptr;
    if (EFI_ERROR(g_firmware.pBoot->LocateHandleBuffer(ByProtocol, &textGuid, nullptr, &wHandles, &phHandles))) {
        return pConOut;
    }
    EFI_SIMPLE_TEXT_OUT_PROTOCOL* pFound = pConOut;
    for (UINTN i = 0; i < wHandles; i++) {
        void* pText = nullptr;
        void* pPath = nullptr;
        if (EFI_ERROR(g_firmware.pBoot->HandleProtocol(phHandles[i], &textGuid, &pText))) continue;
        if (!EFI_ERROR(g_firmware.pBoot->HandleProtocol(phHandles[i], &pathGuid, &pPath))) continue;
        if (pText == pConOut || pText == g_firmware.pSystem->StdErr) continue;
        pFound = static_cast<EFI_SIMPLE_TEXT_OUT_PROTOCOL*>(pText);
        break;
    }
    FreePool(phHandles);
    return pFound;
}

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE hImage, EFI_SYSTEM_TABLE* pSystem)
{
    g_firmware.hImage = hImage;
    g_firmware.pSystem = pSystem;
    g_firmware.pBoot = pSystem->BootServices;
    // The boot manager's watchdog would reset the machine after 5 minutes; a flash takes longer.
    g_firmware.pBoot->SetWatchdogTimer(0, 0, 0, nullptr);
    g_uefi.whole.hFile = kNoFile;
    MeasureTsc();
    g_uefi.bFirmwareMasterMask = ReadPort(kPicMasterMask);
    g_uefi.bFirmwareSlaveMask = ReadPort(kPicSlaveMask);

    EFI_GUID shellGuid = EFI_SHELL_PROTOCOL_GUID;
    EFI_GUID paramsGuid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;
    void* p = nullptr;
    if (!EFI_ERROR(g_firmware.pBoot->LocateProtocol(&shellGuid, nullptr, &p))) {
        g_uefi.pShell = static_cast<EFI_SHELL_PROTOCOL*>(p);
    }
    p = nullptr;
    if (!EFI_ERROR(g_firmware.pBoot->HandleProtocol(hImage, &paramsGuid, &p))) {
        g_uefi.pParams = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL*>(p);
    }
    g_firmware.pConsole = FindConsole();
    int16_t iArgc = 0;
    if (!TakeArguments(&iArgc)) {
        StdPrint("Not enough memory to run.\n");
        ExitProgram(kExitNoMemory);
    }
    ExitProgram(static_cast<int16_t>(ProgramMain(iArgc, g_uefi.apszArgv)));
}

// ---- I/O ports --------------------------------------------------------------

uint8_t InByte(uint16_t wPort)
{
    return ReadPort(wPort);
}

void OutByte(uint16_t wPort, uint8_t bValue)
{
    if (wPort == kPicMasterMask) bValue |= g_uefi.bFirmwareMasterMask;
    if (wPort == kPicSlaveMask) bValue |= g_uefi.bFirmwareSlaveMask;
    asm volatile("outb %0, %w1" : : "a"(bValue), "Nd"(wPort));
}

void OutWord(uint16_t wPort, uint16_t wValue)
{
    asm volatile("outw %0, %w1" : : "a"(wValue), "Nd"(wPort));
}

void OutDword(uint16_t wPort, uint32_t lValue)
{
    asm volatile("outl %0, %w1" : : "a"(lValue), "Nd"(wPort));
}

// ---- time ---------------------------------------------------------------------

// A pause ends when the pauses since the run of them began are over; one
// that comes after more than kFreshRunMs of other work begins a new run.
void delay(uint16_t wMilliseconds)
{
    const uint64_t kFreshRunMs = 100;
    uefi::ConsoleWaited(wMilliseconds);
    Pacing& p = g_uefi.pacing;
    if (p.qwTicksPerMs == 0) {
        g_firmware.pBoot->Stall(static_cast<UINTN>(wMilliseconds) * 1000);
        return;
    }
    uint64_t qwNow = ReadTsc();
    if (qwNow > p.qwDue + kFreshRunMs * p.qwTicksPerMs) p.qwDue = qwNow;
    p.qwDue += wMilliseconds * p.qwTicksPerMs;
    while (ReadTsc() < p.qwDue) asm volatile("pause");
}

int32_t ClockSeconds()
{
    EFI_TIME time;
    if (EFI_ERROR(g_firmware.pSystem->RuntimeServices->GetTime(&time, nullptr))) {
        return g_uefi.lDayOffset + g_uefi.lLastSecond;
    }
    int32_t lSecond = static_cast<int32_t>(time.Hour) * 3600 + static_cast<int32_t>(time.Minute) * 60 + time.Second;
    // The time of day starts again at midnight; the run's seconds go on.
    if (lSecond < g_uefi.lLastSecond) g_uefi.lDayOffset += kSecondsPerDay;
    // A wait that only watches the clock still shows what it wrote, once a second.
    if (lSecond != g_uefi.lLastSecond) uefi::FlushConsole();
    g_uefi.lLastSecond = lSecond;
    return g_uefi.lDayOffset + lSecond;
}

// ---- PC BIOS ------------------------------------------------------------------

uint8_t BiosReadKey()
{
    if (g_uefi.bKeyHeld) {
        // Taken by BiosKeyWaiting: the drain before a question, which shows only once it is over.
        g_uefi.bKeyHeld = false;
        return ScanCodeOf(g_uefi.heldKey);
    }
    uefi::FlushConsole();
    EFI_SIMPLE_TEXT_IN_PROTOCOL* pIn = g_firmware.pSystem->ConIn;
    for (;;) {
        UINTN wIndex = 0;
        g_firmware.pBoot->WaitForEvent(1, &pIn->WaitForKey, &wIndex);
        EFI_INPUT_KEY key;
        if (!EFI_ERROR(pIn->ReadKeyStroke(pIn, &key))) return ScanCodeOf(key);
    }
}

// Whether a key waits is known only by reading it: on OVMF keys typed ahead
// (on the PS/2 keyboard and on the serial console) outlived a drain that
// watched ConIn's key event with CheckEvent, and answered the question after
// it. A key read here is held for the next BiosReadKey. ConIn first, then the extended input on the same
// handle, which may hold keys the simple one leaves; when neither has one,
// one more look after the firmware's input timers (about 20 ms apart) have
// had the time to move keys from the keyboard controller and the serial
// line into them. The screen is not drawn here: a question shows once its
// keys are drained.
int16_t BiosKeyWaiting()
{
    const UINTN kInputRoundUs = 50000;
    if (g_uefi.bKeyHeld) return 1;
    for (int16_t iLook = 0; iLook < 2; iLook++) {
        if (iLook > 0) g_firmware.pBoot->Stall(kInputRoundUs);
        EFI_SIMPLE_TEXT_IN_PROTOCOL* pIn = g_firmware.pSystem->ConIn;
        if (!EFI_ERROR(pIn->ReadKeyStroke(pIn, &g_uefi.heldKey))) {
            g_uefi.bKeyHeld = true;
            return 1;
        }
        EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* pInEx = InputEx();
        EFI_KEY_DATA keyData;
        if (pInEx != nullptr && !EFI_ERROR(pInEx->ReadKeyStrokeEx(pInEx, &keyData))) {
            g_uefi.heldKey = keyData.Key;
            g_uefi.bKeyHeld = true;
            return 1;
        }
    }
    return 0;
}

// ---- the Shell ----------------------------------------------------------------

int16_t RunProgram(const char* szProgram)
{
    if (g_uefi.pShell == nullptr) return 0;
    const uint16_t kOptions = sizeof kShellOptions / sizeof kShellOptions[0] - 1;
    CHAR16 awLine[kOptions + kMaxName];
    memcpy(awLine, kShellOptions, kOptions * sizeof(CHAR16));
    if (!WideName(szProgram, awLine + kOptions)) return 0;
    uefi::FlushConsole();
    EFI_STATUS status = EFI_SUCCESS;
    EFI_HANDLE hParent = g_firmware.hImage;
    bool bStarted = !EFI_ERROR(g_uefi.pShell->Execute(&hParent, awLine, nullptr, &status));
    uefi::LearnConsoleCursor();  // the command may have written on the screen
    return bStarted ? 1 : 0;
}

[[noreturn]] void ExitProgram(int16_t iStatus)
{
    WriteScreenDump();
    uefi::FinishConsole();
    // Pool memory outlives an application: give back what is still held.
    if (g_uefi.whole.hFile != kNoFile) DiscardFile(g_uefi.whole.hFile);
    for (FileEntry& e : g_uefi.aFiles) {
        if (e.bOpen) g_uefi.pShell->CloseFile(e.h);
        e.bOpen = false;
    }
    for (BlockEntry& e : g_uefi.aBlocks) {
        FreePool(e.pb);
        e.pb = nullptr;
    }
    FreePool(g_uefi.pszArgs);
    g_uefi.pszArgs = nullptr;
    // As DOS, the status is a byte.
    g_firmware.pBoot->Exit(g_firmware.hImage, static_cast<EFI_STATUS>(static_cast<uint8_t>(iStatus)), 0, nullptr);
    for (;;) {
    }
}

HFILE OpenFileRead(const char* szName)
{
    CHAR16 awName[kMaxName];
    if (g_uefi.pShell == nullptr || !WideName(szName, awName)) return kNoFile;
    SHELL_FILE_HANDLE h = nullptr;
    if (EFI_ERROR(g_uefi.pShell->OpenFileByName(awName, &h, EFI_FILE_MODE_READ))) return kNoFile;
    // The Shell's own names (a console, NUL) open too, but have no file information.
    bool bDirectory = true;
    if (!IsDirectory(h, &bDirectory) || bDirectory) {
        g_uefi.pShell->CloseFile(h);
        return kNoFile;
    }
    return TakeHandle(h);
}

namespace {

// The name with its extension (or none) as $$$: ECRom.bin, ECRom.$$$.
void AsideName(const CHAR16* pwName, CHAR16* pwOut)
{
    uint16_t n = 0, wDot = 0;
    for (; pwName[n] != 0; n++) {
        pwOut[n] = pwName[n];
        if (pwName[n] == '.') wDot = n;
        if (pwName[n] == '\\' || pwName[n] == ':') wDot = 0;
    }
    if (wDot != 0) n = wDot;
    const char szAside[] = ".$$$";
    for (uint16_t i = 0; szAside[i] != 0; i++) pwOut[n++] = static_cast<CHAR16>(szAside[i]);
    pwOut[n] = 0;
}

// An existing file of that name may be replaced: a regular file, not read-only.
bool MayReplace(const CHAR16* pwName)
{
    SHELL_FILE_HANDLE h = nullptr;
    if (EFI_ERROR(g_uefi.pShell->OpenFileByName(pwName, &h, EFI_FILE_MODE_READ))) return true;
    EFI_FILE_INFO* pInfo = g_uefi.pShell->GetFileInfo(h);
    g_uefi.pShell->CloseFile(h);
    if (pInfo == nullptr) return false;  // a Shell name, no file
    bool bOk = (pInfo->Attribute & (EFI_FILE_DIRECTORY | EFI_FILE_READ_ONLY)) == 0;
    FreePool(pInfo);
    return bOk;
}

bool Exists(const CHAR16* pwName)
{
    SHELL_FILE_HANDLE h = nullptr;
    if (EFI_ERROR(g_uefi.pShell->OpenFileByName(pwName, &h, EFI_FILE_MODE_READ))) return false;
    g_uefi.pShell->CloseFile(h);
    return true;
}

// Gives the open file, renamed in its folder, the name's last part.
bool RenameOpenFile(SHELL_FILE_HANDLE h, const CHAR16* pwName)
{
    const CHAR16* pwBase = pwName;
    for (const CHAR16* p = pwName; *p != 0; p++) {
        if (*p == '\\' || *p == ':') pwBase = p + 1;
    }
    UINTN wChars = 0;
    while (pwBase[wChars] != 0) wChars++;
    EFI_FILE_INFO* pInfo = g_uefi.pShell->GetFileInfo(h);
    if (pInfo == nullptr) return false;
    UINTN wSize = SIZE_OF_EFI_FILE_INFO + (wChars + 1) * sizeof(CHAR16);
    EFI_FILE_INFO* pNew = static_cast<EFI_FILE_INFO*>(AllocatePool(wSize));
    bool bOk = false;
    if (pNew != nullptr) {
        memcpy(pNew, pInfo, SIZE_OF_EFI_FILE_INFO);
        pNew->Size = wSize;
        memcpy(pNew->FileName, pwBase, (wChars + 1) * sizeof(CHAR16));
        bOk = !EFI_ERROR(g_uefi.pShell->SetFileInfo(h, pNew));
        FreePool(pNew);
    }
    FreePool(pInfo);
    return bOk;
}

void ForgetWhole(FileEntry* pFile)
{
    pFile->bOpen = false;
    g_uefi.whole.hFile = kNoFile;
}

}  // namespace

HFILE CreateFileWhole(const char* szName)
{
    WholeFile& w = g_uefi.whole;
    if (g_uefi.pShell == nullptr || w.hFile != kNoFile || !WideName(szName, w.awName)) return kNoFile;
    if (!MayReplace(w.awName)) return kNoFile;
    AsideName(w.awName, w.awAside);
    // Without the old file, an aside one may be the only whole copy a power cut left.
    if (!Exists(w.awName) && Exists(w.awAside)) return kNoFile;
    SHELL_FILE_HANDLE h = nullptr;
    if (!CreateEmpty(w.awAside, &h)) return kNoFile;
    HFILE hFile = TakeHandle(h);
    if (hFile == kNoFile) {
        g_uefi.pShell->DeleteFileByName(w.awAside);
        return kNoFile;
    }
    w.hFile = hFile;
    return hFile;
}

int16_t CommitFile(HFILE hFile)
{
    FileEntry* pFile = FindFile(hFile);
    if (pFile == nullptr) return 0;
    if (hFile != g_uefi.whole.hFile) {
        CloseFile(hFile);
        return 0;
    }
    if (pFile->bShortWrite || EFI_ERROR(g_uefi.pShell->FlushFile(pFile->h))) {
        DiscardFile(hFile);
        return 0;
    }
    // FAT renames onto no existing name: the old file goes first.
    SHELL_FILE_HANDLE hOld = nullptr;
    const CHAR16* pwName = g_uefi.whole.awName;
    if (!EFI_ERROR(g_uefi.pShell->OpenFileByName(pwName, &hOld, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)) &&
        EFI_ERROR(g_uefi.pShell->DeleteFile(hOld))) {
        DiscardFile(hFile);
        return 0;
    }
    // Should the rename fail, the new file stays whole under its $$$ name.
    bool bOk = RenameOpenFile(pFile->h, pwName);
    bOk = !EFI_ERROR(g_uefi.pShell->CloseFile(pFile->h)) && bOk;
    ForgetWhole(pFile);
    return bOk ? 1 : 0;
}

void DiscardFile(HFILE hFile)
{
    FileEntry* pFile = FindFile(hFile);
    if (pFile == nullptr) return;
    if (hFile != g_uefi.whole.hFile) {
        CloseFile(hFile);
        return;
    }
    // DeleteFile closes the handle, whether it deletes or not.
    g_uefi.pShell->DeleteFile(pFile->h);
    ForgetWhole(pFile);
}

uint16_t ReadFile(HFILE hFile, void* pb, uint16_t wBytes)
{
    FileEntry* pFile = FindFile(hFile);
    if (pFile == nullptr) return 0;
    UINTN wDone = wBytes;
    if (EFI_ERROR(g_uefi.pShell->ReadFile(pFile->h, &wDone, pb))) {
        pFile->bReadFailed = true;
        return 0;
    }
    return static_cast<uint16_t>(wDone <= wBytes ? wDone : wBytes);
}

void RewindFile(HFILE hFile)
{
    FileEntry* pFile = FindFile(hFile);
    if (pFile != nullptr && EFI_ERROR(g_uefi.pShell->SetFilePosition(pFile->h, 0))) pFile->bReadFailed = true;
}

int16_t FileFailed(HFILE hFile)
{
    FileEntry* pFile = FindFile(hFile);
    return pFile == nullptr || pFile->bReadFailed ? 1 : 0;
}

int32_t GetFileLength(HFILE hFile)
{
    FileEntry* pFile = FindFile(hFile);
    UINT64 lSize = 0;
    if (pFile == nullptr || EFI_ERROR(g_uefi.pShell->GetFileSize(pFile->h, &lSize)) || lSize > 0x7FFFFFFF) return -1;
    return static_cast<int32_t>(lSize);
}

int16_t CloseFile(HFILE hFile)
{
    FileEntry* pFile = FindFile(hFile);
    if (pFile == nullptr) return 0;
    if (hFile == g_uefi.whole.hFile) {
        DiscardFile(hFile);
        return 0;
    }
    bool bOk = !pFile->bShortWrite;
    bOk = !EFI_ERROR(g_uefi.pShell->FlushFile(pFile->h)) && bOk;
    bOk = !EFI_ERROR(g_uefi.pShell->CloseFile(pFile->h)) && bOk;
    pFile->bOpen = false;
    return bOk ? 1 : 0;
}

namespace {

uint16_t WriteTo(HFILE hFile, const void* pb, uint16_t wBytes)
{
    FileEntry* pFile = FindFile(hFile);
    if (pFile == nullptr) return 0;
    UINTN wDone = wBytes;
    if (EFI_ERROR(g_uefi.pShell->WriteFile(pFile->h, &wDone, const_cast<void*>(pb)))) wDone = 0;
    if (wDone != wBytes) pFile->bShortWrite = true;
    return static_cast<uint16_t>(wDone <= wBytes ? wDone : 0);
}

}  // namespace

// ---- heap blocks: each from the firmware's pool -----------------------------------

HBLOCK AllocBlock(uint16_t wBytes)
{
    if (wBytes == 0) return kNoBlock;
    for (uint16_t i = 0; i < kMaxBlocks; i++) {
        if (g_uefi.aBlocks[i].pb != nullptr) continue;
        uint8_t* pb = static_cast<uint8_t*>(AllocatePool(wBytes));
        if (pb == nullptr) return kNoBlock;
        g_uefi.aBlocks[i] = {pb, wBytes};
        return static_cast<HBLOCK>(i + 1);
    }
    return kNoBlock;
}

void FreeBlock(HBLOCK hBlock)
{
    BlockEntry* pEntry = FindBlock(hBlock);
    if (pEntry == nullptr) return;
    FreePool(pEntry->pb);
    *pEntry = {nullptr, 0};
}

uint8_t PeekBlock(HBLOCK hBlock, uint16_t wOffset)
{
    BlockEntry* pEntry = FindBlock(hBlock);
    return pEntry != nullptr && wOffset < pEntry->wBytes ? pEntry->pb[wOffset] : 0;
}

void PokeBlock(HBLOCK hBlock, uint16_t wOffset, uint8_t bValue)
{
    BlockEntry* pEntry = FindBlock(hBlock);
    if (pEntry != nullptr && wOffset < pEntry->wBytes) pEntry->pb[wOffset] = bValue;
}

void FillBlock(HBLOCK hBlock, uint8_t bValue)
{
    BlockEntry* pEntry = FindBlock(hBlock);
    if (pEntry != nullptr) memset(pEntry->pb, bValue, pEntry->wBytes);
}

uint16_t ReadFileToBlock(HFILE hFile, HBLOCK hBlock, uint16_t wOffset, uint16_t wBytes)
{
    BlockEntry* pEntry = FindBlock(hBlock);
    if (pEntry == nullptr || static_cast<uint32_t>(wOffset) + wBytes > pEntry->wBytes) return 0;
    return ReadFile(hFile, pEntry->pb + wOffset, wBytes);
}

uint16_t WriteFileFromBlock(HFILE hFile, HBLOCK hBlock, uint16_t wOffset, uint16_t wBytes)
{
    BlockEntry* pEntry = FindBlock(hBlock);
    if (pEntry == nullptr || static_cast<uint32_t>(wOffset) + wBytes > pEntry->wBytes) {
        FileEntry* pFile = FindFile(hFile);
        if (pFile != nullptr) pFile->bShortWrite = true;
        return 0;
    }
    return WriteTo(hFile, pEntry->pb + wOffset, wBytes);
}

// ---- standard output ------------------------------------------------------------

// The Shell's standard output takes UCS-2 text; CR LF as on DOS.
void BackendStdWrite(const char* pb, uint16_t wLength)
{
    uefi::FlushConsole();
    char ab[2 * 128];
    CHAR16 aw[2 * 128 + 1];
    while (wLength > 0) {
        uint16_t wTaken = wLength < sizeof ab / 2 ? wLength : sizeof ab / 2;
        uint16_t wOut = ExpandLineFeeds(pb, wTaken, ab);
        for (uint16_t i = 0; i < wOut; i++) aw[i] = Widen(static_cast<uint8_t>(ab[i]));
        aw[wOut] = 0;
        if (g_uefi.pShell != nullptr && g_uefi.pParams != nullptr) {
            UINTN wBytes = wOut * sizeof(CHAR16);
            g_uefi.pShell->WriteFile(g_uefi.pParams->StdOut, &wBytes, aw);
        } else {
            g_firmware.pConsole->OutputString(g_firmware.pConsole, aw);
        }
        pb += wTaken;
        wLength = static_cast<uint16_t>(wLength - wTaken);
    }
    uefi::LearnConsoleCursor();
}
