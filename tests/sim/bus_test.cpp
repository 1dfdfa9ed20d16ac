// The port map: which port reaches which device at which offset, what an
// unmapped port does, how wide writes reach the devices, and the trace of a
// command a device does not model.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "sim/notebook.h"
#include "tests/support/notebook_fixture.h"

namespace {

class Bus : public testing_support::NotebookTest {
protected:
    std::vector<std::string> Unimps()
    {
        std::vector<std::string> out;
        for (const auto& e : Events()) {
            if (e.kind != testing_support::Kind::Unimp) continue;
            std::string line = sim::Trace::Format(e);
            out.push_back(line.substr(line.find(' ') + 1));
        }
        return out;
    }
};

TEST_F(Bus, UnmappedPortsFloatHighAndTakeWritesSilently)
{
    for (uint16_t port : {0x00, 0x22, 0x61, 0x63, 0x65, 0x67, 0x69, 0x6D, 0x80, 0xA2, 0xCF7, 0xD00, 0xFFFF}) {
        SCOPED_TRACE(port);
        OutByte(port, 0x00);
        EXPECT_EQ(InByte(port), 0xFF);
    }
    EXPECT_TRUE(Unimps().empty());
}

TEST_F(Bus, EachMappedPortReachesItsDevice)
{
    OutByte(0x21, 0x5A);
    EXPECT_EQ(Nb().PicMaster().Mask(), 0x5A);
    OutByte(0xA1, 0xA5);
    EXPECT_EQ(Nb().PicSlave().Mask(), 0xA5);
    OutByte(0x64, 0xAD);
    EXPECT_FALSE(Nb().KbcDevice().GetState().keyboardInterface);
    OutByte(0x66, 0x95);
    EXPECT_EQ(Nb().MainEcDevice().PowerRequests(), std::vector<std::string>{"shutdown"});
    OutByte(0x6C, 0xDC);
    EXPECT_TRUE(Nb().SecondEcDevice().FlashMode());
}

TEST_F(Bus, WideWritesSplitIntoBytesExceptForPciWhichTakesThemWhole)
{
    // 0x21 and 0x22: the mask takes the low byte, 0x22 is unmapped.
    OutWord(0x21, 0x3377);
    EXPECT_EQ(Nb().PicMaster().Mask(), 0x77);
    // 0xA0..0xA3: the slave's mask is the second byte.
    OutDword(0xA0, 0x00004400);
    EXPECT_EQ(Nb().PicSlave().Mask(), 0x44);

    OutDword(0xCF8, 0x8000F880);
    EXPECT_EQ(InByte(0xCF8), 0x80);
    EXPECT_EQ(InByte(0xCFB), 0x80);
    OutWord(0xCFE, 0xBEEF);
    EXPECT_EQ(InByte(0xCFE), 0xEF);
    EXPECT_EQ(InByte(0xCFF), 0xBE);
    EXPECT_EQ(Nb().Pci().Lpc()[2], 0xEF);
    EXPECT_EQ(Nb().Pci().Lpc()[3], 0xBE);
}

TEST_F(Bus, CommandsADeviceDoesNotModelAreTracedAndIgnored)
{
    OutByte(0x66, 0x42);  // main EC
    OutByte(0x64, 0xC0);  // keyboard controller
    OutByte(0x60, 0xED);  // keyboard
    OutByte(0x6C, 0x55);  // second EC, normal mode
    OutByte(0x20, 0x20);  // end of interrupt
    OutByte(0x6C, 0xDC);
    OutByte(0x6C, 0x77);  // second EC, flash mode
    for (uint8_t b : {0x01, 0x20, 0x00, 0x00, 0x00}) OutByte(0x6C, b);  // a sector erase
    EXPECT_EQ(Unimps(), (std::vector<std::string>{"unimp main_ec 42", "unimp kbc C0", "unimp kbc ED",
                                                 "unimp second_ec 55", "unimp pic_master 20", "unimp second_ec 77",
                                                 "unimp second_ec 20"}));
    EXPECT_TRUE(Nb().SecondEcDevice().FlashMode()) << "an unknown command changes nothing";
}

// Many reads of a port nothing answers, made at once: the same trace and
// clock as one read at a time, up to the read that would hang.
TEST_F(Bus, FloatingReadsAtOnceAreAsManySingleReads)
{
    sim::Notebook single(sim::Machine{}, {});
    single.trace.KeepEvents(true);
    Nb().trace.KeepEvents(true);
    single.In(0x80);
    Nb().In(0x80);
    for (int i = 0; i < 1000; i++) single.In(0x80);
    EXPECT_EQ(Nb().InSame(0x80, 0xFF, 1000), 1000u);
    EXPECT_EQ(Nb().clock.NowUs(), single.clock.NowUs());
    EXPECT_EQ(Nb().InSame(0x80, 0x00, 5), 0u) << "a floating port answers all ones";
    EXPECT_EQ(Nb().InSame(0x66, 0x00, 5), 0u) << "a device that cannot tell is read one at a time";
    Nb().HoldBits(0x80, sim::kStatusIbf, 1);
    EXPECT_EQ(Nb().InSame(0x80, 0xFF, 5), 0u) << "nor while bits are held";
    EXPECT_EQ(Nb().In(0x80), 0xFF);
    single.In(0x80);
    std::vector<std::string> want, got;
    for (const auto& e : single.trace.Events()) want.push_back(sim::Trace::Format(e));
    for (const auto& e : Nb().trace.Events()) got.push_back(sim::Trace::Format(e));
    EXPECT_EQ(got, want);
    Nb().Out(0x60, 0xF4);  // the keyboard's answer comes later, for the handler to take
    EXPECT_EQ(Nb().InSame(0x80, 0xFF, 5), 0u) << "nor while the keyboard handler has something coming";
    for (int i = 0; i < 2000; i++) Nb().In(0x80);
    uint64_t left = Nb().clock.UsBeforeCheck();
    EXPECT_EQ(Nb().InSame(0x80, 0xFF, 0xFFFFFFFF), left);
    EXPECT_THROW(Nb().In(0x80), sim::Hang);
}

// The second EC's status, read at once where the EC tells until when it
// holds: the same answers, trace and clock as one read at a time, across
// IBF clearing and OBF setting as a reply comes.
TEST_F(Bus, StatusReadsAtOnceAreAsManySingleReads)
{
    sim::Notebook single(sim::Machine{}, {});
    single.trace.KeepEvents(true);
    Nb().trace.KeepEvents(true);
    const int kReads = 60;
    for (sim::Notebook* nb : {&single, &Nb()}) nb->Out(0x6C, sim::SecondEc::kCmdProject);
    std::vector<uint8_t> want;
    for (int i = 0; i < kReads; i++) want.push_back(single.In(0x6C));
    std::vector<uint8_t> got;
    uint32_t atOnce = 0;
    while (got.size() < kReads) {
        got.push_back(Nb().In(0x6C));
        uint32_t n = Nb().InSame(0x6C, got.back(), static_cast<uint32_t>(kReads - got.size()));
        atOnce += n;
        got.insert(got.end(), n, got.back());
    }
    EXPECT_EQ(got, want);
    EXPECT_GT(atOnce, 10u) << "the busy and idle spells were read at once";
    EXPECT_NE(want.front(), want.back()) << "the status changed on the way";
    EXPECT_EQ(Nb().clock.NowUs(), single.clock.NowUs());
    std::vector<std::string> wantTrace, gotTrace;
    for (const auto& e : single.trace.Events()) wantTrace.push_back(sim::Trace::Format(e));
    for (const auto& e : Nb().trace.Events()) gotTrace.push_back(sim::Trace::Format(e));
    EXPECT_EQ(gotTrace, wantTrace);
    EXPECT_EQ(Nb().InSame(0x6C, static_cast<uint8_t>(~got.back()), 5), 0u) << "not another answer";
    Nb().In(0x68);  // a data read may change the status
    EXPECT_EQ(Nb().InSame(0x6C, got.back(), 5), 0u) << "not before the status is read again";
}

// With realtime on, reads made at once stop at the next catch-up with the
// wall clock, where the next read on its own waits for it (and a stop can be seen).
TEST_F(Bus, ReadsAtOnceStopAtTheWallClocksCatchUp)
{
    Nb().clock.SetRealtime(true);
    Nb().In(0x80);
    uint64_t left = Nb().clock.UsBeforeCheck();
    EXPECT_LT(left, 2000u);
    EXPECT_EQ(Nb().InSame(0x80, 0xFF, 0xFFFFFFFF), left);
    EXPECT_EQ(Nb().InSame(0x80, 0xFF, 0xFFFFFFFF), 0u);
    Nb().In(0x80);
    EXPECT_GT(Nb().clock.UsBeforeCheck(), 0u);
}

TEST_F(Bus, HeldBitsShowOnTheirPortOnlyAndRunOut)
{
    Nb().HoldBits(0x6C, sim::kStatusIbf | sim::kStatusObf, 2);
    EXPECT_EQ(InByte(0x66), 0x00);
    EXPECT_EQ(InByte(0x6C), 0x03);
    EXPECT_EQ(InByte(0x68) & 0x00, 0x00);
    EXPECT_EQ(InByte(0x6C), 0x03);
    EXPECT_EQ(InByte(0x6C), 0x00);
}

}  // namespace
