// ZORNAVEX: the second EC's flasher. Its main routine is one straight
// sequence of steps; every failure shows its own message before the driver
// chooses the end path.
#include <cstring>

#include "common/screens.h"
#include "controllers/ecinfo.h"
#include "controllers/keyboard.h"
#include "controllers/ports.h"
#include "flash/flashcmd.h"
#include "flash/passes.h"
#include "flasher/driver.h"
#include "flasher/options.h"
#include "image/autoload.h"
#include "image/rom.h"

namespace {

const uint8_t kKbcDisableKeyboard = 0xAD;
const uint8_t kKbcEnableKeyboard = 0xAE;
const char szDefaultTool[] = "QUIVAL21.EXE";
const char szInitialChip[] = "QR8518";
const int16_t kChipCharsAt = 4;
// Blanks that cover the erase message on the status line.
const char szTwentyBlanks[] = "                    ";
// StartUp's result for a run that ends at once, with nothing to restore.
const int16_t kEndedEarly = -1;

void Marker(const char* szMarker)
{
    ShowStatus(kStatusCol, kStatusRow, szMarker);
}

void ShowNoMemory()
{
    SetFgColor(kLightRed);
    PrintAt(kStatusCol, kStatusRow, "Not enough memory for the ROM image !");
}

// Start-up after the command line: AC check, screens, masks, EC queries and
// the image checks. Returns kExitOk when the image lies loaded and patched in
// its banks with keyboard and mouse silenced; kEndedEarly when there is no AC
// adapter or its state cannot be read (nothing to restore); else the exit status of a run that reached
// the ROM file and still needs the final clean-up.
int16_t StartUp(char* szRomPath, const RunOptionsRecord& Options)
{
    if (!Options.bSkipAcCheck && !IsAcAdapterIn()) {
        ConWrite("Not found the AC adapter,insert the AC adapter please. Then try again.\n");
        return kEndedEarly;
    }
    SetCursorType(0);
    DrawMainScreen(kFormLogo);
    if (Options.bSpecialRom) OpenLpcWindow();
    DisableIrq1();
    DisableIrq12();

    GetECVersion(Driver.szECVersion);
    GetProjectName(Driver.szECProject);
    GetChipCode(Driver.szSysChip + kChipCharsAt);

    if (OpenRomFile(szRomPath, &Driver.fpRom) != kRomOpened) return kExitCannotOpen;
    switch (ScanRomTags(Driver.fpRom)) {
    case kRomScanned: break;
    // Without the scan block the image cannot be judged: that is a lack of memory, not a bad file.
    case kRomNotScanned: ShowNoMemory(); return kExitNoMemory;
    default: return kExitRomRefused;
    }
    ShowRomInfo(&Image.Tags, Driver.szECProject, Driver.szECVersion, Options.szRomFile);
    if (CheckRomSize(szRomPath, Options.bFlashSize) != kRomSizeOk) return kExitRomRefused;
    switch (CheckRomIds(&Image.Tags, Driver.szECProject, Driver.szSysChip, Options.bNoIdCheck)) {
    case kRomAccepted: break;
    case kRomDeclined: return kExitDeclined;
    default: return kExitRomRefused;
    }

    Marker("0");
    if (AllocBanks(Options.bFlashSize) != kBanksOk) {
        FreeBanks();
        ShowNoMemory();
        return kExitNoMemory;
    }
    DisableIrq1();  // a question may have opened it

    Marker("1");
    if (!Image.bSpecialPrj) DisableKbd();
    Marker("2");
    if (!Image.bSpecialPrj) DisableMouse();
    InByte(kKbcData);
    delay(100);
    InByte(kKbcData);
    Marker("3");
    sendcmd64(kKbcDisableKeyboard);

    if (LoadBanks(Driver.fpRom, Options.bFlashSize) != kRomLoaded) {
        FreeBanks();
        sendcmd64(kKbcEnableKeyboard);  // the flash work that would have done so never starts
        return kExitRomRefused;
    }
    PatchAutoLoad(Image.pbBank[0], Options.bAutoload, Options.bFlashSize);
    return kExitOk;
}

// Returns 0 when the command interpreter could not be started.
int16_t RunTool(const char* szToolName)
{
    return RunProgram(szToolName[0] != 0 ? szToolName : szDefaultTool);
}

// The block erase clears one 64 KiB unit; in 128 KiB mode the image also
// fills unit 1, which must be blank before it is programmed, and an
// erase-only run (/e /f2) clears both as well (README, "Safety choices").
void EraseImageUnits(uint8_t bFlashSize)
{
    EraseFlash(kUnit0);
    if (Is128KMode(bFlashSize)) EraseFlash(kUnit1);
}

void Erase(uint8_t bFlashSize)
{
    Marker("12");
    PrintAt(kStageMarkCol, kEraseRow, "*");
    PrintAt(kStatusCol, kStatusRow, "Waitting Erase..... ");
    Marker("13");
    EraseImageUnits(bFlashSize);
    PrintAt(kStatusCol, kStatusRow, szTwentyBlanks);
}

// Erase-then-program attempts until one verifies or the retries are used up.
void ProgramWithRetries(const RunOptionsRecord& Options)
{
    Marker("14");
    PrintAt(kStageMarkCol, kProgramRow, "*");
    Driver.iRetry = 0;
    delay(1000);
    while (ProgramAndVerify(Options) != 1) {
        Marker("15");
        ResetPasses();
        Driver.iRetry++;
        EraseImageUnits(Options.bFlashSize);
        PrintAt(kStatusCol, kStatusRow, szTwentyBlanks);
        PrintAt(kStatusCol, kStatusRow, "ReFlash....");
        delay(1000);
        if (Driver.iRetry > kRetryLimit) {
            Driver.bFlashError = 1;
            break;
        }
    }
    FreeBanks();
    Driver.bCompleted = 1;
}

void ReportAndPowerOff(const RunOptionsRecord& Options, bool bEraseOnly)
{
    LeaveFlashMode();
    delay(100);
    sendcmd64(kKbcEnableKeyboard);
    if (!Driver.bFlashError) {
        if (Driver.bCompleted == 1) {
            SetFgColor(kYellow);
            PrintAt(kStatusCol, kStatusRow, "Flash Completely !");
        } else if (bEraseOnly) {
            SetFgColor(kYellow);
            PrintAt(kStatusCol, kStatusRow, "Erase Completely !");
        }
        // Yellow as after every other end without a flash error, also when a
        // failed save of the read-back left its light red message in force.
        SetFgColor(kYellow);
        SetBgColor(kBlack);
        static const char* const aszPowerLine[] = {
            "System will auto shutdown......",
            "System will auto cold boot......",
            "Please Turn Off Your System by yourslef!",
        };
        PrintAt(kPowerLineCol, kPowerLineRow, aszPowerLine[Options.bPowerMode]);
    } else {
        SetFgColor(kLightRed);
        const char* szError = "Flash Error !";
        if (Options.bReadBack) szError = "Read ROM Error !";
        else if (bEraseOnly) szError = "Erase Error !";
        PrintAt(kStatusCol, kStatusRow, szError);
    }
    GotoCell(kPowerLineCol, kPowerLineRow);

    // A failed flash leaves the notebook on, whatever /h or /c asked: the
    // error stays in view and the flash can be tried again at once.
    if (Options.bPowerMode == kPowerStayInDos || Driver.bFlashError) return;
    for (int16_t iCount = Options.bSeconds != 0 ? Options.bSeconds : kDefaultSeconds; iCount > 0; iCount--) {
        PrintAt(kMessageCol, kMessageRow, "Down count to shutdown,  Waitting (%d) second(s) .....", iCount);
        delay(1000);
    }
    if (Options.bPowerMode == kPowerColdBoot) SendColdBoot();
    SendShutdown();
    delay(1000);
    PrintAt(kMessageCol, kMessageRow, "In current system, Please kindly Waitting for 3 seconds to shutdown");
    ShowStatus(kStatusCol, kStatusRow, "shutdown        ");
}

}  // namespace

