// NOMODE: the programs' first use of the screen on a console without a text
// mode of 80 x 25 cells. The firmware's console is seen through a copy of its
// protocol whose every mode query fails; its other services go to the
// firmware's own, with the firmware's own protocol as theirs.
#include <efi.h>

#include "platform/platform.h"
#include "platform/uefi/uefi.h"

namespace {

EFI_SIMPLE_TEXT_OUT_PROTOCOL* g_pFirmware;
EFI_SIMPLE_TEXT_OUT_PROTOCOL g_noMode;

EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUT_PROTOCOL*, BOOLEAN bVerify)
{
    return g_pFirmware->Reset(g_pFirmware, bVerify);
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUT_PROTOCOL*, CHAR16* pw)
{
    return g_pFirmware->OutputString(g_pFirmware, pw);
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUT_PROTOCOL*, CHAR16* pw)
{
    return g_pFirmware->TestString(g_pFirmware, pw);
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUT_PROTOCOL*, UINTN, UINTN*, UINTN*)
{
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUT_PROTOCOL*, UINTN wMode)
{
    return g_pFirmware->SetMode(g_pFirmware, wMode);
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUT_PROTOCOL*, UINTN wAttr)
{
    return g_pFirmware->SetAttribute(g_pFirmware, wAttr);
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUT_PROTOCOL*)
{
    return g_pFirmware->ClearScreen(g_pFirmware);
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUT_PROTOCOL*, UINTN wCol, UINTN wRow)
{
    return g_pFirmware->SetCursorPosition(g_pFirmware, wCol, wRow);
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUT_PROTOCOL*, BOOLEAN bVisible)
{
    return g_pFirmware->EnableCursor(g_pFirmware, bVisible);
}

}  // namespace

int ProgramMain(int, char**)
{
    g_pFirmware = uefi::g_firmware.pConsole;
    g_noMode = {Reset, OutputString, TestString, QueryMode, SetMode, SetAttribute, ClearScreen, SetCursorPosition,
                EnableCursor, g_pFirmware->Mode};
    uefi::g_firmware.pConsole = &g_noMode;
    GotoCell(1, 1);  // the first use of the screen ends the program
    StdPrint("NOMODE: the screen was taken\n");
    return 0;
}
