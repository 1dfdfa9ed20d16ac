// The DOS backend: the platform services through the PC BIOS and DOS, and
// the .COM program's start-up after the assembly entry.
#include <cstring>

#include "platform/backend.h"
#include "platform/dos/console_dos.h"
#include "platform/dos/gate.h"
#include "platform/dos/pace.h"
#include "platform/exits.h"
#include "platform/platform.h"

int ProgramMain(int iArgc, char** ppszArgv);

extern "C" {
extern void (*const __init_array_start[])();
extern void (*const __init_array_end[])();
}

namespace {

// What the start-up keeps of the program's memory block: the whole .COM
// segment, so that the rest of conventional memory can be had for blocks.
const uint16_t kProgramParagraphs = 0x1000;
const uint16_t kPspEnvironment = 0x2C;
const uint16_t kPspFcb1 = 0x5C;
const uint16_t kPspFcb2 = 0x6C;
const uint16_t kPspTail = 0x80;
const uint8_t kTailRoom = 126;  // characters between the length byte and the CR
// A longer line comes whole only through CMDLINE, as shells that know longer lines pass it.
const uint16_t kLineRoom = 511;
const int16_t kMaxArgs = 128;
const uint16_t kNameRoom = 128;  // a DOS path name, its NUL included

const uint8_t kDeviceBit = 0x80;  // IOCTL device information: a character device
const uint8_t kShortWrite = 0x01;
const uint8_t kReadFailed = 0x02;  // a read or a rewind that DOS refused
const int16_t kMaxHandles = 32;
const int16_t kMaxBlocks = 16;
const int32_t kSecondsPerDay = 86400L;

struct BlockEntry {
    uint16_t wSeg;
    uint16_t wBytes;
};

// The one file being saved whole: written under szTemp, then renamed to
// szTarget, the old file kept under szAside until the new one is in place.
struct WholeFile {
    bool bPending;
    HFILE hFile;
    char szTarget[kNameRoom];
    char szTemp[kNameRoom];
    char szAside[kNameRoom];
};

struct BackendState {
    BlockEntry aBlocks[kMaxBlocks];
    uint8_t abTrouble[kMaxHandles];  // per handle: kShortWrite, kReadFailed
    int32_t lLastSecond;
    int32_t lDayOffset;
    // The last time of day asked (0:00:00 before the first: its answer is 0) and the answer given.
    uint16_t wLastHourMinute;
    uint8_t bLastSecond;
    int32_t lLastAnswer;
    WholeFile Whole;
    char szLine[kLineRoom + 1];
    char* apszArgv[kMaxArgs + 1];
};

BackendState g_dos;

uint16_t Ax(const DosRegs& r)
{
    return static_cast<uint16_t>(r.eax);
}

void WriteHandle(uint16_t wHandle, const char* pb, uint16_t wLength)
{
    DosRegs r = NewRegs(0x4000);
    r.ebx = wHandle;
    r.ecx = wLength;
    r.edx = NearOffset(pb);
    CallDos(&r);
}

BlockEntry* FindBlock(HBLOCK hBlock)
{
    for (BlockEntry& e : g_dos.aBlocks) {
        if (hBlock != kNoBlock && e.wSeg == hBlock) return &e;
    }
    return nullptr;
}

// Outcomes of looking up an environment variable.
const int16_t kEnvFound = 1;
const int16_t kEnvMissing = 0;
const int16_t kEnvTooLong = -1;

// The value of szKey ("NAME=") from the environment into szOut.
int16_t FindEnv(const char* szKey, char* szOut, uint16_t wRoom)
{
    uint16_t wEnv = FarPeekWord(ProgramSegment(), kPspEnvironment);
    if (wEnv == 0) return kEnvMissing;
    uint16_t wAt = 0;
    while (FarPeek(wEnv, wAt) != 0) {
        uint16_t i = 0;
        while (szKey[i] != 0 && FarPeek(wEnv, wAt + i) == static_cast<uint8_t>(szKey[i])) i++;
        if (szKey[i] == 0) {
            uint16_t n = 0;
            for (uint8_t b; (b = FarPeek(wEnv, wAt + i + n)) != 0; n++) {
                if (n + 1 >= wRoom) return kEnvTooLong;
                szOut[n] = static_cast<char>(b);
            }
            szOut[n] = 0;
            return kEnvFound;
        }
        while (FarPeek(wEnv, wAt) != 0) wAt++;
        wAt++;
        if (wAt > 0x7FFF) return kEnvMissing;  // an environment without its end
    }
    return kEnvMissing;
}

// COMSPEC from the environment, or false when it is not set (or too long).
bool FindComspec(char* szOut, uint16_t wRoom)
{
    return FindEnv("COMSPEC=", szOut, wRoom) == kEnvFound && szOut[0] != 0;
}

// A tail the shell may have cut: CMDLINE, when it holds this program's own
// line (its name, then the tail and more), gives the whole line in its place.
bool TakeCmdLine(uint16_t wTail)
{
    char szCmd[kLineRoom + kNameRoom + 1];
    if (FindEnv("CMDLINE=", szCmd, sizeof szCmd) != kEnvFound) return false;
    const char* p = szCmd;
    while (*p == ' ' || *p == '\t') p++;
    // The program's name ends where COMMAND.COM ends it: at a blank or a switch.
    const char* pName = p;
    while (*p != 0 && *p != ' ' && *p != '\t' && *p != '/') p++;
    if (p == pName) return false;
    uint16_t wRest = static_cast<uint16_t>(strlen(p));
    if (wRest < wTail || wRest > kLineRoom || memcmp(p, g_dos.szLine, wTail) != 0) return false;
    memcpy(g_dos.szLine, p, wRest + 1);
    return true;
}

}  // namespace

