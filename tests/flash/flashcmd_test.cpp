// The flash commands' bytes on the second EC's command port, the port drain
// and the decode-window step.
#include <array>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/options.h"
#include "flash/flashcmd.h"
#include "tests/flash/flash_fixture.h"

namespace flash_test {
namespace {

using testing_support::Event;
using testing_support::Kind;

// What a command is handed: the test's own run options.
using Opts = const RunOptionsRecord&;

struct CommandCase {
    const char* name;
    bool bSignatureLast;
    bool b128K;
    void (*send)(Opts options);
    std::vector<uint32_t> bytes;  // to port 0x6C, in order
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of dumping the struct's bytes.
void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.name;
}

class Command : public FlashTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Command, GoesToTheCommandPortOnlyEachByteAfterAStatusPoll)
{
    const CommandCase& c = GetParam();
    BootWith(131072);
    RunOptionsRecord options{};
    options.bSignatureLast = c.bSignatureLast;
    options.bFlashSize = c.b128K ? kFlash128K : kFlash64K;
    // The program's record says otherwise: a command follows what it is handed.
    RunOptions.bSignatureLast = c.bSignatureLast ? 0 : 1;
    RunOptions.bFlashSize = c.b128K ? kFlash64K : kFlash128K;
    // Entering flash mode writes 0xDC to the same port, so the trace is cleared before the command
    // under test is sent.
    EnterFlashMode();
    ClearTrace();

    c.send(options);

