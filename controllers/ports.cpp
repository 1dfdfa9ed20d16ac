#include "controllers/ports.h"

#include "platform/platform.h"

PortsRecord Ports;

void ResetPorts()
{
    Ports.bSecondEcTimedOut = 0;
    Ports.bMainEcTimedOut = 0;
}

namespace {

// Where sendcmd shows how long it has waited.
const int16_t kCountCol = 60;
const int16_t kCountRow = 13;

bool IsBusy(uint16_t wStatusPort)
{
    return (InByte(wStatusPort) & kStatusIbf) != 0;
}

bool HasByte(uint16_t wStatusPort)
{
    return (InByte(wStatusPort) & kStatusObf) != 0;
}

// Up to kPacedPolls + 1 polls of the input buffer, 1 ms after each busy one;
// false when the bound ran out. Flattened as senddata68 is, for its pauses.
__attribute__((flatten)) bool WaitPaced(uint16_t wStatusPort)
{
    for (uint16_t wCount = 0; IsBusy(wStatusPort);) {
        wCount++;
        delay(1);
        if (wCount > kPacedPolls) return false;
    }
    return true;
}

// Up to kCountedPolls + 1 polls of the output buffer, no pause; false when
// the bound ran out.
bool WaitCounted(uint16_t wStatusPort)
{
    for (uint16_t wCount = 0; !HasByte(wStatusPort);) {
        wCount++;
        if (wCount > kCountedPolls) return false;
    }
    return true;
}

// Up to kCountedPolls + 1 polls of the main EC's input buffer, no pause;
// sendcmd shows how long it has waited.
void WaitMainEcCounted(bool bShowCount)
{
    for (uint16_t wCount = 0; IsBusy(kMainEcCmd);) {
        wCount++;
        if (bShowCount) {
            GotoCell(kCountCol, kCountRow);
            ConWrite("%d", wCount);
        }
        if (wCount > kCountedPolls) {
            Ports.bMainEcTimedOut = 1;
            break;
        }
    }
}

}  // namespace

int16_t sendcmd(uint8_t cmd)
{
    WaitMainEcCounted(true);
    OutByte(kMainEcCmd, cmd);
    return 1;
}

int16_t senddata(uint8_t data)
{
    // Bounded like sendcmd, so that an EC that never takes the byte cannot
    // hang us: after 30,001 polls the byte is written anyway.
    WaitMainEcCounted(false);
    OutByte(kMainEcData, data);
    return 0;
}

int16_t senddataWait(uint8_t data)
{
    if (!WaitPaced(kMainEcCmd)) Ports.bMainEcTimedOut = 1;
    OutByte(kMainEcData, data);
    return 1;
}

int16_t readbyte()
{
    if (!WaitCounted(kMainEcCmd)) Ports.bMainEcTimedOut = 1;
    return InByte(kMainEcData);
}

int16_t sendcmd6C(uint8_t cmd)
{
    if (!WaitPaced(kSecondEcCmd)) Ports.bSecondEcTimedOut = 1;
    OutByte(kSecondEcCmd, cmd);
    return 1;
}

// Flattened: where the seconds clock is a DOS call that spoils every
// register (the DOS build), what the loop keeps stays in memory across its
// polls rather than each poll saving and restoring it.
__attribute__((flatten)) int16_t senddata68(uint8_t data)
{
    int32_t lStart = ClockSeconds();
    while (IsBusy(kSecondEcCmd)) {
        // Unsigned subtraction: the difference of two signed seconds must not overflow.
        int32_t lElapsed = static_cast<int32_t>(static_cast<uint32_t>(ClockSeconds()) - static_cast<uint32_t>(lStart));
        if (lElapsed > kImageByteSeconds) {
            Ports.bSecondEcTimedOut = 1;
            return kSendTimeout;
        }
    }
    OutByte(kSecondEcData, data);
    return 0;
}

int16_t readbyte68()
{
    if (!WaitCounted(kSecondEcCmd)) Ports.bSecondEcTimedOut = 1;
    return InByte(kSecondEcData);
}

int16_t sendcmd64(uint8_t cmd)
{
    WaitPaced(kKbcCmd);
    OutByte(kKbcCmd, cmd);
    return 1;
}

// Flattened as senddata68 is, for its pauses.
__attribute__((flatten)) int16_t OBFEmpty()
{
    for (uint16_t wGroup = 0; wGroup < kObfEmptyGroups; wGroup++) {
        for (uint16_t wPoll = 0; wPoll < kObfEmptyGroupPolls; wPoll++) {
            if (!IsBusy(kKbcCmd)) return 1;
            delay(1);
        }
    }
    return 0;
}
