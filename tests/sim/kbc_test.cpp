// The keyboard controller with its keyboard and mouse on 0x60 and 0x64.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/sim/device_fixture.h"

namespace device_test {
namespace {

class Kbc : public DeviceTest {};

TEST_F(Kbc, KbcControllerCommands)
{
    EXPECT_EQ(InByte(0x64), 0x00);
    OutByte(0x64, 0xAD);
    EXPECT_EQ(InByte(0x64) & kIbf, kIbf);
    Wait(sim::Kbc::kTakeByteUs);
    EXPECT_EQ(InByte(0x64), 0x00);
    EXPECT_FALSE(Nb().KbcDevice().GetState().keyboardInterface);
    OutByte(0x64, 0xAE);
    EXPECT_TRUE(Nb().KbcDevice().GetState().keyboardInterface);
    OutByte(0x64, 0x20);  // not modelled: ignored
    Wait(100);
    EXPECT_EQ(InByte(0x64) & kObf, 0);
}

TEST_F(Kbc, KbcDeviceCommandsAreAnsweredOverTheWire)
{
    OutByte(0x21, 0xBA);  // IRQ1 masked: the BIOS takes nothing
    OutByte(0x60, 0xF5);
    EXPECT_FALSE(Nb().KbcDevice().GetState().keyboardScanning);
    EXPECT_TRUE(Nb().KbcDevice().GetState().mouseReporting);
    EXPECT_EQ(InByte(0x64) & kObf, 0) << "the answer takes its time";
    Wait(sim::Kbc::kDeviceReplyUs);
    EXPECT_EQ(InByte(0x64) & kObf, kObf);
    EXPECT_EQ(InByte(0x60), 0xFA);
    EXPECT_EQ(InByte(0x64) & kObf, 0);

    // 0xD4 sends the next data byte to the mouse, and only the next.
    OutByte(0x64, 0xD4);
    OutByte(0x60, 0xF5);
    EXPECT_FALSE(Nb().KbcDevice().GetState().mouseReporting);
    OutByte(0x60, 0xF4);
    EXPECT_TRUE(Nb().KbcDevice().GetState().keyboardScanning);
    EXPECT_FALSE(Nb().KbcDevice().GetState().mouseReporting);
    Wait(2 * sim::Kbc::kDeviceReplyUs);
    EXPECT_EQ(InByte(0x60), 0xFA);
    EXPECT_EQ(InByte(0x60), 0xFA);

    // A controller command between 0xD4 and the byte cancels the routing.
    OutByte(0x64, 0xD4);
    OutByte(0x64, 0xAE);
    OutByte(0x60, 0xF4);
    EXPECT_FALSE(Nb().KbcDevice().GetState().mouseReporting);

    OutByte(0x60, 0xEE);  // a command the keyboard does not know
    Wait(2 * sim::Kbc::kDeviceReplyUs);
    EXPECT_EQ(InByte(0x60), 0xFA);
    EXPECT_EQ(InByte(0x60), 0xFE);
}

TEST_F(Kbc, TheBiosTakesWhatTheKeyboardSendsWhileIrq1IsOpen)
{
    // Open (0xB8, the default): the keyboard's answer goes to the BIOS, which drops it.
    OutByte(0x60, 0xF4);
    Wait(sim::Kbc::kDeviceReplyUs);
    EXPECT_EQ(InByte(0x64) & kObf, 0);
    EXPECT_EQ(Nb().PeekKey(), -1) << "an acknowledge is no key";

    // The mouse's answer is IRQ12's, and waits for the program.
    OutByte(0x64, 0xD4);
    OutByte(0x60, 0xF4);
    Wait(sim::Kbc::kDeviceReplyUs);
    EXPECT_EQ(InByte(0x64) & kObf, kObf);
    EXPECT_EQ(InByte(0x60), 0xFA);

    // Masked, the answer waits; opened again, the BIOS takes it at once.
    OutByte(0x21, 0xBA);
    OutByte(0x60, 0xF5);
    Wait(sim::Kbc::kDeviceReplyUs);
    EXPECT_EQ(InByte(0x64) & kObf, kObf);
    OutByte(0x21, 0xB8);
    EXPECT_EQ(InByte(0x64) & kObf, 0);

    // One due later is taken when it comes, not before.
    OutByte(0x60, 0xF4);
    EXPECT_EQ(InByte(0x64) & kObf, 0);
    OutByte(0x21, 0xBA);
    Wait(sim::Kbc::kDeviceReplyUs);
    EXPECT_EQ(InByte(0x64) & kObf, kObf);
    EXPECT_EQ(InByte(0x60), 0xFA);
}

TEST_F(Kbc, SilentKeyboardAndMouseTakeCommandsButNeverAnswer)
{
    Boot(WithFaults([](sim::Faults& f) {
        f.kbc.keyboardSilent = true;
        f.kbc.mouseSilent = true;
    }));
    OutByte(0x60, 0xF5);
    OutByte(0x64, 0xD4);
    OutByte(0x60, 0xF5);
    Wait(1000000);
    EXPECT_EQ(InByte(0x64), 0x00);
    EXPECT_TRUE(Nb().KbcDevice().GetState().keyboardScanning) << "a silent device does not act on commands";
    EXPECT_TRUE(Nb().KbcDevice().GetState().mouseReporting);
}

TEST_F(Kbc, StuckKbcKeepsItsInputBufferFull)
{
    Boot(WithFaults([](sim::Faults& f) { f.kbc.stuck = true; }));
    EXPECT_EQ(InByte(0x64) & kIbf, kIbf);
    OutByte(0x64, 0xAD);
    OutByte(0x60, 0xF5);
    Wait(10000000);
    EXPECT_EQ(InByte(0x64), kIbf);
    EXPECT_TRUE(Nb().KbcDevice().GetState().keyboardInterface);
    EXPECT_TRUE(Nb().KbcDevice().GetState().keyboardScanning);
}

}  // namespace
}  // namespace device_test