DriverRecord Driver;

void ResetDriver()
{
    memset(&Driver, 0, sizeof Driver);
    memcpy(Driver.szSysChip, szInitialChip, sizeof szInitialChip);
    Driver.fpRom = kNoFile;
}

void FinalCleanup()
{
    EnableKbd();
    EnableIrq1();
    SetFgColor(kLightGrey);
    SetBgColor(kBlack);
    SetCursorType(1);
}

int16_t RunFlasher(int16_t iArgc, char** ppszArgv)
{
    ResetDriver();
    ClearScreen();
    if (iArgc < 2) {
        DrawUsage();
        return kExitOk;
    }
    if (!ParseOptions(iArgc, ppszArgv)) {
        PrintAt(kMessageCol, kMessageRow, "Please kindly to check your parameter.");
        SetFgColor(kLightGrey);
        SetBgColor(kBlack);
        SetCursorType(1);
        return kExitBadCommandLine;
    }

    // From here on the run follows what the command line asked for through Options alone.
    const RunOptionsRecord& Options = RunOptions;
    int16_t iStatus = StartUp(ppszArgv[1], Options);
    if (iStatus == kEndedEarly) return kExitNoAcPower;
    if (iStatus != kExitOk) {
        FinalCleanup();
        return iStatus;
    }

    Marker("4");
    if (Options.bRunTool && !RunTool(Options.szToolName)) {
        // Nothing is flashed without the tool's work: undo the start-up.
        SetFgColor(kLightRed);
        PrintAt(kStatusCol, kStatusRow, "Can not run the external tool !");
        FreeBanks();
        CloseFile(Driver.fpRom);
        Driver.fpRom = kNoFile;
        sendcmd64(kKbcEnableKeyboard);
        FinalCleanup();
        return kExitToolNotRun;
    }
    Marker("5");
    DrainPorts();
    Marker("6");
    Marker("7");
    Marker("10");
    delay(200);
    // The read-back and the erase-only runs fail on any wait that runs out from here on.
    ResetPorts();
    EnterFlashMode();
    Marker("11");
    delay(200);
    SetFgColor(kYellow);

    bool bEraseOnly = false;
    if (Options.bReadBack) {
        int16_t iRead = ReadBackRom();
        if (iRead == kReadBackNotSaved) iStatus = kExitBackupNotSaved;
        if (iRead == kReadBackFailed) Driver.bFlashError = 1;
        Driver.bCompleted = 0;
    } else {
        Erase(Options.bFlashSize);
        if (Options.bEraseOnly) {
            bEraseOnly = true;
            // An erase command the EC never took erased nothing.
            if (Ports.bSecondEcTimedOut) Driver.bFlashError = 1;
        } else {
            ProgramWithRetries(Options);
        }
    }
    CloseFile(Driver.fpRom);
    Driver.fpRom = kNoFile;

    ReportAndPowerOff(Options, bEraseOnly);
    FinalCleanup();
    if (Driver.bFlashError) iStatus = kExitFlashError;
    return iStatus;
}

int ProgramMain(int iArgc, char** ppszArgv)
{
    int16_t iStatus = RunFlasher(static_cast<int16_t>(iArgc), ppszArgv);
    // The banks a read-back or an erase-only run still holds are freed at the program's end.
    ResetImage();
    return iStatus;
}