// Splits the command line into words; false when it may have been cut, or
// has more words than there is room for. A program that takes no arguments
// links noargs.cpp, whose definition replaces this one.
__attribute__((weak)) bool ReadCommandLine(int16_t* piArgc, char*** pppszArgv)
{
    *pppszArgv = g_dos.apszArgv;
    uint16_t wSeg = ProgramSegment();
    uint8_t bLength = FarPeek(wSeg, kPspTail);
    uint16_t wTail = bLength <= kTailRoom + 1 ? bLength : kTailRoom + 1;
    for (uint16_t i = 0; i < wTail; i++) g_dos.szLine[i] = static_cast<char>(FarPeek(wSeg, kPspTail + 1 + i));
    g_dos.szLine[wTail] = 0;
    // Shells cut a longer line to what the PSP holds without a word: a full tail proves nothing.
    bool bWhole = bLength < kTailRoom && FarPeek(wSeg, kPspTail + 1 + bLength) == '\r';
    if (!bWhole && !TakeCmdLine(wTail)) return false;

    static char szNoName[] = "";
    int16_t iArgc = 0;
    g_dos.apszArgv[iArgc++] = szNoName;
    char* p = g_dos.szLine;
    for (;;) {
        while (*p == ' ' || *p == '\t') *p++ = 0;
        if (*p == 0) break;
        if (iArgc == kMaxArgs) return false;
        g_dos.apszArgv[iArgc++] = p;
        while (*p != 0 && *p != ' ' && *p != '\t') p++;
    }
    g_dos.apszArgv[iArgc] = nullptr;
    *piArgc = iArgc;
    return true;
}

namespace {

bool CloseHandle(uint16_t wHandle)
{
    DosRegs r = NewRegs(0x3E00);
    r.ebx = wHandle;
    return CallDos(&r);
}

// A handle DOS gave: the program's, with a clean record, or closed again
// when it is no file to keep or past the record.
HFILE TakeHandle(uint16_t wHandle, bool bKeep)
{
    if (!bKeep || wHandle >= kMaxHandles) {
        CloseHandle(wHandle);
        return kNoFile;
    }
    g_dos.abTrouble[wHandle] = 0;
    return static_cast<HFILE>(wHandle);
}

void Say(const char* sz)
{
    WriteHandle(1, sz, static_cast<uint16_t>(strlen(sz)));
}

}  // namespace

