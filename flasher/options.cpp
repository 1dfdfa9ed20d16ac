// The command line: ZORNAVEX romfile [tool] [options].
#include "flasher/options.h"

#include <cstring>

#include "common/screens.h"
#include "controllers/keyboard.h"
#include "flasher/driver.h"
#include "platform/platform.h"

namespace {

// The length is written by hand beside each text, so that a trailing blank lost in editing is
// caught by the check below instead of silently changing the printed help.
struct HelpLine {
    const char* sz;
    int16_t iLength;  // trailing blanks included; they are part of the text
};

constexpr HelpLine kHelp[] = {
    {"", 0},
    {"        /ad -> Autoload Disable                  ", 49},
    {"        /an -> Autoload oN                       ", 49},
    {"        /af -> Autoload oFF                      ", 49},
    {"        /ah -> Help                               ", 50},
    {"        /cx -> wait x(0~9) second(s) to do Coldboot.  ", 54},
    {"        /e  -> Erase EC ROM only. ", 34},
    {"        /f  -> assign update Flash size 0:64K, 2: 128K", 54},
    {"        /hx -> wait x(0~9) second(s) to do sHutdown.  ", 54},
    {"        /i  -> don't check EC ID code.           ", 49},
    {"        /k  -> sKip check the AC adapter.        ", 49},
    {"        /m  -> The signature(mirro code) area lastest updated.   ", 65},
    {"        /p  -> stay in DOS                       ", 49},
    {"        /r  -> fetch EC ROM code.                ", 49},
    {"        /s  -> update Special ROM type, as MXIC  ", 49},
    {"        /u  -> plugged QUIVAL tool. as QUIVAL.exe", 49},
    {"", 0},
};

// Runs in the compiler through the static_assert: each text is measured up to its terminator and
// compared with its number. Changing, adding or removing a help line therefore means updating
// iLength or the 17 as well, or the build stops.
constexpr bool HelpLinesHaveTheirLengths()
{
    for (const HelpLine& line : kHelp) {
        int16_t i = 0;
        while (line.sz[i] != 0) i++;
        if (i != line.iLength) return false;
    }
    return sizeof kHelp / sizeof kHelp[0] == 17;
}
static_assert(HelpLinesHaveTheirLengths(), "the help is 17 lines of fixed lengths");

// Control never comes back to the parser, which is why the 'h' case in ApplyOption needs no
// return. Colours and cursor are restored here because RunFlasher's own clean-up is not reached.
[[noreturn]] void ShowHelpAndExit()
{
    ClearScreen();
    for (const HelpLine& line : kHelp) StdPrint("%s\n", line.sz);
    SetFgColor(kLightGrey);
    SetBgColor(kBlack);
    SetCursorType(1);
    ExitProgram(kExitHelp);
}

char LowerCase(char ch)
{
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

bool IsDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

// A name that does not fit its field rejects the command line rather than
// being cut: a cut ROM file name would show a file that is not the one used.
bool CopyName(char* szField, const char* szArg)
{
    size_t n = strlen(szArg);
    // Equal length is refused too, since the terminator needs the field's last byte.
    if (n >= static_cast<size_t>(kNameBytes)) return false;
    memcpy(szField, szArg, n + 1);
    return true;
}

// The option letter is the second character and the qualifier the third;
// the first is never looked at.
bool ApplyOption(const char* szArg)
{
    if (szArg[0] == 0) return false;
    char chLetter = LowerCase(szArg[1]);
    // A lone "/" ends at its second character, so reading a third would go past the string. For
    // "/e" the third character is the terminator, and the qualifier becomes 0.
    char chQualifier = chLetter == 0 ? 0 : szArg[2];

    switch (chLetter) {
    case 'a':
        switch (LowerCase(chQualifier)) {
        case 'd': RunOptions.bAutoload = kAutoloadDisable; return true;
        case 'n': RunOptions.bAutoload = kAutoloadOn; return true;
        case 'f': RunOptions.bAutoload = kAutoloadOff; return true;
        case 'h': ShowHelpAndExit();
        default: return false;
        }
    case 'c':
    case 'h':
        // A later /c, /h or /p replaces the power mode set by an earlier one.
        RunOptions.bPowerMode = chLetter == 'c' ? kPowerColdBoot : kPowerShutdown;
        // "/c7" stores 7. "/c0" stores 0, which ReportAndPowerOff replaces with kDefaultSeconds,
        // so it waits 5 seconds.
        if (IsDigit(chQualifier)) RunOptions.bSeconds = static_cast<uint8_t>(chQualifier - '0');
        return true;
    case 'p': RunOptions.bPowerMode = kPowerStayInDos; return true;
    case 'e': RunOptions.bEraseOnly = 1; return true;
    case 'f':
        switch (chQualifier) {
        case '2': RunOptions.bFlashSize = kFlash128K; break;
        case '4': RunOptions.bFlashSize = kFlashCodeC0; break;
        case '8': RunOptions.bFlashSize = kFlashCodeFF; break;
        // An absent or unknown size is not an error here: "/f", "/f0" and "/f9" all select 64K.
        default: RunOptions.bFlashSize = kFlash64K; break;
        }
        return true;
    case 'i': RunOptions.bNoIdCheck = 1; return true;
    case 'k': RunOptions.bSkipAcCheck = 1; return true;
    case 'm': RunOptions.bSignatureLast = 1; return true;
    case 'r': RunOptions.bReadBack = 1; return true;
    case 's': RunOptions.bSpecialRom = 1; return true;
    case 'u': RunOptions.bRunTool = 1; return true;
    default: return false;
    }
}

}  // namespace

int16_t ParseOptions(int16_t iArgc, char** ppszArgv)
{
    // bNoIdCheck keeps the value the program started with.
    uint8_t bNoIdCheck = RunOptions.bNoIdCheck;
    ResetRunOptions();
    RunOptions.bNoIdCheck = bNoIdCheck;

    // The count is tested first, so that argument 1 is read only when it exists.
    if (iArgc < 2 || !CopyName(RunOptions.szRomFile, ppszArgv[1])) return 0;

    for (int16_t i = 2; i < iArgc; i++) {
        const char* szArg = ppszArgv[i];
        // Only the argument right after the ROM file can name the tool. Further on, a word without
        // a slash goes to ApplyOption, where "xe" acts like "/e".
        if (i == 2 && szArg[0] != '/') {
            if (!CopyName(RunOptions.szToolName, szArg)) return 0;
            ShowStatus(kToolNameCol, kToolNameRow, RunOptions.szToolName);
            continue;
        }
        // Options applied before the bad one stay set, so the caller must not use RunOptions after
        // a 0.
        if (!ApplyOption(szArg)) return 0;
    }
    return 1;
}
