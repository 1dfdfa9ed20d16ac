// TALMOR: prints the second EC's project name and firmware version.
//
// It carries its own small port routines; they wait differently from the
// flasher's primitives of the same names.
#include <cstring>

#include "platform/ecports.h"
#include "platform/platform.h"
#include "verreader/talmor.h"

namespace talmor {

namespace {

// Master interrupt controller mask register; bit 1 is IRQ1, the keyboard.
const uint16_t kPicMasterMask = 0x21;
const uint8_t kIrq1 = 0x02;

// A read gives up after this many 1 ms waits (about 3 s) and takes the data
// port as it is.
const uint16_t kWaits = 3000;
// Sending a command polls without pausing; when this many polls after the
// first have found the EC busy (about 3 s of port reads at bus speed) it
// writes anyway rather than hang.
const uint32_t kCommandPolls = 3000000;

const uint8_t kQueryProject = 0x92;
const uint8_t kQueryVersion = 0x93;
const uint8_t kReplyEnd = 0x24;

// Bytes of the main EC's output buffer left over from before.
const int16_t kStaleBytes = 4;

// The data port's byte; *pbRanOut is set when the last status read still
// offered nothing.
uint8_t ReadWhenOffered(uint16_t wStatus, uint16_t wData, uint8_t* pbRanOut)
{
    bool bOffered;
    for (uint16_t wWaits = 0; !(bOffered = (InByte(wStatus) & kStatusObf) != 0) && wWaits < kWaits; wWaits++) {
        delay(1);
    }
    if (!bOffered) *pbRanOut = 1;
    return InByte(wData);
}

// One query's reply into szECVer, which the caller has cleared. The last byte
// of the buffer always stays zero, so a reply that brings no end mark within
// the buffer shows its first 29 bytes, and nothing after the 30th is read.
void ReadReply()
{
    for (Reader.iLength = 0; Reader.iLength < kTextBytes; Reader.iLength++) {
        Reader.iData = readbyte68();
        // A read that ran out brought no reply byte: the reply ends unanswered.
        if (Reader.bNoAnswer) break;
        Reader.szECVer[Reader.iLength] = static_cast<uint8_t>(Reader.iData);
        if (Reader.iData == kReplyEnd) {
            Reader.szECVer[Reader.iLength] = 0;
            break;
        }
    }
    Reader.szECVer[kTextBytes - 1] = 0;
}

// A query and its reply into szECVer; false when the second EC did not take
// the query (then there is no reply to read) or stopped answering it.
bool Query(uint8_t bQuery)
{
    memset(Reader.szECVer, 0, sizeof Reader.szECVer);
    sendcmd6C(bQuery);
    if (!Reader.bNoAnswer) ReadReply();
    return !Reader.bNoAnswer;
}

int16_t EndUnanswered()
{
    StdPrint("The 2'nd EC does not answer !\r\n");
    EnableIrq1();
    return kExitNoAnswer;
}

}  // namespace

ReaderRecord Reader;

void ResetReader()
{
    memset(&Reader, 0, sizeof Reader);
}

void DisableIrq1()
{
    OutByte(kPicMasterMask, static_cast<uint8_t>(InByte(kPicMasterMask) | kIrq1));
}

void EnableIrq1()
{
    OutByte(kPicMasterMask, static_cast<uint8_t>(InByte(kPicMasterMask) & 0xFD));
}

int16_t readbyte()
{
    // Stale bytes are drained here: an empty buffer is what is hoped for.
    uint8_t bRanOut = 0;
    return ReadWhenOffered(kMainEcCmd, kMainEcData, &bRanOut);
}

void sendcmd6C(uint8_t cmd)
{
    bool bBusy;
    for (uint32_t lPolls = 0; (bBusy = (InByte(kSecondEcCmd) & kStatusIbf) != 0) && lPolls < kCommandPolls; lPolls++) {
    }
    if (bBusy) Reader.bNoAnswer = 1;
    OutByte(kSecondEcCmd, cmd);
}

int16_t readbyte68()
{
    return ReadWhenOffered(kSecondEcCmd, kSecondEcData, &Reader.bNoAnswer);
}

int16_t RunVersionReader()
{
    DisableIrq1();
    delay(1000);
    for (int16_t i = 0; i < kStaleBytes; i++) readbyte();

    if (!Query(kQueryProject)) return EndUnanswered();
    StdPrint("Project:%s\r\n", reinterpret_cast<const char*>(Reader.szECVer));

    if (!Query(kQueryVersion)) return EndUnanswered();
    StdPrint("EC Version: 1.%s", reinterpret_cast<const char*>(Reader.szECVer));

    EnableIrq1();
    return kExitOk;
}

}  // namespace talmor

int ProgramMain(int iArgc, char** ppszArgv)
{
    // Arguments are ignored.
    (void)iArgc;
    (void)ppszArgv;
    return talmor::RunVersionReader();
}
