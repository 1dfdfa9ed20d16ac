// EC queries and power requests: the bytes on the ports and the answers.
#include <cstring>
#include <string>

#include "controllers/ecinfo.h"
#include "controllers/ports.h"
#include "platform/platform.h"
#include "tests/support/notebook_fixture.h"

namespace {

using testing_support::Event;
using testing_support::Kind;
using Writes_t = std::vector<std::pair<uint16_t, uint32_t>>;

// Each test boots a simulated notebook, calls one of the EC functions and compares the port
// writes, the read counts and the delays in the trace with what the call should cause.
class EcInfo : public testing_support::NotebookTest {
protected:
    // Delay events between the first write to port a and the first write to port b after it.
    uint64_t DelayBetweenWrites(uint16_t a, uint16_t b)
    {
        // The first loop stops at the write to a, and the second adds up the delays, in ms, until
        // the write to b. Without a write to a the sum is 0; without a later one to b it runs to
        // the end of the trace.
        const auto& ev = Events();
        size_t i = 0;
        while (i < ev.size() && !(ev[i].kind == Kind::Out && ev[i].a == a)) i++;
        uint64_t ms = 0;
        for (i++; i < ev.size() && !(ev[i].kind == Kind::Out && ev[i].a == b); i++) {
            if (ev[i].kind == Kind::Delay) ms += ev[i].a;
        }
        return ms;
    }

    // Reads the buffer as a C string, so the text ends at the first zero byte even if more was
    // stored.
    std::string Text(const uint8_t* sz) { return reinterpret_cast<const char*>(sz); }
};

TEST_F(EcInfo, ReadECByteSendsCommandThenAddress)
{
    // The values set bit 0 alone, clear it alone, and set or clear everything, so a test of the
    // wrong bit would fail. 0xFF must come back as 255, not sign-extended to -1.
    const struct {
        uint8_t value;
        bool ac;
    } cases[] = {{0xFE, false}, {0x01, true}, {0xFF, true}, {0x00, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.value));
        sim::Machine m;
        // The adapter state is set to agree with bit 0 of the byte placed at address 0x10.
        m.mainEc.acAdapter = c.value & 1;
        m.mainEc.ecRam = {{0x10, c.value}};
        Boot(m);
        int16_t iValue = ReadECByte(kEcAddrPower);
        EXPECT_EQ(iValue, c.value);
        EXPECT_EQ((iValue & kAcAdapterBit) != 0, c.ac);
        EXPECT_EQ(Writes(), (Writes_t{{0x66, 0x80}, {0x62, 0x10}}));
        EXPECT_EQ(DelayedMs(), 0u) << "senddata does not pause";
        EXPECT_EQ(Events().back().kind, Kind::In);
        EXPECT_EQ(Events().back().a, 0x62u);
    }
}

TEST_F(EcInfo, ChipCodeBecomesTwoCharacters)
{
    const struct {
        uint8_t code;
        const char* chars;
    } cases[] = {{0x85, "85"}, {0x1A, "1:"}, {0xFF, "??"}, {0x00, "00"}, {0x87, "87"}, {0xBC, ";<"}, {0xDE, "=>"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chars);
        sim::Machine m;
        m.mainEc.chipCode = c.code;
        Boot(m);
        uint8_t abChip[8];
        // The 8 bytes are seven characters and the terminator. The call may replace only the "18"
        // at positions 4 and 5; a terminator written after them would wipe the '#'.
        std::memcpy(abChip, "QR8518#", 8);
        GetChipCode(abChip + 4);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(abChip)), std::string("QR85") + c.chars + "#")
            << "two characters and no terminator";
        EXPECT_EQ(Writes(), (Writes_t{{0x66, 0x80}, {0x62, 0xDE}}));
        // The address goes out with senddataWait, which pauses while the EC
        // is still busy with the command byte.
        EXPECT_GE(DelayBetweenWrites(0x66, 0x62), 1u);
    }
}

TEST_F(EcInfo, SilentMainEcGivesTheFloatingDataPort)
{
    sim::Machine m;
    m.faults.mainEc.silent = true;
    Boot(m);
    EXPECT_EQ(ReadECByte(kEcAddrPower), 0xFF);
    uint8_t ab[2];
    GetChipCode(ab);
    EXPECT_EQ(ab[0], '?');
    EXPECT_EQ(ab[1], '?');
    EXPECT_EQ(ReadsOf(0x62), 2u);
    // Each of the two queries polls the status port 30001 times before it gives up. The check is a
    // lower bound because other polls of that port are counted too.
    EXPECT_EQ(ReadsOf(0x66) >= 2u * 30001, true);
}

