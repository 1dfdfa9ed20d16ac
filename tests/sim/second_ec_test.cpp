// The second EC on 0x68 and 0x6C: its queries in normal mode, and in flash
// mode its commands, data and read phases, timings and faults.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "sim/second_ec.h"
#include "platform/platform.h"
#include "tests/sim/device_fixture.h"

namespace device_test {
namespace {

// Exercises the second EC, with commands and status on 0x6C and data on 0x68. In normal mode it
// answers queries with text closed by a dollar. Command 0xDC takes it into flash mode, where it
// erases, programs and reads the flash, and 0xFE takes it out again. The flash helpers wait until
// the EC has taken one byte before sending the next, so its busy times show up as the length of
// those waits. Fault tests boot with a fault set and check what it changes.
class SecondEcQueries : public DeviceTest {};

TEST_F(SecondEcQueries, SecondEcAnswersItsQueriesEndedByDollar)
{
    sim::Machine m;
    m.secondEc.project = "ABC";
    m.secondEc.version = "05";
    Boot(m);
    EXPECT_EQ(InByte(0x6C), 0x00);
    OutByte(0x6C, 0x92);
    EXPECT_EQ(ReadReply(0x6C, 0x68), "ABC$");
    EXPECT_EQ(InByte(0x6C) & kObf, 0) << "nothing after the dollar";
    // The port still returns the old byte, so kObf is what tells a new byte from a stale one.
    EXPECT_EQ(InByte(0x68), '$');
    OutByte(0x6C, 0x93);
    EXPECT_EQ(ReadReply(0x6C, 0x68), "05$");

    // Commands it does not know, and data bytes, are ignored.
    OutByte(0x6C, 0x55);
    // 0x92 is a query on 0x6C, but on the data port it is just a byte and starts no reply.
    OutByte(0x68, 0x92);
    Wait(100);
    EXPECT_EQ(InByte(0x6C) & kObf, 0);
    EXPECT_FALSE(Nb().SecondEcDevice().FlashMode());
}

TEST_F(SecondEcQueries, SecondEcRepliesComeAtTheirPace)
{
    sim::Machine m;
    m.secondEc.project = "XY";
    Boot(m);
    OutByte(0x6C, 0x92);
    uint64_t sent = NowUs();
    // Each poll costs a microsecond, so the loop itself moves the clock on to the moment the byte
    // is offered.
    int polls = 0;
    while ((InByte(0x6C) & kObf) == 0) polls++;
    EXPECT_GE(NowUs() - sent, sim::SecondEc::kReplyByteUs);
    EXPECT_GT(polls, 0);
    EXPECT_EQ(InByte(0x68), 'X');
    EXPECT_EQ(InByte(0x6C) & kObf, 0) << "the next byte follows later";
    Wait(sim::SecondEc::kReplyByteUs);
    EXPECT_EQ(InByte(0x6C) & kObf, kObf);
    EXPECT_EQ(InByte(0x68), 'Y');
}

TEST_F(SecondEcQueries, SecondEcTextIsBytesAsTheyAre)
{
    sim::Machine m;
    // The explicit length keeps the zero byte inside the text. The dollar in the middle does not
    // end the reply: six bytes go out, then the closing dollar as the seventh.
    m.secondEc.project = std::string("A\0\xE9\xFF$Z", 6);
    m.secondEc.version = "";
    Boot(m);
    OutByte(0x6C, 0x92);
    EXPECT_EQ(ReadReply(0x6C, 0x68), std::string("A\0\xE9\xFF$Z$", 7));
    OutByte(0x6C, 0x93);
    EXPECT_EQ(ReadReply(0x6C, 0x68), "$");
}

TEST_F(SecondEcQueries, SecondEcNewCommandDropsTheRestOfAReply)
{
    sim::Machine m;
    m.secondEc.project = "LONGPROJECTNAME";
    m.secondEc.version = "1";
    Boot(m);
    OutByte(0x6C, 0x92);
    // Stopping after four bytes leaves the rest of the name unsent. The next reply must begin with
    // its own text and not with the P that was due.
    EXPECT_EQ(ReadReply(0x6C, 0x68, 4), "LONG");
    OutByte(0x6C, 0x93);
    EXPECT_EQ(ReadReply(0x6C, 0x68), "1$");
}

TEST_F(SecondEcQueries, SilentSecondEcNeverOffersAByte)
{
    Boot(WithFaults([](sim::Faults& f) { f.secondEc.silent = true; }));
    OutByte(0x6C, 0x92);
    Wait(1000000);
    EXPECT_EQ(InByte(0x6C), 0x00) << "it takes the command but never answers";
    EXPECT_EQ(InByte(0x68), 0xFF);
}

TEST_F(SecondEcQueries, StuckSecondEcNeverTakesAByte)
{
    Boot(WithFaults([](sim::Faults& f) { f.secondEc.stuck = true; }));
    // The input bit is set before anything has been written, so a program that waits for it to
    // clear waits in vain.
    EXPECT_EQ(InByte(0x6C) & kIbf, kIbf);
    OutByte(0x6C, 0x92);
    Wait(10000000);
    EXPECT_EQ(InByte(0x6C), kIbf) << "the query was never taken, so no reply";
    // If this byte were taken it would switch on flash mode, which makes the refusal visible.
    OutByte(0x6C, 0xDC);
    EXPECT_FALSE(Nb().SecondEcDevice().FlashMode());
}


// ---- flash mode ------------------------------------------------------------

using sim::SecondEc;

class SecondEcFlash : public DeviceTest {
protected:
    // Waits for status bit 1 to clear; returns the microseconds it took.
    uint64_t WaitTaken()
    {
        uint64_t start = NowUs();
        // About the first thousand polls measure to the microsecond; after them a wait may come
        // out roughly a millisecond too long. A byte already taken still costs one poll, so the
        // result is at least 1.
        for (int polls = 0; Nb().In(0x6C) & 0x02; polls++) {
            // Long waits go in milliseconds, so that a 20 s stall stays a short trace.
            if (polls > 1000) Nb().Delay(1);
            // Thirty seconds is beyond the longest stall tested. Past it the test is marked as
            // failed and goes on, where it would otherwise loop for good.
            if (NowUs() - start > 30000000) {
                ADD_FAILURE() << "the EC never took its byte";
                break;
            }
        }
        return NowUs() - start;
    }
    // Waits before each byte but not after the last, so the EC may still be at work on return. A
    // test that looks at the flash next calls WaitTaken first.
    void Cmd(std::initializer_list<uint8_t> bytes)
    {
        for (uint8_t b : bytes) {
            WaitTaken();
            Nb().Out(0x6C, b);
        }
    }
    // Returns the wait before its own byte, which is the time the EC spent on the byte before it.
    uint64_t Data(uint8_t b)
    {
        uint64_t waited = WaitTaken();
        Nb().Out(0x68, b);
        return waited;
    }
    // Unit 0 erased and programmed from its first address, as the flasher
    // does; the wait before each image byte.
    std::vector<uint64_t> ProgramPass(uint32_t bytes)
    {
        // Flash mode must already be on. The erase comes first because programming can only clear
        // bits. Its busy time is spent in the first wait of the next Cmd and so stays out of the
        // returned waits.
        Cmd({0x01, 0xD8, 0x00, 0x00, 0x00});
        Cmd({0x02, 0x02, 0x00, 0x00, 0x00});
        std::vector<uint64_t> waits;
        for (uint32_t i = 0; i < bytes; i++) waits.push_back(Data(PatternByte(i)));
        return waits;
    }
    bool Offered() { return (Nb().In(0x6C) & 0x01) != 0; }
    // Polls the status before it reads the data port. After about a thousand polls with no byte it
    // marks a failure and returns whatever the port holds.
    uint8_t Take()
    {
        for (int polls = 0; !Offered(); polls++) {
            if (polls > 1000) {
                ADD_FAILURE() << "no byte offered";
                break;
            }
        }
        return Nb().In(0x68);
    }
};

TEST_F(SecondEcFlash, FlashCommandsWaitForEnterAndQueriesStopInFlashMode)
{
    // The chip starts as all zeros, so an erase, which sets bytes to 0xFF, would be seen.
    BootWith(65536, std::vector<uint8_t>(65536, 0x00));
    Cmd({0x01, 0xD8, 0x00, 0x00, 0x00});
    WaitTaken();
    EXPECT_EQ(FlashBytes(0, 65536), std::vector<uint8_t>(65536, 0x00)) << "erased outside flash mode";

    Cmd({0xDC});
    EXPECT_TRUE(Nb().SecondEcDevice().FlashMode());
    Cmd({0x92});
    // Without this pause a reply that was merely slow would pass for none at all.
    Nb().Delay(1);
    EXPECT_FALSE(Offered()) << "a query answered in flash mode";

    Cmd({0xFE});
    EXPECT_FALSE(Nb().SecondEcDevice().FlashMode());
    Cmd({0x92});
    EXPECT_EQ(Take(), 'Z');
}

// The address goes high byte first, so 0x01, 0x00, 0x00 means 0x10000, the start of unit 1. An
// address inside a unit, such as 0x008010, clears that whole unit.
struct EraseCase {
    const char* name;
    std::vector<uint8_t> params;  // opcode and address
    int erasedUnit;               // -1: nothing erased
};

class SecondEcErase : public SecondEcFlash, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(SecondEcErase, ClearsTheAddressedBlockAndStaysBusyWhileItWorks)
{
    const EraseCase& c = GetParam();
    BootWith(131072, std::vector<uint8_t>(131072, 0x00));
    Cmd({0xDC, 0x01});
    for (uint8_t b : c.params) Cmd({b});
    // Nothing may come between the last address byte and this wait, or part of the erase time
    // would go unmeasured.
    uint64_t busy = WaitTaken();

