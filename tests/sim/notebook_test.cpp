// The notebook as a whole: boot from a machine description, the snapshot
// saved after a run, the clock, the BIOS key queue and the hang watchdog.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "sim/keys.h"
#include "tests/support/notebook_fixture.h"

namespace {

using testing_support::Event;
using testing_support::Kind;

// Boots the notebook from a sim::Machine, works it through the platform calls, then checks device
// state, the snapshot or the virtual clock. A snapshot is itself a Machine, so booting from it
// carries RAM, masks and screen into the next run. A wait that nothing can end surfaces as a
// sim::Hang exception instead of a stuck test. The scan code and heap tests need no boot.
class Notebook : public testing_support::NotebookTest {};

TEST_F(Notebook, BootsTheDevicesFromTheMachine)
{
    sim::Machine m;
    m.mainEc.acAdapter = false;
    m.mainEc.chipCode = 0x85;
    // Bit 0 of 0x10 conflicts with acAdapter being false, so 0xFF comes out as 0xFE. Address 0x50
    // has no such rival and keeps 0x12.
    m.mainEc.ecRam = {{0x10, 0xFF}, {0x50, 0x12}};
    m.picMaster.mask = 0x00;
    m.picSlave.mask = 0x10;
    m.flashSize = 65536;
    // Ten bytes for a 65536-byte chip: index 9 is the last one supplied, index 10 the first one
    // filled with 0xFF.
    Boot(m, std::vector<uint8_t>(10, 0x00));

    auto& ram = Nb().MainEcDevice().Ram();
    EXPECT_EQ(ram[0x10], 0xFE) << "ac_adapter decides bit 0, ec_ram the rest";
    EXPECT_EQ(ram[0xDE], 0x85);
    EXPECT_EQ(ram[0x50], 0x12);
    EXPECT_EQ(InByte(0x21), 0x00);
    EXPECT_EQ(InByte(0xA1), 0x10);
    ASSERT_EQ(Nb().Flash().size(), 65536u);
    EXPECT_EQ(Nb().Flash()[9], 0x00);
    EXPECT_EQ(Nb().Flash()[10], 0xFF) << "a short flash file is erased beyond its end";
}

TEST_F(Notebook, SnapshotBringsTheMachineUpToDate)
{
    sim::Machine m;
    m.keys = "yn";
    // Bit 1 of 0xB8 is clear, so IRQ1 is open; with it masked, BiosReadKey would throw.
    m.picMaster.mask = 0xB8;
    Boot(m);
    EXPECT_EQ(BiosReadKey(), 0x15);
    // 0xBA is 0xB8 with bit 1 set, which masks IRQ1 while the keyboard commands go out. The old
    // mask comes back further down and is what the snapshot must show.
    OutByte(0x21, 0xBA);
    OutByte(0xA1, 0x9F);
    // 0xAD closes the keyboard interface and 0xAE reopens it, while 0xF5 in between stops the
    // keyboard's own reports. These are two separate states, so the snapshot shows the interface
    // on and scanning off.
    OutByte(0x64, 0xAD);
    delay(1);
    OutByte(0x60, 0xF5);
    delay(5);
    OutByte(0x64, 0xAE);
    BiosSetCursor(0x2B, 0x0C);
    OutByte(0x21, 0xB8);
    GotoCell(3, 2);
    ConWrite("hi");
    OutByte(0x66, 0x95);

    sim::Machine after = Nb().Snapshot();
    EXPECT_EQ(after.keys, "n") << "a run consumes what it reads";
    EXPECT_EQ(after.picMaster.mask, 0xB8);
    EXPECT_EQ(after.picSlave.mask, 0x9F);
    EXPECT_FALSE(after.kbc.keyboardScanning);
    EXPECT_TRUE(after.kbc.keyboardInterface);
    EXPECT_TRUE(after.kbc.mouseReporting);
    EXPECT_EQ(after.cursorShape, (std::array<uint8_t, 2>{0x2B, 0x0C}));
    EXPECT_EQ(after.mainEc.powerRequests, std::vector<std::string>{"shutdown"});
    ASSERT_TRUE(after.screen.has_value());
    // GotoCell counts from 1 and rows from 0, so column 3 of row 2 is rows[1] after two blanks.
    // Two characters then move the cursor from column 3 to 5.
    EXPECT_EQ(after.screen->rows[1].substr(0, 4), "  hi");
    EXPECT_EQ(after.screen->cursorCol, 5);

    // The next boot starts from what the last one left, screen included.
    Boot(after);
    EXPECT_EQ(Cells(3, 2, 2), "hi");
    EXPECT_EQ(Nb().screen.Col(), 5);
    EXPECT_EQ(InByte(0xA1), 0x9F);
    EXPECT_FALSE(Nb().KbcDevice().GetState().keyboardScanning);
    EXPECT_TRUE(Nb().Snapshot().mainEc.powerRequests.empty()) << "power requests are those of the last run";
}

TEST_F(Notebook, MainEcRamSurvivesTheSnapshot)
{
    sim::Machine m;
    m.mainEc.acAdapter = false;
    m.mainEc.ecRam = {{0x10, 0xFE}};
    Boot(m);
    // Command 0x81 writes the EC's RAM.
    OutByte(0x66, 0x81);
    // The first data byte is the address, the second the value stored there.
    OutByte(0x62, 0x33);
    OutByte(0x62, 0x44);
    sim::Machine after = Nb().Snapshot();
    EXPECT_FALSE(after.mainEc.acAdapter);
    EXPECT_EQ(after.mainEc.ecRam.at(0x10), 0xFE);
    EXPECT_EQ(after.mainEc.ecRam.at(0x33), 0x44);
    Boot(after);
    EXPECT_EQ(Nb().MainEcDevice().Ram()[0x10], 0xFE);
    EXPECT_EQ(Nb().MainEcDevice().Ram()[0x33], 0x44);
}

TEST_F(Notebook, EveryPortAccessCostsAMicrosecondAndUnmappedPortsFloat)
{
    uint64_t t0 = NowUs();
    EXPECT_EQ(InByte(0x80), 0xFF);
    EXPECT_EQ(InByte(0x3F8), 0xFF);
    OutByte(0x80, 0x12);  // goes nowhere
    // Two reads and one write make 3 microseconds. delay counts in milliseconds, so delay(5)
    // brings the total to 5003, and delay(0) adds nothing.
    EXPECT_EQ(NowUs() - t0, 3u);
    delay(5);
    EXPECT_EQ(NowUs() - t0, 5003u);
    delay(0);
    EXPECT_EQ(NowUs() - t0, 5003u);
}

TEST_F(Notebook, SecondsClockFollowsVirtualTimeAndItsJumps)
{
    // The next check holds only if the clock stands less than a millisecond past a whole second,
    // so a delay put in front of this line could break it.
    int32_t s0 = ClockSeconds();
    delay(999);
    EXPECT_EQ(ClockSeconds(), s0);
    delay(1);
    EXPECT_EQ(ClockSeconds(), s0 + 1);
    // Jump times are absolute, and registering one changes nothing yet. Ten port reads reach the
    // first jump (-100) and ten more the second (+30); the jumps add up, leaving -70.
    Nb().clock.AddSecondsJump(NowUs() + 10, -100);
    Nb().clock.AddSecondsJump(NowUs() + 20, 30);
    EXPECT_EQ(ClockSeconds(), s0 + 1);
    delay(0);
    for (int i = 0; i < 10; i++) InByte(0x80);
    EXPECT_EQ(ClockSeconds(), s0 + 1 - 100);
    for (int i = 0; i < 10; i++) InByte(0x80);
    EXPECT_EQ(ClockSeconds(), s0 + 1 - 70);
}

// Characters typed with and without shift on one key share its scan code, and 0 means that no key
// types the character.
TEST(ScanCodes, UsKeyboardKeys)
{
    const struct {
        uint8_t c;
        uint8_t scan;
    } cases[] = {
        {'y', 0x15}, {'Y', 0x15}, {'n', 0x31}, {'N', 0x31}, {'\r', 0x1C}, {'\n', 0x1C},
        {0x1B, 0x01}, {'1', 0x02}, {'!', 0x02}, {'0', 0x0B}, {'q', 0x10}, {'a', 0x1E},
        {'z', 0x2C}, {' ', 0x39}, {'/', 0x35}, {'?', 0x35}, {'\b', 0x0E}, {'\t', 0x0F},
        {0x00, 0}, {0x80, 0}, {0xE9, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(sim::ScanCodeOf(c.c), c.scan) << "char " << int(c.c);
}

TEST_F(Notebook, BiosKeysComeFromTheQueueThenFromTheSource)
{
    sim::Machine m;
    m.keys = std::string("Y\x80n", 3);
    m.picMaster.mask = 0x00;
    Boot(m);
    std::string outside = "\r";
    // The source gives one character per call and -1 once it has run dry. It supplies the third
    // key here, after the machine's own queue is used up, and its -1 makes the fourth read a hang.
    Nb().SetKeySource([&]() {
        if (outside.empty()) return -1;
        int c = outside[0];
        outside.erase(0, 1);
        return c;
    });
    EXPECT_EQ(BiosReadKey(), 0x15);
    EXPECT_EQ(BiosReadKey(), 0x31) << "a character no key types is passed over";
    EXPECT_EQ(BiosReadKey(), 0x1C);
    std::vector<uint32_t> keys;
    for (const Event& e : Events()) {
        // A key event carries the scan code in its field a. The skipped 0x80 must leave no event.
        if (e.kind == Kind::Key) keys.push_back(e.a);
    }
    EXPECT_EQ(keys, (std::vector<uint32_t>{0x15, 0x31, 0x1C}));
    EXPECT_THROW(BiosReadKey(), sim::Hang) << "no key left and none will come";
}

TEST_F(Notebook, KeyAwaitedWhereNoneCanComeIsAHang)
{
    sim::Machine m;
    m.keys = "yyy";
    m.picMaster.mask = 0x02;  // IRQ1 masked
    Boot(m);
    EXPECT_THROW(BiosReadKey(), sim::Hang);
    // The failed read must consume nothing, and a later step still reads the first of these keys.
    EXPECT_EQ(Nb().Snapshot().keys, "yyy");

    // With IRQ1 open again, the closed interface alone has to cause the next hang.
    OutByte(0x21, 0x00);
    OutByte(0x64, 0xAD);  // keyboard interface off
    delay(1);
    EXPECT_THROW(BiosReadKey(), sim::Hang);
    // Now the interface is open and the stopped reports alone stand in the way. 0xF4 turns them on
    // again, and the same read succeeds.
    OutByte(0x64, 0xAE);
    delay(1);
    OutByte(0x60, 0xF5);  // keyboard reports off
    delay(5);
    EXPECT_THROW(BiosReadKey(), sim::Hang);
    OutByte(0x60, 0xF4);
    delay(5);
    EXPECT_EQ(BiosReadKey(), 0x15);

    m.keys.clear();
    m.picMaster.mask = 0x00;
    Boot(m);  // no key source: standard input has ended
    EXPECT_THROW(BiosReadKey(), sim::Hang);
}

TEST_F(Notebook, WaitingOverAnHourWithNothingWrittenIsAHang)
{
    // Writes keep the watchdog away, however long the run.
    for (int i = 0; i < 5; i++) {
        // Five rounds of 1799 seconds come to 8995 seconds, well past an hour, but the write after
        // each round restarts the count.
        for (int k = 0; k < 1799; k++) delay(1000);
        OutByte(0x80, 0);
    }
    uint64_t t0 = NowUs();
    EXPECT_THROW(
        {
            for (;;) delay(1000);
        },
        sim::Hang);
    uint64_t waited = NowUs() - t0;
    // The loop advances a second at a time, so the moment of the hang is checked to within one
    // second either way.
    EXPECT_GT(waited, sim::Clock::kHangUs - 1000000);
    EXPECT_LE(waited, sim::Clock::kHangUs + 1000000);

    // Polling with no delay trips it as well.
    Boot(sim::Machine{});
    Nb().trace.KeepEvents(false);
    // A read moves the clock by one microsecond, so starting 10 short of the limit spares the loop
    // a run of kHangUs reads.
    Nb().clock.Advance(sim::Clock::kHangUs - 10);
    EXPECT_THROW(
        {
            for (;;) InByte(0x6C);
        },
        sim::Hang);
}

TEST(Heap, BlocksWithinTheBudget)
{
    sim::Heap heap(100000);
    // Handle 0 means failure. An empty block is refused, and so is 65536, one more than a block
    // can hold, although the budget would allow it.
    EXPECT_EQ(heap.Alloc(0), 0);
    EXPECT_EQ(heap.Alloc(65536), 0);
    uint16_t a = heap.Alloc(65535);
    ASSERT_NE(a, 0);
    EXPECT_EQ(heap.Size(a), 65535u);
    // New blocks are filled with 0xCC, so a caller cannot count on zeroed memory.
    EXPECT_EQ(heap.Data(a)[0], 0xCC);
    EXPECT_EQ(heap.Data(a)[65534], 0xCC);
    EXPECT_EQ(heap.Alloc(40000), 0) << "over the limit";
    // 65535 + 34465 = 100000 fills the budget to its last byte, so even one more byte is refused
    // below.
    uint16_t b = heap.Alloc(34465);
    ASSERT_NE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(heap.InUse(), 100000u);
    EXPECT_EQ(heap.Alloc(1), 0);

    heap.Free(a);
    EXPECT_EQ(heap.Data(a), nullptr);
    EXPECT_EQ(heap.Size(a), 0u);
    EXPECT_EQ(heap.InUse(), 34465u);
    // Freeing lowers the use but not the peak, which keeps the highest total reached.
    EXPECT_EQ(heap.Peak(), 100000u);
    EXPECT_EQ(heap.LiveBlocks(), 1u);
    heap.Free(a);  // twice: no effect
    heap.Free(0);
    heap.Free(999);
    EXPECT_EQ(heap.InUse(), 34465u);
    uint16_t c = heap.Alloc(100);
    EXPECT_NE(c, 0);
    EXPECT_EQ(heap.Data(999), nullptr);

    // A heap built without a limit takes 20 * 65535 = 1310700 bytes.
    sim::Heap unlimited;
    std::vector<uint16_t> handles;
    for (int i = 0; i < 20; i++) handles.push_back(unlimited.Alloc(65535));
    for (uint16_t h : handles) EXPECT_NE(h, 0);
}

TEST_F(Notebook, HeapLimitFaultReachesThePlatform)
{
    sim::Machine m;
    m.faults.heapLimit = 40000;
    Boot(m);
    // This leaves 40000 - 32768 = 7232 bytes, too few for a second block of the same size until
    // the first is freed.
    HBLOCK a = AllocBlock(32768);
    ASSERT_NE(a, kNoBlock);
    EXPECT_EQ(AllocBlock(32768), kNoBlock);
    FillBlock(a, 0x5A);
    PokeBlock(a, 32767, 0x01);
    EXPECT_EQ(PeekBlock(a, 0), 0x5A);
    EXPECT_EQ(PeekBlock(a, 32767), 0x01);
    FreeBlock(a);
    EXPECT_NE(AllocBlock(32768), kNoBlock);
}

TEST_F(Notebook, InterruptMaskRegisters)
{
    sim::Machine m;
    m.picMaster.mask = 0xB8;
    m.picSlave.mask = 0x8F;
    Boot(m);
    EXPECT_EQ(InByte(0x21), 0xB8);
    EXPECT_EQ(InByte(0xA1), 0x8F);
    EXPECT_EQ(InByte(0x20), 0x00);
    OutByte(0x20, 0x20);  // end of interrupt: not the mask
    OutByte(0x21, 0xBA);
    OutByte(0xA1, 0x9F);
    EXPECT_EQ(InByte(0x21), 0xBA);
    EXPECT_EQ(InByte(0xA1), 0x9F);
    EXPECT_EQ(Nb().PicMaster().Mask(), 0xBA);
    EXPECT_EQ(Nb().PicSlave().Mask(), 0x9F);
}

}  // namespace