TEST_F(EcInfo, TextRepliesKeepAtMost16Characters)
{
    const std::string s16 = "0123456789ABCDEF";
    // reads counts the bytes taken from port 0x68, the closing 0x24 included: "ABC" takes 4. At 16
    // characters the reading stops without looking for the 0x24, so 15 and 16 characters both take
    // 16 reads.
    const struct {
        std::string reply;
        std::string text;
        uint64_t reads;
    } cases[] = {
        {"", "", 1},
        {"ABC", "ABC", 4},
        {s16.substr(0, 15), s16.substr(0, 15), 16},
        // Exactly 16: the 0x24 after them is left unread.
        {s16, s16, 16},
        {s16 + "GHIJ", s16, 16},
        {"\xE9\x80 x", "\xE9\x80 x", 5},
        {std::string("A\0B", 3), "A", 4},
    };
    for (const auto& c : cases) {
        for (int query = 0; query < 2; query++) {
            SCOPED_TRACE("reply \"" + c.reply + "\" query " + std::to_string(query));
            sim::Machine m;
            (query == 0 ? m.secondEc.project : m.secondEc.version) = c.reply;
            Boot(m);
            uint8_t abText[30];
            // The filler shows how far the call wrote: the byte after the terminator must still be
            // 0xCC.
            std::memset(abText, 0xCC, sizeof abText);
            if (query == 0) {
                GetProjectName(abText);
            } else {
                GetECVersion(abText);
            }
            EXPECT_EQ(WrittenTo(0x6C), std::vector<uint32_t>{query == 0 ? 0x92u : 0x93u});
            EXPECT_EQ(ReadsOf(0x68), c.reads);
            // The index of the terminator. Sixteen reads are ambiguous: a reply of 15 ended with
            // the 0x24 and gives 15, while a reply of 16 or more gives 16.
            size_t end = c.reads == 16 && c.reply.size() >= 16 ? 16 : c.reads - 1;
            // Compared by length, because one reply has a zero byte inside; all three of its bytes
            // are stored although the text ends after the "A".
            EXPECT_EQ(std::string(reinterpret_cast<char*>(abText), end), c.reply.substr(0, end));
            EXPECT_EQ(abText[end], 0) << "terminated in place of the 0x24 or after the 16th";
            EXPECT_EQ(abText[end + 1], 0xCC) << "nothing written after the terminator";
            EXPECT_EQ(Text(abText), c.text);
            if (c.reply.size() == 16) {
                // The pause gives the EC time to put its next byte in the output buffer. For a
                // reply of exactly 16 that byte is the 0x24; a longer one would have a character
                // there.
                delay(1);
                EXPECT_EQ(InByte(0x6C) & kStatusObf, kStatusObf) << "the 0x24 still waits";
                EXPECT_EQ(InByte(0x68), 0x24);
            }
        }
    }
}

TEST_F(EcInfo, SilentSecondEcGives16FloatingBytes)
{
    sim::Machine m;
    m.faults.secondEc.silent = true;
    Boot(m);
    uint8_t abText[30];
    std::memset(abText, 0xCC, sizeof abText);
    GetECVersion(abText);
    // The floating 0xFF is not the 0x24 that ends a reply, so the limit of 16 is what stops the
    // reading.
    EXPECT_EQ(Text(abText), std::string(16, '\xFF'));
    EXPECT_EQ(ReadsOf(0x68), 16u);
    // One look before the command goes out, then a full wait of 30001 polls for each of the 16
    // bytes.
    EXPECT_EQ(ReadsOf(0x6C), 1u + 16 * 30001);
    EXPECT_EQ(DelayedMs(), 0u);
}

TEST_F(EcInfo, ColdBootThenShutdownInOrder)
{
    SendColdBoot();
    SendShutdown();
    // The cold boot is command 0x97 with two data bytes, 0x00 and 0x03; the shutdown is 0x95 with
    // none. The snapshot below shows that the EC took them as two requests, in that order.
    EXPECT_EQ(Writes(), (Writes_t{{0x66, 0x97}, {0x62, 0x00}, {0x62, 0x03}, {0x66, 0x95}}));
    EXPECT_EQ(ReadsOf(0x62), 0u) << "no answer is read";
    EXPECT_EQ(Nb().Snapshot().mainEc.powerRequests, (std::vector<std::string>{"cold_boot", "shutdown"}));
}

TEST_F(EcInfo, ShutdownAlone)
{
    // The shutdown does not depend on a cold boot request sent before it.
    SendShutdown();
    EXPECT_EQ(Writes(), (Writes_t{{0x66, 0x95}}));
    EXPECT_EQ(Nb().Snapshot().mainEc.powerRequests, std::vector<std::string>{"shutdown"});
}

}  // namespace