extern "C" [[noreturn]] void DosStart()
{
    DosRegs r = NewRegs(0x4A00);
    r.ebx = kProgramParagraphs;
    if (!CallDos(&r)) {
        Say("Not enough memory to run.\r\n");
        ExitProgram(kExitNoMemory);
    }
    for (void (*const* pInit)() = __init_array_start; pInit < __init_array_end; pInit++) (*pInit)();
    int16_t iArgc = 0;
    char** ppszArgv = nullptr;
    if (!ReadCommandLine(&iArgc, &ppszArgv)) {
        Say("The command line is too long.\r\n");
        ExitProgram(kExitLineTooLong);
    }
    ExitProgram(static_cast<int16_t>(ProgramMain(iArgc, ppszArgv)));
}

// ---- I/O ports --------------------------------------------------------------

uint8_t InByte(uint16_t wPort)
{
    uint8_t b;
    asm volatile("inb %w1, %0" : "=a"(b) : "Nd"(wPort));
    return b;
}

void OutByte(uint16_t wPort, uint8_t bValue)
{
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

namespace {

const uint16_t kBiosDataSeg = 0x0040;
const uint16_t kBiosTicksAt = 0x006C;

PaceState g_pace;

uint32_t BiosTicks()
{
    return FarPeekDword(kBiosDataSeg, kBiosTicksAt);
}

}  // namespace

// A pause paced by the tick count as pace.h tells.
void delay(uint16_t wMilliseconds)
{
    if (!PaceWaits(g_pace, BiosTicks(), wMilliseconds)) return;

    // INT 15h AH=86h straight, as ClockSeconds calls DOS (the pauses are the
    // waits the program makes most), every register kept whole around it as
    // ClockSeconds keeps them.
    uint32_t lMicroseconds = static_cast<uint32_t>(wMilliseconds) * 1000;
    uint32_t lAx = 0x8600, lCx = lMicroseconds >> 16, lDx = lMicroseconds;  // CX:DX, DX the low half
    asm volatile("pushl %%ebp\n\tint $0x15\n\tpopl %%ebp\n\tcld"
                 : "+a"(lAx), "+c"(lCx), "+d"(lDx)
                 :
                 : "ebx", "esi", "edi", "memory", "cc");
}

namespace {

// The run's seconds at a new second of the time of day.
__attribute__((noinline)) int32_t NewSecond(uint16_t wHourMinute, uint8_t bSecond)
{
    g_dos.wLastHourMinute = wHourMinute;
    g_dos.bLastSecond = bSecond;
    int32_t lSecond = static_cast<int32_t>(wHourMinute >> 8) * 3600 + static_cast<int32_t>(wHourMinute & 0xFF) * 60 + bSecond;
    // The time of day starts again at midnight; the run's seconds go on.
    if (lSecond < g_dos.lLastSecond) g_dos.lDayOffset += kSecondsPerDay;
    g_dos.lLastSecond = lSecond;
    g_dos.lLastAnswer = g_dos.lDayOffset + lSecond;
    return g_dos.lLastAnswer;
}

}  // namespace

int32_t ClockSeconds()
{
    // Straight through INT 21h: the image-byte wait asks for the time on
    // every poll. Every register but ESP and EBP is told spoilt, so that
    // what the caller keeps is whole whatever DOS does with the upper
    // halves; EBP, which the compiler may not be told, is saved here. Only
    // CX and DX are taken from the answer. EAX, ECX, EDX and the flags are
    // made the same on every call first, so that a poll loop's turns, the
    // stack included, are the same from the first (dosrun takes repeated
    // turns at once).
    uint32_t lCx, lDx;
    asm volatile("subl %%eax, %%eax\n\tmovl %%eax, %%ecx\n\tmovl %%eax, %%edx\n\tpushl %%ebp\n\t"
                 "movb $0x2C, %%ah\n\tint $0x21\n\tpopl %%ebp\n\tcld"
                 : "=c"(lCx), "=d"(lDx)
                 :
                 : "eax", "ebx", "esi", "edi", "memory", "cc");
    // The same second as the last call: the same answer, at the cost of two compares.
    uint16_t wHourMinute = static_cast<uint16_t>(lCx);
    uint8_t bSecond = static_cast<uint8_t>(lDx >> 8);
    if (wHourMinute == g_dos.wLastHourMinute && bSecond == g_dos.bLastSecond) return g_dos.lLastAnswer;
    return NewSecond(wHourMinute, bSecond);
}

// ---- PC BIOS ------------------------------------------------------------------

uint8_t BiosReadKey()
{
    DosRegs r = NewRegs(0x0000);
    DosInterrupt16(&r);
    return static_cast<uint8_t>(r.eax >> 8);
}

int16_t BiosKeyWaiting()
{
    const uint16_t kZeroFlag = 0x0040;  // set: no key waits
    DosRegs r = NewRegs(0x0100);
    DosInterrupt16(&r);
    return (r.flags & kZeroFlag) ? 0 : 1;
}

void BiosSetCursor(uint8_t bStart, uint8_t bEnd)
{
    DosRegs r = NewRegs(0x0100);
    r.ecx = static_cast<uint16_t>(bStart << 8 | bEnd);
    DosInterrupt10(&r);
}

// ---- DOS ----------------------------------------------------------------------

int16_t RunProgram(const char* szProgram)
{
    // The tail is "/C " and the name: names of up to 123 characters fit in
    // its 126, and the host build runs none longer.
    static const char szSwitch[] = "/C ";
    char szShell[80];
    if (!FindComspec(szShell, sizeof szShell)) return 0;
    size_t nName = strlen(szProgram);
    size_t nTail = sizeof szSwitch - 1 + nName;
    if (nTail > kTailRoom) return 0;
    uint8_t abTail[kTailRoom + 2];
    abTail[0] = static_cast<uint8_t>(nTail);
    memcpy(abTail + 1, szSwitch, sizeof szSwitch - 1);
    memcpy(abTail + sizeof szSwitch, szProgram, nName);
    abTail[1 + nTail] = '\r';

    struct __attribute__((packed)) {
        uint16_t wEnvironment;  // 0: the child inherits ours
        uint16_t wTail, wTailSeg;
        uint16_t wFcb1, wFcb1Seg;
        uint16_t wFcb2, wFcb2Seg;
    } block;
    uint16_t wSeg = ProgramSegment();
    block.wEnvironment = 0;
    block.wTail = NearOffset(abTail);
    block.wTailSeg = wSeg;
    block.wFcb1 = kPspFcb1;
    block.wFcb1Seg = wSeg;
    block.wFcb2 = kPspFcb2;
    block.wFcb2Seg = wSeg;

    DosRegs r = NewRegs(0x4B00);
    r.edx = NearOffset(szShell);
    r.ebx = NearOffset(&block);
    bool bStarted = CallDos(&r);
    ForgetCursor();  // the child may have moved it
    return bStarted ? 1 : 0;
}

[[noreturn]] void ExitProgram(int16_t iStatus)
{
    DosRegs r = NewRegs(static_cast<uint16_t>(0x4C00 | (iStatus & 0xFF)));
    CallDos(&r);
    for (;;) {
    }
}

HFILE OpenFileRead(const char* szName)
{
    DosRegs r = NewRegs(0x3D00);
    r.edx = NearOffset(szName);
    if (!CallDos(&r)) return kNoFile;
    uint16_t wHandle = Ax(r);
    // A device (CON, NUL, AUX...) opens like a file but is none.
    DosRegs q = NewRegs(0x4400);
    q.ebx = wHandle;
    return TakeHandle(wHandle, CallDos(&q) && (q.edx & kDeviceBit) == 0);
}

namespace {

// DOS's error for a name that is not there.
const uint16_t kErrFileNotFound = 2;

// Opens szName with the access mode bMode only to learn what it is: kNoFile
// with *pwError when DOS refused; else 1, or 0 when it is a device.
int16_t ProbeFile(const char* szName, uint8_t bMode, uint16_t* pwError)
{
    DosRegs r = NewRegs(static_cast<uint16_t>(0x3D00 | bMode));
    r.edx = NearOffset(szName);
    if (!CallDos(&r)) {
        *pwError = Ax(r);
        return kNoFile;
    }
    uint16_t wHandle = Ax(r);
    DosRegs q = NewRegs(0x4400);
    q.ebx = wHandle;
    bool bDisk = CallDos(&q) && (q.edx & kDeviceBit) == 0;
    CloseHandle(wHandle);
    return bDisk ? 1 : 0;
}

// INT 21h AH=41h; true when the file is gone, or was never there.
bool DeleteName(const char* szName)
{
    DosRegs r = NewRegs(0x4100);
    r.edx = NearOffset(szName);
    return CallDos(&r) || Ax(r) == kErrFileNotFound;
}

// Whether a name is there (of a file or anything else DOS opens).
bool ProbeFileThere(const char* szName)
{
    uint16_t wError = 0;
    return ProbeFile(szName, 0, &wError) != kNoFile || wError != kErrFileNotFound;
}

// INT 21h AH=56h; never over an existing name.
bool RenameName(const char* szFrom, const char* szTo)
{
    DosRegs r = NewRegs(0x5600);
    r.edx = NearOffset(szFrom);
    r.edi = NearOffset(szTo);
    return CallDos(&r);
}

// szName with its extension replaced by szExt (".$$$"), in upper case as DOS keeps names.
bool MakeTempName(const char* szName, const char* szExt, char* szTemp)
{
    size_t nExt = strlen(szExt) + 1;
    size_t nName = strlen(szName);
    size_t nBase = nName;
    for (size_t i = nName; i > 0; i--) {
        char c = szName[i - 1];
        if (c == '\\' || c == '/' || c == ':') break;
        if (c == '.') {
            nBase = i - 1;
            break;
        }
    }
    if (nBase + nExt > kNameRoom) return false;
    for (size_t i = 0; i < nBase; i++) {
        char c = szName[i];
        szTemp[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    memcpy(szTemp + nBase, szExt, nExt);
    return true;
}

}  // namespace

HFILE CreateFileWhole(const char* szName)
{
    WholeFile& w = g_dos.Whole;
    if (w.bPending || strlen(szName) >= kNameRoom || !MakeTempName(szName, ".$$$", w.szTemp) ||
        !MakeTempName(szName, ".$$B", w.szAside)) {
        return kNoFile;
    }
    // The old file must be one that may be replaced: a disk file open to writing, or none.
    uint16_t wError = 0;
    int16_t iOld = ProbeFile(szName, 1, &wError);
    if (iOld == 0 || (iOld == kNoFile && wError != kErrFileNotFound)) return kNoFile;
    // Without the old file, a temporary one may be the only whole copy left by a power cut.
    if (iOld == kNoFile && (ProbeFile(w.szTemp, 0, &wError) != kNoFile || ProbeFile(w.szAside, 0, &wError) != kNoFile)) {
        return kNoFile;
    }
    DosRegs r = NewRegs(0x3C00);
    r.edx = NearOffset(w.szTemp);
    if (!CallDos(&r)) return kNoFile;
    HFILE hFile = TakeHandle(Ax(r), true);
    if (hFile == kNoFile) {
        DeleteName(w.szTemp);
        return kNoFile;
    }
    memcpy(w.szTarget, szName, strlen(szName) + 1);
    w.hFile = hFile;
    w.bPending = true;
    return hFile;
}

int16_t CommitFile(HFILE hFile)
{
    WholeFile& w = g_dos.Whole;
    if (!w.bPending || w.hFile != hFile) return 0;
    w.bPending = false;
    bool bWritten = CloseHandle(static_cast<uint16_t>(hFile)) && (g_dos.abTrouble[hFile] & kShortWrite) == 0;
    g_dos.abTrouble[hFile] = 0;
    // DOS's rename never replaces a file: the old one is renamed aside
    // first (an aside beside it is an older copy a cut save left), and put
    // back when the new one cannot take its name.
    if (!bWritten || !DeleteName(w.szAside)) {
        DeleteName(w.szTemp);
        return 0;
    }
    bool bAside = RenameName(w.szTarget, w.szAside);
    if (!bAside && ProbeFileThere(w.szTarget)) {
        DeleteName(w.szTemp);
        return 0;
    }
    if (!RenameName(w.szTemp, w.szTarget)) {
        // A failure of one call: the old one goes back, or else the new one in place after all.
        if (bAside && !RenameName(w.szAside, w.szTarget)) return RenameName(w.szTemp, w.szTarget) ? 1 : 0;
        DeleteName(w.szTemp);
        return 0;
    }
    // The new one is saved; the old one goes (a second try for a disk that failed once).
    if (!DeleteName(w.szAside)) DeleteName(w.szAside);
    return 1;
}

void DiscardFile(HFILE hFile)
{
    WholeFile& w = g_dos.Whole;
    if (!w.bPending || w.hFile != hFile) return;
    w.bPending = false;
    CloseHandle(static_cast<uint16_t>(hFile));
    g_dos.abTrouble[hFile] = 0;
    DeleteName(w.szTemp);
}

namespace {

uint16_t Transfer(uint16_t wAh, HFILE hFile, uint16_t wSeg, uint16_t wOffset, uint16_t wBytes)
{
    if (hFile < 0 || hFile >= kMaxHandles) return 0;
    DosRegs r = NewRegs(static_cast<uint16_t>(wAh << 8));
    r.ebx = static_cast<uint16_t>(hFile);
    r.ecx = wBytes;
    r.edx = wOffset;
    r.ds = wSeg;
    bool bOk = CallDos(&r);
    uint16_t wDone = bOk ? Ax(r) : 0;
    if (wAh == 0x40 && wDone != wBytes) g_dos.abTrouble[hFile] |= kShortWrite;
    if (wAh == 0x3F && !bOk) g_dos.abTrouble[hFile] |= kReadFailed;
    return wDone;
}

// Moves the file pointer; returns the new position, or -1.
int32_t Seek(HFILE hFile, uint8_t bFrom, int32_t lOffset)
{
    DosRegs r = NewRegs(static_cast<uint16_t>(0x4200 | bFrom));
    r.ebx = static_cast<uint16_t>(hFile);
    r.ecx = static_cast<uint32_t>(lOffset) >> 16;
    r.edx = static_cast<uint32_t>(lOffset) & 0xFFFF;
    if (!CallDos(&r)) return -1;
    int32_t lAt = static_cast<int32_t>((r.edx & 0xFFFF) << 16 | Ax(r));
    return lAt < 0 ? -1 : lAt;
}

}  // namespace

uint16_t ReadFile(HFILE hFile, void* pb, uint16_t wBytes)
{
    return Transfer(0x3F, hFile, ProgramSegment(), NearOffset(pb), wBytes);
}

void RewindFile(HFILE hFile)
{
    if (Seek(hFile, 0, 0) != 0 && hFile >= 0 && hFile < kMaxHandles) g_dos.abTrouble[hFile] |= kReadFailed;
}

int16_t FileFailed(HFILE hFile)
{
    if (hFile < 0 || hFile >= kMaxHandles) return 1;
    return (g_dos.abTrouble[hFile] & kReadFailed) != 0 ? 1 : 0;
}

int32_t GetFileLength(HFILE hFile)
{
    int32_t lHere = Seek(hFile, 1, 0);
    if (lHere < 0) return -1;
    int32_t lLength = Seek(hFile, 2, 0);
    if (Seek(hFile, 0, lHere) < 0) return -1;
    return lLength;
}

int16_t CloseFile(HFILE hFile)
{
    if (hFile < 0 || hFile >= kMaxHandles) return 0;
    if (g_dos.Whole.bPending && g_dos.Whole.hFile == hFile) {
        DiscardFile(hFile);
        return 0;
    }
    bool bOk = CloseHandle(static_cast<uint16_t>(hFile)) && (g_dos.abTrouble[hFile] & kShortWrite) == 0;
    g_dos.abTrouble[hFile] = 0;
    return bOk ? 1 : 0;
}

// ---- heap blocks: each its own segment from DOS ---------------------------------

HBLOCK AllocBlock(uint16_t wBytes)
{
    BlockEntry* pFree = nullptr;
    for (BlockEntry& e : g_dos.aBlocks) {
        if (e.wSeg == kNoBlock) {
            pFree = &e;
            break;
        }
    }
    if (pFree == nullptr || wBytes == 0) return kNoBlock;
    DosRegs r = NewRegs(0x4800);
    r.ebx = (static_cast<uint32_t>(wBytes) + 15) >> 4;
    if (!CallDos(&r)) return kNoBlock;
    pFree->wSeg = Ax(r);
    pFree->wBytes = wBytes;
    return pFree->wSeg;
}

void FreeBlock(HBLOCK hBlock)
{
    BlockEntry* pEntry = FindBlock(hBlock);
    if (pEntry == nullptr) return;
    DosRegs r = NewRegs(0x4900);
    r.es = hBlock;
    CallDos(&r);
    pEntry->wSeg = kNoBlock;
    pEntry->wBytes = 0;
}

uint8_t PeekBlock(HBLOCK hBlock, uint16_t wOffset)
{
    return FarPeek(hBlock, wOffset);
}

void PokeBlock(HBLOCK hBlock, uint16_t wOffset, uint8_t bValue)
{
    FarPoke(hBlock, wOffset, bValue);
}

void FillBlock(HBLOCK hBlock, uint8_t bValue)
{
    BlockEntry* pEntry = FindBlock(hBlock);
    if (pEntry == nullptr) return;
    uint32_t lDi = 0;
    uint32_t lCount = pEntry->wBytes;
    asm volatile("pushw %%es\n\tmovw %w3, %%es\n\trep stosb\n\tpopw %%es"
                 : "+D"(lDi), "+c"(lCount)
                 : "a"(bValue), "r"(hBlock)
                 : "memory");
}

uint16_t ReadFileToBlock(HFILE hFile, HBLOCK hBlock, uint16_t wOffset, uint16_t wBytes)
{
    BlockEntry* pEntry = FindBlock(hBlock);
    if (pEntry == nullptr || static_cast<uint32_t>(wOffset) + wBytes > pEntry->wBytes) return 0;
    return Transfer(0x3F, hFile, hBlock, wOffset, wBytes);
}

uint16_t WriteFileFromBlock(HFILE hFile, HBLOCK hBlock, uint16_t wOffset, uint16_t wBytes)
{
    BlockEntry* pEntry = FindBlock(hBlock);
    if (pEntry == nullptr || static_cast<uint32_t>(wOffset) + wBytes > pEntry->wBytes) {
        if (hFile >= 0 && hFile < kMaxHandles) g_dos.abTrouble[hFile] |= kShortWrite;
        return 0;
    }
    return Transfer(0x40, hFile, hBlock, wOffset, wBytes);
}

// ---- standard output ------------------------------------------------------------

void BackendStdWrite(const char* pb, uint16_t wLength)
{
    char ab[2 * 256];
    while (wLength > 0) {
        uint16_t wTaken = wLength < sizeof ab / 2 ? wLength : sizeof ab / 2;
        WriteHandle(1, ab, ExpandLineFeeds(pb, wTaken, ab));
        pb += wTaken;
        wLength = static_cast<uint16_t>(wLength - wTaken);
    }
    ForgetCursor();  // DOS moved the cursor
}
