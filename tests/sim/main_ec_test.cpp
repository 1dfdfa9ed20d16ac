// The main EC on its ports 0x62 and 0x66: commands, replies, power requests.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/sim/device_fixture.h"

namespace device_test {
namespace {

// Talks to the main EC by port reads and writes and judges it by its status bits, data byte, RAM
// and list of power requests. A command goes to 0x66 and its parameters to 0x62. A reply is
// announced by kObf in 0x66 and fetched from 0x62. Time is virtual and moves with port accesses
// and waits, so a test has to wait before it looks for a reply.
class MainEc : public DeviceTest {};

TEST_F(MainEc, MainEcReadCommandOffersTheRamByte)
{
    sim::Machine m;
    // The boot puts the chip code into EC RAM at 0xDE, so read command 0x80 with address 0xDE must
    // offer 0x85.
    m.mainEc.chipCode = 0x85;
    Boot(m);
    EXPECT_EQ(InByte(0x66), 0x00) << "idle: nothing offered, ready to take a byte";
    OutByte(0x66, 0x80);
    EXPECT_EQ(InByte(0x66) & kIbf, kIbf) << "a written byte is not taken at once";
    Wait(10);
    EXPECT_EQ(InByte(0x66), 0x00);
    OutByte(0x62, 0xDE);
    Wait(20);
    EXPECT_EQ(InByte(0x66), kObf);
    EXPECT_EQ(InByte(0x62), 0x85);
    EXPECT_EQ(InByte(0x66) & kObf, 0) << "reading the data port takes the byte";
    EXPECT_EQ(InByte(0x62), 0x85) << "the data port keeps its last byte";
}

TEST_F(MainEc, MainEcWriteCommandAndPowerRequests)
{
    OutByte(0x66, 0x81);
    OutByte(0x62, 0x40);
    OutByte(0x62, 0x99);
    EXPECT_EQ(Nb().MainEcDevice().Ram()[0x40], 0x99);

    // Cold boot is recorded with its second data byte, while shutdown (0x95) needs none.
    OutByte(0x66, 0x97);
    OutByte(0x62, 0x00);
    EXPECT_TRUE(Nb().MainEcDevice().PowerRequests().empty()) << "cold boot needs its two data bytes";
    OutByte(0x62, 0x03);
    OutByte(0x66, 0x95);
    EXPECT_EQ(Nb().MainEcDevice().PowerRequests(), (std::vector<std::string>{"cold_boot", "shutdown"}));

    // A new command starts afresh: an unfinished cold boot is dropped.
    OutByte(0x66, 0x97);
    // Were the cold boot still pending, 0x10 would count as its data. Here it is the address for
    // the read command, so a byte is offered and the list stays at two.
    OutByte(0x66, 0x80);
    OutByte(0x62, 0x10);
    Wait(20);
    EXPECT_EQ(InByte(0x66) & kObf, kObf);
    EXPECT_EQ(Nb().MainEcDevice().PowerRequests().size(), 2u);
}

TEST_F(MainEc, SilentMainEcNeverOffersAByte)
{
    Boot(WithFaults([](sim::Faults& f) { f.mainEc.silent = true; }));
    OutByte(0x66, 0x80);
    OutByte(0x62, 0x10);
    Wait(1000000);
    EXPECT_EQ(InByte(0x66) & kObf, 0);
    EXPECT_EQ(InByte(0x62), 0xFF);
    OutByte(0x66, 0x95);
    EXPECT_EQ(Nb().MainEcDevice().PowerRequests(), std::vector<std::string>{"shutdown"}) << "it still takes commands";
}

TEST_F(MainEc, WithoutTheEcsTheirPortsReadFFAndTakeNothing)
{
    sim::Machine m = WithFaults([](sim::Faults& f) { f.ecsAbsent = true; });
    // With this code a stray answer would read 0x85 and stand out from the 0xFF of an absent port.
    m.mainEc.chipCode = 0x85;
    Boot(m);
    for (uint16_t port : {0x62, 0x66, 0x68, 0x6C}) EXPECT_EQ(InByte(port), 0xFF) << "port " << port;
    OutByte(0x66, 0x80);
    OutByte(0x62, 0xDE);
    OutByte(0x66, 0x95);
    OutByte(0x6C, 0xDC);
    Wait(1000000);
    for (uint16_t port : {0x62, 0x66, 0x68, 0x6C}) EXPECT_EQ(InByte(port), 0xFF) << "port " << port;
    EXPECT_TRUE(Nb().MainEcDevice().PowerRequests().empty());
    EXPECT_FALSE(Nb().SecondEcDevice().FlashMode());
}

TEST_F(MainEc, HeldInputBufferLastsTheGivenPolls)
{
    // No byte was written, so kIbf comes from the hold alone, and each read of 0x66 uses up one of
    // the three.
    Nb().HoldBits(0x66, kIbf, 3);
    EXPECT_EQ(InByte(0x66), kIbf);
    EXPECT_EQ(InByte(0x66), kIbf);
    EXPECT_EQ(InByte(0x66), kIbf);
    EXPECT_EQ(InByte(0x66), 0x00);

    Nb().HoldBits(0x64, kIbf, 2);
    EXPECT_EQ(InByte(0x64), kIbf);
    EXPECT_EQ(InByte(0x60), 0x00) << "data reads do not count";
    EXPECT_EQ(InByte(0x64), kIbf);
    EXPECT_EQ(InByte(0x64), 0x00);
}

}  // namespace
}  // namespace device_test
