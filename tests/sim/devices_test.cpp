// The devices behind the ports, driven by bare port reads and writes with
// the notebook's clock stepped between them.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/notebook_fixture.h"

namespace {

// Status bit 0: the device has a byte waiting at its data port.
constexpr uint8_t kObf = 0x01;
// Status bit 1: the device has not yet taken the byte last written to it.
constexpr uint8_t kIbf = 0x02;

class Devices : public testing_support::NotebookTest {
protected:
    // This moves simulated time, so waiting ten seconds costs the test no real wait.
    void Wait(uint64_t us) { Nb().clock.Advance(us); }

    // Reads a reply the way a patient host would: wait for OBF, take the byte.
    std::string ReadReply(uint16_t status, uint16_t data, size_t max = 64)
    {
        // Reading a port moves the clock too, so polling alone is enough for a reply to come due.
        // The count starts again for each byte, and when it runs out the bytes so far are
        // returned.
        std::string out;
        for (size_t i = 0; i < max; i++) {
            int polls = 0;
            while ((InByte(status) & kObf) == 0) {
                if (++polls > 1000) return out;
            }
            out += static_cast<char>(InByte(data));
        }
        return out;
    }

    // A plain function pointer, so the lambdas passed in must capture nothing.
    sim::Machine WithFaults(void (*set)(sim::Faults&))
    {
        sim::Machine m;
        set(m.faults);
        return m;
    }
};

// ---- main EC -----------------------------------------------------------

TEST_F(Devices, MainEcReadCommandOffersTheRamByte)
{
    sim::Machine m;
    // The read of address 0xDE below must return this value.
    m.bChipCode = 0x85;
    Boot(m);
    EXPECT_EQ(InByte(0x66), 0x00) << "idle: nothing offered, ready to take a byte";
    OutByte(0x66, 0x80);
    EXPECT_EQ(InByte(0x66) & kIbf, kIbf) << "a written byte is not taken at once";
    Wait(10);
    EXPECT_EQ(InByte(0x66), 0x00);
    OutByte(0x62, 0xDE);
    Wait(20);
    // Compared whole, not masked: the address byte has been taken as well as the answer offered.
    EXPECT_EQ(InByte(0x66), kObf);
    EXPECT_EQ(InByte(0x62), 0x85);
    EXPECT_EQ(InByte(0x66) & kObf, 0) << "reading the data port takes the byte";
    EXPECT_EQ(InByte(0x62), 0x85) << "the data port keeps its last byte";
}

TEST_F(Devices, MainEcWriteCommandAndPowerRequests)
{
    // Command, address, value: 0x99 lands at 0x40. Writes sent without a wait between them still
    // arrive in order.
    OutByte(0x66, 0x81);
    OutByte(0x62, 0x40);
    OutByte(0x62, 0x99);
    EXPECT_EQ(Nb().MainEcDevice().Ram()[0x40], 0x99);

    OutByte(0x66, 0x97);
    OutByte(0x62, 0x00);
    EXPECT_TRUE(Nb().MainEcDevice().PowerRequests().empty()) << "cold boot needs its two data bytes";
    OutByte(0x62, 0x03);
    OutByte(0x66, 0x95);
    EXPECT_EQ(Nb().MainEcDevice().PowerRequests(), (std::vector<std::string>{"cold_boot", "shutdown"}));

    // A new command starts afresh: an unfinished cold boot is dropped.
    OutByte(0x66, 0x97);
    OutByte(0x66, 0x80);
    // This is now the address of the read command. Had the cold boot still been open, 0x10 would
    // have counted as its first data byte and no answer would be offered.
    OutByte(0x62, 0x10);
    Wait(20);
    EXPECT_EQ(InByte(0x66) & kObf, kObf);
    EXPECT_EQ(Nb().MainEcDevice().PowerRequests().size(), 2u);
}

TEST_F(Devices, SilentMainEcNeverOffersAByte)
{
    Boot(WithFaults([](sim::Faults& f) { f.bMainEcSilent = true; }));
    OutByte(0x66, 0x80);
    OutByte(0x62, 0x10);
    Wait(1000000);
    EXPECT_EQ(InByte(0x66) & kObf, 0);
    // With no byte ever offered, the data port reads 0xFF.
    EXPECT_EQ(InByte(0x62), 0xFF);
    OutByte(0x66, 0x95);
    EXPECT_EQ(Nb().MainEcDevice().PowerRequests(), std::vector<std::string>{"shutdown"}) << "it still takes commands";
}

TEST_F(Devices, HeldInputBufferLastsTheGivenPolls)
{
    Nb().HoldBits(0x66, kIbf, 3);
    EXPECT_EQ(InByte(0x66), kIbf);
    EXPECT_EQ(InByte(0x66), kIbf);
    EXPECT_EQ(InByte(0x66), kIbf);
    // The three held polls are used up, so the fourth shows the real status.
    EXPECT_EQ(InByte(0x66), 0x00);

    Nb().HoldBits(0x64, kIbf, 2);
    EXPECT_EQ(InByte(0x64), kIbf);
    EXPECT_EQ(InByte(0x60), 0x00) << "data reads do not count";
    EXPECT_EQ(InByte(0x64), kIbf);
    EXPECT_EQ(InByte(0x64), 0x00);
}

// ---- second EC, normal mode ------------------------------------------------

TEST_F(Devices, SecondEcAnswersItsQueriesEndedByDollar)
{
    sim::Machine m;
    m.project = "ABC";
    m.version = "05";
    Boot(m);
    EXPECT_EQ(InByte(0x6C), 0x00);
    OutByte(0x6C, 0x92);
    // ReadReply would take up to 64 bytes and stops when no more come, so this also shows that the
    // reply ends at the dollar.
    EXPECT_EQ(ReadReply(0x6C, 0x68), "ABC$");
    EXPECT_EQ(InByte(0x6C) & kObf, 0) << "nothing after the dollar";
    EXPECT_EQ(InByte(0x68), '$');
    OutByte(0x6C, 0x93);
    EXPECT_EQ(ReadReply(0x6C, 0x68), "05$");

    // Commands it does not know, and data bytes, are ignored.
    OutByte(0x6C, 0x55);
    // 0x92 is a query on the command port 0x6C; on the data port it must not start a reply.
    OutByte(0x68, 0x92);
    Wait(100);
    EXPECT_EQ(InByte(0x6C) & kObf, 0);
    EXPECT_FALSE(Nb().SecondEcDevice().FlashMode());
}

TEST_F(Devices, SecondEcRepliesComeAtTheirPace)
{
    sim::Machine m;
    m.project = "XY";
    Boot(m);
    OutByte(0x6C, 0x92);
    // There is no Wait before the loop: the status reads themselves carry the clock to the first
    // byte.
    uint64_t sent = NowUs();
    int polls = 0;
    while ((InByte(0x6C) & kObf) == 0) polls++;
    EXPECT_GE(NowUs() - sent, sim::SecondEc::kReplyByteUs);
    EXPECT_GT(polls, 0);
    EXPECT_EQ(InByte(0x68), 'X');
    EXPECT_EQ(InByte(0x6C) & kObf, 0) << "the next byte follows later";
    // The second byte's time runs from the taking of the first, so one more interval is enough.
    Wait(sim::SecondEc::kReplyByteUs);
    EXPECT_EQ(InByte(0x6C) & kObf, kObf);
    EXPECT_EQ(InByte(0x68), 'Y');
}

TEST_F(Devices, SecondEcTextIsBytesAsTheyAre)
{
    sim::Machine m;
    // The length is given because a plain C string would end at the zero byte. The text holds a
    // dollar of its own, so the first dollar in a reply need not be the last.
    m.project = std::string("A\0\xE9\xFF$Z", 6);
    m.version = "";
    Boot(m);
    OutByte(0x6C, 0x92);
    EXPECT_EQ(ReadReply(0x6C, 0x68), std::string("A\0\xE9\xFF$Z$", 7));
    OutByte(0x6C, 0x93);
    // An empty text still gets its closing dollar.
    EXPECT_EQ(ReadReply(0x6C, 0x68), "$");
}

TEST_F(Devices, SecondEcNewCommandDropsTheRestOfAReply)
{
    sim::Machine m;
    m.project = "LONGPROJECTNAME";
    m.version = "1";
    Boot(m);
    OutByte(0x6C, 0x92);
    // Stopping after four bytes leaves "PROJECTNAME$" unread, and none of it may show up in the
    // next reply.
    EXPECT_EQ(ReadReply(0x6C, 0x68, 4), "LONG");
    OutByte(0x6C, 0x93);
    EXPECT_EQ(ReadReply(0x6C, 0x68), "1$");
}

TEST_F(Devices, SilentSecondEcNeverOffersAByte)
{
    Boot(WithFaults([](sim::Faults& f) { f.bSecondEcSilent = true; }));
    OutByte(0x6C, 0x92);
    Wait(1000000);
    // IBF is clear here, which tells a silent EC from a stuck one.
    EXPECT_EQ(InByte(0x6C), 0x00) << "it takes the command but never answers";
    EXPECT_EQ(InByte(0x68), 0xFF);
}

TEST_F(Devices, StuckSecondEcNeverTakesAByte)
{
    Boot(WithFaults([](sim::Faults& f) { f.bSecondEcStuck = true; }));
    EXPECT_EQ(InByte(0x6C) & kIbf, kIbf);
    OutByte(0x6C, 0x92);
    Wait(10000000);
    EXPECT_EQ(InByte(0x6C), kIbf) << "the query was never taken, so no reply";
    // 0xDC would switch a working EC to flash mode.
    OutByte(0x6C, 0xDC);
    EXPECT_FALSE(Nb().SecondEcDevice().FlashMode());
}

// ---- keyboard controller ---------------------------------------------------

TEST_F(Devices, KbcControllerCommands)
{
    EXPECT_EQ(InByte(0x64), 0x00);
    OutByte(0x64, 0xAD);
    EXPECT_EQ(InByte(0x64) & kIbf, kIbf);
    // IBF stays set for this long after a write; the command's effect is checked after it has
    // cleared.
    Wait(sim::Kbc::kTakeByteUs);
    EXPECT_EQ(InByte(0x64), 0x00);
    EXPECT_FALSE(Nb().KbcDevice().GetState().keyboardInterface);
    OutByte(0x64, 0xAE);
    EXPECT_TRUE(Nb().KbcDevice().GetState().keyboardInterface);
    OutByte(0x64, 0x20);  // not modelled: ignored
    Wait(100);
    EXPECT_EQ(InByte(0x64) & kObf, 0);
}

TEST_F(Devices, KbcDeviceCommandsAreAnsweredOverTheWire)
{
    // The keyboard stops scanning at once, but its 0xFA comes after kDeviceReplyUs, so the state
    // can be checked before the answer is there.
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
    // The keyboard was stopped above and the mouse just now, so this one byte shows which of them
    // it reached: scanning is back and reporting stays off.
    OutByte(0x60, 0xF4);
    EXPECT_TRUE(Nb().KbcDevice().GetState().keyboardScanning);
    EXPECT_FALSE(Nb().KbcDevice().GetState().mouseReporting);
    // Two commands are unanswered, one from the mouse and one from the keyboard, so two reply
    // times have to pass.
    Wait(2 * sim::Kbc::kDeviceReplyUs);
    EXPECT_EQ(InByte(0x60), 0xFA);
    EXPECT_EQ(InByte(0x60), 0xFA);

    // A controller command between 0xD4 and the byte cancels the routing.
    OutByte(0x64, 0xD4);
    OutByte(0x64, 0xAE);
    OutByte(0x60, 0xF4);
    // The mouse was already off; had 0xF4 still gone to it, it would be on again.
    EXPECT_FALSE(Nb().KbcDevice().GetState().mouseReporting);

    OutByte(0x60, 0xEE);  // a command the keyboard does not know
    Wait(2 * sim::Kbc::kDeviceReplyUs);
    // This 0xFA answers the 0xF4 sent before; the unknown command gets the 0xFE behind it. Answers
    // come in the order of the commands.
    EXPECT_EQ(InByte(0x60), 0xFA);
    EXPECT_EQ(InByte(0x60), 0xFE);
}

TEST_F(Devices, SilentKeyboardAndMouseTakeCommandsButNeverAnswer)
{
    Boot(WithFaults([](sim::Faults& f) {
        f.bKeyboardSilent = true;
        f.bMouseSilent = true;
    }));
    OutByte(0x60, 0xF5);
    OutByte(0x64, 0xD4);
    OutByte(0x60, 0xF5);
    Wait(1000000);
    // Neither bit is set: the controller took the bytes, and no answer is waiting.
    EXPECT_EQ(InByte(0x64), 0x00);
    EXPECT_TRUE(Nb().KbcDevice().GetState().keyboardScanning) << "a silent device does not act on commands";
    EXPECT_TRUE(Nb().KbcDevice().GetState().mouseReporting);
}

TEST_F(Devices, StuckKbcKeepsItsInputBufferFull)
{
    Boot(WithFaults([](sim::Faults& f) { f.bKbcStuck = true; }));
    EXPECT_EQ(InByte(0x64) & kIbf, kIbf);
    OutByte(0x64, 0xAD);
    OutByte(0x60, 0xF5);
    Wait(10000000);
    // Only IBF shows even after ten simulated seconds, so neither write was taken; the two states
    // below confirm that 0xAD and 0xF5 had no effect.
    EXPECT_EQ(InByte(0x64), kIbf);
    EXPECT_TRUE(Nb().KbcDevice().GetState().keyboardInterface);
    EXPECT_TRUE(Nb().KbcDevice().GetState().keyboardScanning);
}

}  // namespace