    for (int unit = 0; unit < 2; unit++) {
        // Both units are compared, so an erase that hit the wrong one or spilled over would fail.
        uint8_t want = unit == c.erasedUnit ? 0xFF : 0x00;
        EXPECT_EQ(FlashBytes(unit * 65536, 65536), std::vector<uint8_t>(65536, want)) << "unit " << unit;
    }
    if (c.erasedUnit >= 0) {
        // The lower bound allows for the few microseconds already gone, the upper one for the
        // millisecond steps of WaitTaken.
        EXPECT_GE(busy, SecondEc::kBlockEraseUs - 10);
        EXPECT_LE(busy, SecondEc::kBlockEraseUs + 2000);
    } else {
        EXPECT_LE(busy, SecondEc::kTakeByteUs + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, SecondEcErase,
    ::testing::Values(EraseCase{"unit0", {0xD8, 0x00, 0x00, 0x00}, 0}, EraseCase{"unit1", {0xD8, 0x01, 0x00, 0x00}, 1},
                      EraseCase{"inside_unit0", {0xD8, 0x00, 0x80, 0x10}, 0},
                      EraseCase{"sector_opcode_not_modelled", {0x20, 0x00, 0x00, 0x00}, -1}),
    [](const ::testing::TestParamInfo<EraseCase>& info) { return std::string(info.param.name); });

TEST_F(SecondEcFlash, ByteWrittenWhileBusyDoesNotCutTheEraseShort)
{
    BootWith(65536);
    Cmd({0xDC, 0x01, 0xD8, 0x00, 0x00, 0x00});
    uint64_t start = NowUs();
    // Written straight to the port, because Data would first wait for the erase to finish.
    Nb().Out(0x68, 0x00);
    WaitTaken();
    EXPECT_GE(NowUs() - start, SecondEc::kBlockEraseUs - 10);
}

TEST_F(SecondEcFlash, PageProgramClearsBitsInAddressOrderAndPausesAtEachPageEnd)
{
    BootWith(65536, std::vector<uint8_t>(65536, 0xF0));
    // Programming starts at 0x000100, the first byte of a page, so data byte 255 lands on the
    // page's last address.
    Cmd({0xDC, 0x02, 0x02, 0x00, 0x01, 0x00});
    std::vector<uint64_t> waits;
    for (int i = 0; i < 300; i++) waits.push_back(Data(static_cast<uint8_t>(0x3C ^ (i & 0x0C))));
    WaitTaken();

    for (int i = 0; i < 300; i++) {
        // The result is old and new ANDed: for byte 0, 0xF0 & 0x3C = 0x30. Data bits that are 1
        // cannot raise a flash bit that is 0.
        EXPECT_EQ(Nb().Flash()[0x100 + i], 0xF0 & (0x3C ^ (i & 0x0C))) << "byte " << i;
    }
    EXPECT_EQ(Nb().Flash()[0xFF], 0xF0);
    EXPECT_EQ(Nb().Flash()[0x100 + 300], 0xF0);
    // The byte after the page's last (address 0x1FF) waits for the page to be written.
    for (size_t i = 1; i < waits.size(); i++) {
        // Byte 256 belongs at 0x200, so its wait contains the programming of the page before. Byte
        // 0 is left out of the loop, as its wait belongs to the address byte.
        if (i == 256) {
            EXPECT_GE(waits[i], SecondEc::kPageProgramUs - 2);
        } else {
            EXPECT_LE(waits[i], SecondEc::kTakeByteUs + 1) << "byte " << i;
        }
    }
}

TEST_F(SecondEcFlash, SignatureTakesExactly1024BytesAtAddressZero)
{
    BootWith(65536);
    Cmd({0xDC, 0x06});
    // Command 0x06 takes no address and starts at 0. If the six surplus bytes were taken, they
    // would show as zeros from address 1024 on.
    for (int i = 0; i < 1030; i++) Data(0x00);
    WaitTaken();
    EXPECT_EQ(FlashBytes(0, 1024), std::vector<uint8_t>(1024, 0x00));
    EXPECT_EQ(FlashBytes(1024, 65536 - 1024), std::vector<uint8_t>(65536 - 1024, 0xFF));
}

TEST_F(SecondEcFlash, ReadOffersTheUnitsBytesOneAtATime)
{
    BootWith(131072, Pattern(131072));
    // The read command takes a unit number instead of an address, so 1 starts at 0x10000.
    Cmd({0xDC, 0x03, 0x01});
    for (uint32_t i = 0; i < 600; i++) {
        ASSERT_EQ(Take(), PatternByte(0x10000 + i)) << "byte " << i;
    }
}

TEST_F(SecondEcFlash, NewCommandByteEndsADataOrReadPhase)
{
    BootWith(65536);
    Cmd({0xDC, 0x02, 0x02, 0x00, 0x00, 0x00});
    for (int i = 0; i < 10; i++) Data(0x00);
    // The port decides the meaning: on 0x6C this is a new command, even in the middle of program
    // data.
    Cmd({0x03, 0x00});
    Data(0x00);  // a data byte of the ended program phase
    WaitTaken();
    EXPECT_EQ(Nb().Flash()[10], 0xFF);

    // The stray data byte must not disturb the read phase either: ten programmed zeros come out,
    // then two erased bytes.
    for (int i = 0; i < 12; i++) EXPECT_EQ(Take(), i < 10 ? 0x00 : 0xFF) << "byte " << i;
    Cmd({0xFE});
    Nb().Delay(1);
    EXPECT_FALSE(Offered());
    EXPECT_FALSE(Nb().SecondEcDevice().FlashMode());
}

TEST_F(SecondEcFlash, BadAttemptsLeaveOneWrongByteInTheFirstPassesOnly)
{
    sim::Faults faults;
    faults.secondEc.badAttempts = 1;
    BootWith(131072, {}, faults);
    Cmd({0xDC});
    // A hundred bytes more than the spoiled one, so the pass is also checked after the fault.
    const uint32_t bytes = SecondEc::kBadByteInPass + 100;
    std::vector<uint8_t> want = Pattern(bytes);

    ProgramPass(bytes);
    WaitTaken();
    std::vector<uint8_t> got = FlashBytes(0, bytes);
    EXPECT_NE(got[SecondEc::kBadByteInPass], want[SecondEc::kBadByteInPass]);
    // With the one bad byte replaced, comparing the whole range shows that the others are right.
    got[SecondEc::kBadByteInPass] = want[SecondEc::kBadByteInPass];
    EXPECT_EQ(got, want) << "more than one byte wrong";

    // A program command for unit 1 belongs to the same pass.
    Cmd({0x02, 0x02, 0x01, 0x00, 0x00});
    EXPECT_EQ(Nb().SecondEcDevice().ProgramPasses(), 1u);

    // The second pass starts with its own erase, which clears away the wrong byte, and lies beyond
    // the one bad attempt.
    ProgramPass(bytes);
    WaitTaken();
    EXPECT_EQ(FlashBytes(0, bytes), want);
    EXPECT_EQ(Nb().SecondEcDevice().ProgramPasses(), 2u);
}

class SecondEcStall : public SecondEcFlash, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SecondEcStall, HoldsTheStallByteFor20SecondsInTheFirstPassesOnly)
{
    const uint32_t at = GetParam();
    sim::Faults faults;
    faults.secondEc.stallAttempts = 1;
    faults.secondEc.stallAtByte = at;
    BootWith(65536, {}, faults);
    Cmd({0xDC});

