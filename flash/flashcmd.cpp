#include "flash/flashcmd.h"

#include "controllers/ports.h"
#include "platform/platform.h"

namespace {

// Command codes of flash mode.
const uint8_t kCmdEnterFlash = 0xDC;
const uint8_t kCmdErase = 0x01;
const uint8_t kCmdProgram = 0x02;
const uint8_t kCmdSignature = 0x06;
const uint8_t kCmdRead = 0x03;
const uint8_t kCmdLeaveFlash = 0xFE;

// Serial-flash opcodes the erase and program commands carry.
const uint8_t kOpBlockErase = 0xD8;  // one 64 KiB block
const uint8_t kOpPageProgram = 0x02;

// Middle address byte of a program start at 0x000400, past the signature area.
const uint8_t kSignatureSkip = 0x04;

const int16_t kDrainRounds = 10;

// PCI configuration mechanism #1.
const uint16_t kPciAddress = 0xCF8;
const uint16_t kPciData = 0xCFC;
// Bus 0, device 31, function 0 (the LPC bridge), with the enable bit.
const uint32_t kLpcDecodeRanges = 0x8000F880;  // registers 0x80 to 0x83
const uint32_t kLpcGenericRange = 0x8000F884;  // registers 0x84 and 0x85
// Legacy range selectors 0, every decode enable set.
const uint32_t kDecodeAll = 0xFFFF0000;
// Generic decode window at I/O 0x3320, enabled; the mask above stays.
const uint16_t kWindowBase = 0x3321;

// A flash address is sent most significant byte first; its top byte is the unit.
void SendAddress(uint8_t bUnit, uint8_t bMiddle)
{
    sendcmd6C(bUnit);
    sendcmd6C(bMiddle);
    sendcmd6C(0x00);
}

}  // namespace

void DrainPorts()
{
    for (int16_t i = 0; i < kDrainRounds; i++) {
        InByte(kKbcData);
        delay(1);
        InByte(kMainEcData);
        delay(1);
        InByte(kSecondEcData);
        delay(1);
    }
}

void EnterFlashMode()
{
    sendcmd6C(kCmdEnterFlash);
}

void EraseFlash(uint8_t bUnit)
{
    sendcmd6C(kCmdErase);
    sendcmd6C(kOpBlockErase);
    SendAddress(bUnit, 0x00);
}

void StartProgram(uint8_t bUnit, uint8_t bSignatureLast)
{
    sendcmd6C(kCmdProgram);
    sendcmd6C(kOpPageProgram);
    SendAddress(bUnit, bUnit == kUnit0 && bSignatureLast ? kSignatureSkip : 0x00);
}

void StartSignature()
{
    sendcmd6C(kCmdSignature);
}

void StartRead(uint8_t bUnit)
{
    sendcmd6C(kCmdRead);
    sendcmd6C(bUnit);
}

void LeaveFlashMode()
{
    sendcmd6C(kCmdLeaveFlash);
}

void OpenLpcWindow()
{
    OutDword(kPciAddress, kLpcDecodeRanges);
    OutDword(kPciData, kDecodeAll);
    OutDword(kPciAddress, kLpcGenericRange);
    OutWord(kPciData, kWindowBase);
}
