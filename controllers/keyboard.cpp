#include "controllers/keyboard.h"

#include "controllers/ports.h"
#include "platform/platform.h"

namespace {

// Interrupt controller mask registers and the bits of IRQ1 and IRQ12.
const uint16_t kPicMasterMask = 0x21;
const uint16_t kPicSlaveMask = 0xA1;
const uint8_t kIrq1Bit = 0x02;
const uint8_t kIrq12Bit = 0x10;

// Keyboard controller command and device commands.
const uint8_t kKbcWriteMouse = 0xD4;
const uint8_t kDevEnable = 0xF4;
const uint8_t kDevDisable = 0xF5;

// Type-ahead in the controller: up to this many bytes (the keyboard holds
// 16 behind the controller's one); after each, up to this many reads of the
// status, a few milliseconds of bus time, for the keyboard to send the next.
// Reads, not pauses: a pause may be cut short to keep a run of them on time.
const uint16_t kTypeAheadBytes = 20;
const uint16_t kNextBytePolls = 5000;

const int16_t kTries = 3;
// A device's answer: up to this many polls, 1 ms after each empty one.
const uint16_t kReplyPolls = 10000;

const uint8_t kCursorHidden = 0x2B;  // bit 5 set
const uint8_t kCursorNormal = 0x0B;
const uint8_t kCursorEnd = 0x0C;

int16_t WaitReply()
{
    for (uint16_t wPoll = 0; wPoll < kReplyPolls; wPoll++) {
        if (InByte(kKbcCmd) & kStatusObf) return InByte(kKbcData);
        delay(1);
    }
    return -1;
}

// Up to wPolls reads of the status; true as soon as a byte waits at 0x60.
bool KbcOffersByte(uint16_t wPolls)
{
    for (uint16_t w = 0; w < wPolls; w++) {
        if (InByte(kKbcCmd) & kStatusObf) return true;
    }
    return false;
}

}  // namespace

void DisableIrq1()
{
    OutByte(kPicMasterMask, static_cast<uint8_t>(InByte(kPicMasterMask) | kIrq1Bit));
}

void EnableIrq1()
{
    OutByte(kPicMasterMask, static_cast<uint8_t>(InByte(kPicMasterMask) & 0xFD));
}

void DisableIrq12()
{
    OutByte(kPicSlaveMask, static_cast<uint8_t>(InByte(kPicSlaveMask) | kIrq12Bit));
}

int16_t DisableKbd()
{
    for (int16_t iTry = 0; iTry < kTries; iTry++) {
        if (!OBFEmpty()) continue;
        OutByte(kKbcData, kDevDisable);
        int16_t iReply = WaitReply();
        if (iReply >= 0) return iReply;
    }
    return -1;
}

int16_t DisableMouse()
{
    for (int16_t iTry = 0; iTry < kTries; iTry++) {
        if (OBFEmpty()) OutByte(kKbcCmd, kKbcWriteMouse);
        if (!OBFEmpty()) continue;
        OutByte(kKbcData, kDevDisable);
        int16_t iReply = WaitReply();
        if (iReply >= 0) return iReply;
    }
    return -1;
}

int16_t EnableKbd()
{
    for (int16_t iTry = 0; iTry < kTries; iTry++) {
        if (OBFEmpty()) {
            OutByte(kKbcData, kDevEnable);
            return WaitReply();
        }
    }
    return -1;
}

uint8_t GetScanCode()
{
    return BiosReadKey();
}

void DiscardTypeAhead()
{
    // IRQ1 is masked, so keys pressed since wait in the controller (and the
    // keyboard behind it) rather than in the BIOS buffer.
    for (uint16_t wBytes = 0; wBytes < kTypeAheadBytes && KbcOffersByte(wBytes == 0 ? 1 : kNextBytePolls); wBytes++) {
        InByte(kKbcData);
    }
    while (BiosKeyWaiting()) GetScanCode();
}

uint8_t ReadAnswerKey()
{
    DiscardTypeAhead();
    // Start-up masked IRQ1; without it the BIOS never sees the key. Masked
    // again at once, so that the BIOS takes no reply meant for the flasher.
    EnableIrq1();
    uint8_t bScan = GetScanCode();
    DisableIrq1();
    return bScan;
}

void SetCursorType(int16_t iType)
{
    BiosSetCursor(iType == 0 ? kCursorHidden : kCursorNormal, kCursorEnd);
}