    std::vector<std::pair<uint16_t, uint32_t>> want;
    for (uint32_t b : c.bytes) want.emplace_back(0x6C, b);
    EXPECT_EQ(Writes(), want);
    const std::vector<Event>& events = Events();
    for (size_t i = 0; i < events.size(); i++) {
        if (events[i].kind != Kind::Out) continue;
        // Stops before events[i - 1] could wrap around when the very first event is a write
        // without a poll.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(events[i - 1].kind, Kind::In);
        EXPECT_EQ(events[i - 1].a, 0x6Cu);
        // Bit 1 of the status from 0x6C means the EC has not taken the last byte yet; it must be
        // clear in the read directly before the write.
        EXPECT_EQ(events[i - 1].b & 0x02, 0u) << "written while the EC was still busy";
    }
}

// The third byte selects the unit and, in the program command, the fourth moves the start: 0x04,
// 0x00 is offset 0x0400, or 1024, so the first 1024 bytes are left for the signature command. This
// applies to unit 0 alone; unit 1 starts at 0 even with the signature last. The erase bytes depend
// on the unit and on neither option.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Command,
    ::testing::Values(
        CommandCase{"erase_unit0", false, false, [](Opts) { EraseFlash(kUnit0); }, {0x01, 0xD8, 0x00, 0x00, 0x00}},
        CommandCase{"erase_unit0_128K_signature_last", true, true, [](Opts) { EraseFlash(kUnit0); },
                    {0x01, 0xD8, 0x00, 0x00, 0x00}},
        CommandCase{"erase_unit1", false, true, [](Opts) { EraseFlash(kUnit1); }, {0x01, 0xD8, 0x01, 0x00, 0x00}},
        CommandCase{"program_unit0", false, false, [](Opts o) { StartProgram(kUnit0, o.bSignatureLast); },
                    {0x02, 0x02, 0x00, 0x00, 0x00}},
        CommandCase{"program_unit0_signature_last", true, false, [](Opts o) { StartProgram(kUnit0, o.bSignatureLast); },
                    {0x02, 0x02, 0x00, 0x04, 0x00}},
        CommandCase{"program_unit1_signature_last", true, true, [](Opts o) { StartProgram(kUnit1, o.bSignatureLast); },
                    {0x02, 0x02, 0x01, 0x00, 0x00}},
        CommandCase{"signature", true, false, [](Opts) { StartSignature(); }, {0x06}},
        CommandCase{"read_unit0", false, false, [](Opts) { StartRead(kUnit0); }, {0x03, 0x00}},
        CommandCase{"read_unit1", false, true, [](Opts) { StartRead(kUnit1); }, {0x03, 0x01}},
        CommandCase{"leave", false, false, [](Opts) { LeaveFlashMode(); }, {0xFE}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST_F(FlashTest, EnterAndLeaveSwitchTheSecondEcsFlashMode)
{
    EnterFlashMode();
    EXPECT_EQ(WrittenTo(0x6C), std::vector<uint32_t>{0xDC});
    EXPECT_TRUE(Nb().SecondEcDevice().FlashMode());
    EXPECT_TRUE(Nb().Snapshot().secondEc.flashMode);
    LeaveFlashMode();
    EXPECT_EQ(WrittenTo(0x6C), (std::vector<uint32_t>{0xDC, 0xFE}));
    EXPECT_FALSE(Nb().SecondEcDevice().FlashMode());
    EXPECT_FALSE(Nb().Snapshot().secondEc.flashMode);
}

TEST_F(FlashTest, DrainReadsTheThreeDataPortsTenTimesWithAPauseAfterEach)
{
    DrainPorts();

    std::vector<std::string> seen;
    for (const Event& e : Events()) {
        if (e.kind == Kind::In) {
            // A run of equal reads can be held as one event with a count, so it is unrolled here
            // to compare the true order.
            for (uint32_t n = 0; n < e.count; n++) seen.push_back("in " + std::to_string(e.a));
        } else if (e.kind == Kind::Delay) {
            seen.push_back("delay " + std::to_string(e.a));
        } else {
            // This string does not occur in the wanted list, so a write or another kind of event
            // fails the comparison.
            seen.push_back("other");
        }
    }
    // The ports are 0x60, 0x62 and 0x68 in decimal; ten rounds of three read-and-pause pairs give
    // 60 entries.
    std::vector<std::string> want;
    for (int i = 0; i < 10; i++) {
        for (const char* port : {"in 96", "in 98", "in 104"}) {
            want.push_back(port);
            want.push_back("delay 1");
        }
    }
    EXPECT_EQ(seen, want);
}

TEST_F(FlashTest, DrainTakesBytesLeftWaitingByTheSecondEc)
{
    // A project reply nobody read: the drain must leave no byte offered.
    Nb().Out(0x6C, 0x92);
    Nb().Delay(1);
    // Bit 0 set means a byte is waiting. Without this precondition the drain could pass with
    // nothing to take.
    ASSERT_NE(Nb().In(0x6C) & 0x01, 0);
    DrainPorts();
    EXPECT_EQ(Nb().In(0x6C) & 0x01, 0);
}

TEST_F(FlashTest, LpcWindowIsThreeDwordWritesAndOneWord)
{
    OpenLpcWindow();

    std::vector<std::tuple<Kind, uint32_t, uint32_t>> seen;
    for (const Event& e : Events()) {
        if (e.kind == Kind::Out || e.kind == Kind::OutW || e.kind == Kind::OutD) seen.emplace_back(e.kind, e.a, e.b);
    }
    // 0xCF8 takes a PCI configuration address and 0xCFC its data: 0x8000F880 is bus 0, device 31,
    // function 0, register 0x80. The last write is a word, so 0x3321 lands in registers 0x84 and
    // 0x85 as 0x21, 0x33 and the two above are not touched.
    EXPECT_EQ(seen, (std::vector<std::tuple<Kind, uint32_t, uint32_t>>{
                        {Kind::OutD, 0xCF8, 0x8000F880},
                        {Kind::OutD, 0xCFC, 0xFFFF0000},
                        {Kind::OutD, 0xCF8, 0x8000F884},
                        {Kind::OutW, 0xCFC, 0x3321},
                    }));
    // No read of the data port: the upper half is preserved by the width of the write, not by
    // reading it and writing it back.
    EXPECT_EQ(ReadsOf(0xCFC), 0u);
    // Registers 0x86 and 0x87 keep the machine's values.
    std::array<uint8_t, 8> want = {0x00, 0x00, 0xFF, 0xFF, 0x21, 0x33, 0x1C, 0x00};
    EXPECT_EQ(Nb().Pci().Lpc(), want);
    EXPECT_EQ(Nb().Snapshot().pci.lpcBridge, want);
}

}  // namespace
}  // namespace flash_test
