#include "controllers/ecinfo.h"

#include "controllers/ports.h"

namespace {

const uint8_t kCmdRead = 0x80;
const uint8_t kCmdShutdown = 0x95;
const uint8_t kCmdColdBoot = 0x97;
const uint8_t kColdBootData1 = 0x00;
const uint8_t kColdBootData2 = 0x03;
const uint8_t kQueryProject = 0x92;
const uint8_t kQueryVersion = 0x93;
const uint8_t kReplyEnd = 0x24;

// The reply after a query: bytes taken as they come until 0x24, at most
// kECTextChars of them; the 0x24 is not kept.
void ReadECText(uint8_t* szText)
{
    uint8_t* pb = szText;
    for (int16_t iCount = 0; iCount < kECTextChars; iCount++) {
        *pb = static_cast<uint8_t>(readbyte68());
        if (*pb == kReplyEnd) break;
        pb++;
    }
    *pb = 0;
}

}  // namespace

int16_t ReadECByte(uint8_t bAddress)
{
    sendcmd(kCmdRead);
    senddata(bAddress);
    return readbyte();
}

int16_t IsAcAdapterIn()
{
    Ports.bMainEcTimedOut = 0;
    int16_t iPower = ReadECByte(kEcAddrPower);
    // A byte read after a wait ran out is whatever the port held (0xFF on a
    // machine without the EC), not the adapter's state.
    if (Ports.bMainEcTimedOut) return 0;
    return (iPower & kAcAdapterBit) != 0 ? 1 : 0;
}

void GetProjectName(uint8_t* szText)
{
    sendcmd6C(kQueryProject);
    ReadECText(szText);
}

void GetECVersion(uint8_t* szText)
{
    sendcmd6C(kQueryVersion);
    ReadECText(szText);
}

void GetChipCode(uint8_t* pbChip)
{
    sendcmd(kCmdRead);
    senddataWait(kEcAddrChipCode);
    uint8_t b = static_cast<uint8_t>(readbyte());
    pbChip[0] = static_cast<uint8_t>(0x30 + (b >> 4));
    pbChip[1] = static_cast<uint8_t>(0x30 + (b & 0x0F));
}

void SendColdBoot()
{
    sendcmd(kCmdColdBoot);
    senddata(kColdBootData1);
    senddata(kColdBootData2);
}

void SendShutdown()
{
    sendcmd(kCmdShutdown);
}