    for (int pass = 0; pass < 2; pass++) {
        // Ten bytes past the stall show that the pass carries on afterwards.
        std::vector<uint64_t> waits = ProgramPass(at + 10);
        for (uint32_t i = 0; i < waits.size(); i++) {
            // The EC holds off just before it accepts the byte with this index, so the stall
            // appears in that byte's own wait.
            if (pass == 0 && i == at) {
                EXPECT_GE(waits[i], SecondEc::kStallUs - 1000) << "pass " << pass;
                EXPECT_LE(waits[i], SecondEc::kStallUs + 2000) << "pass " << pass;
            } else {
                // WaitTaken polls in milliseconds after its first thousand polls.
                ASSERT_LE(waits[i], SecondEc::kPageProgramUs + 1000 + 3) << "pass " << pass << " byte " << i;
            }
        }
        WaitTaken();
        // A stall costs time but no data, so the stalled pass must also end with the right
        // contents.
        EXPECT_EQ(FlashBytes(0, at + 10), Pattern(at + 10)) << "pass " << pass;
    }
}

// Byte 0 stalls before any data has gone in, byte 300 after the first 256-byte page is complete.
INSTANTIATE_TEST_SUITE_P(Bytes, SecondEcStall, ::testing::Values(0u, 300u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "at_byte_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace device_test
