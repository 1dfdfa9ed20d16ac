// Keyboard and mouse quieting, interrupt masks, the key read and the cursor.
#include <climits>

#include "controllers/keyboard.h"
#include "controllers/ports.h"
#include "platform/platform.h"
#include "tests/support/notebook_fixture.h"

namespace {

using testing_support::Event;
using testing_support::Kind;
using Writes_t = std::vector<std::pair<uint16_t, uint32_t>>;

// Each test starts on a default notebook with IRQ1 masked. A test that needs a fault, keys or
// another mask boots again through BootWith, and the counts after that expect a trace that starts
// afresh.
class Keyboard : public testing_support::NotebookTest {
protected:
    void SetUp() override { BootWith([](sim::Machine&) {}); }

    // IRQ1 masked, as the flasher keeps it while it talks to the keyboard.
    void BootWith(void (*set)(sim::Machine&))
    {
        sim::Machine m;
        // Set before the test's own changes, so that a test can still replace the whole mask.
        m.picMaster.mask |= 0x02;
        set(m);
        Boot(m);
    }

    // Times of the writes of value to port.
    std::vector<uint64_t> WriteTimes(uint16_t port, uint32_t value)
    {
        std::vector<uint64_t> out;
        for (const Event& e : Events()) {
            if (e.kind == Kind::Out && e.a == port && e.b == value) out.push_back(e.us);
        }
        return out;
    }

    const sim::Kbc::State& Kbd() { return Nb().KbcDevice().GetState(); }
};

TEST_F(Keyboard, MaskChangesTouchOnlyTheirBit)
{
    // The values cover both bits clear (0x00, 0xED), both set (0xFF) and one of them set (0x02,
    // 0x10), so a change that toggles a bit or writes a fixed mask is caught.
    const uint8_t masks[] = {0x00, 0xFF, 0xB8, 0x8F, 0x02, 0x10, 0xED};
    for (uint8_t mask : masks) {
        SCOPED_TRACE(int(mask));
        sim::Machine m;
        m.picMaster.mask = mask;
        m.picSlave.mask = mask;
        Boot(m);
        DisableIrq1();
        EXPECT_EQ(Nb().PicMaster().Mask(), mask | 0x02);
        EnableIrq1();
        EXPECT_EQ(Nb().PicMaster().Mask(), mask & 0xFD);
        DisableIrq12();
        EXPECT_EQ(Nb().PicSlave().Mask(), mask | 0x10);
        EXPECT_EQ(Writes(), (Writes_t{{0x21, mask | 0x02u}, {0x21, mask & 0xFDu}, {0xA1, mask | 0x10u}}));
        // Each change reads the register just before writing it.
        const auto& ev = Events();
        // A mask remembered from an earlier call would miss bits changed since, so each write must
        // directly follow a read of the same port.
        for (size_t i = 0; i < ev.size(); i++) {
            if (ev[i].kind != Kind::Out) continue;
            ASSERT_GT(i, 0u);
            EXPECT_EQ(ev[i - 1].kind, Kind::In);
            EXPECT_EQ(ev[i - 1].a, ev[i].a);
        }
    }
}

TEST_F(Keyboard, DisableKbdSendsOneF5ToAKeyboardThatAnswers)
{
    EXPECT_EQ(DisableKbd(), 0xFA);
    EXPECT_EQ(Writes(), (Writes_t{{0x60, 0xF5}}));
    EXPECT_FALSE(Kbd().keyboardScanning);
    // A byte written to port 60h without a prefix goes to the keyboard, so the mouse must stay as
    // it was.
    EXPECT_TRUE(Kbd().mouseReporting);
    EXPECT_EQ(ReadsOf(0x60), 1u);
    EXPECT_EQ(Events().back().a, 0x60u) << "ends with reading the answer";
}

TEST_F(Keyboard, DisableKbdTriesThreeTimesAbout10SecondsApart)
{
    BootWith([](sim::Machine& m) { m.faults.kbc.keyboardSilent = true; });
    uint64_t t0 = NowUs();
    DisableKbd();
    std::vector<uint64_t> times = WriteTimes(0x60, 0xF5);
    // Stops the test here if a try is missing, before the gaps are worked out.
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(Writes().size(), 3u);
    for (size_t i = 1; i < times.size(); i++) {
        EXPECT_GE(times[i] - times[i - 1], 10000000u);
        EXPECT_LT(times[i] - times[i - 1], 10100000u);
    }
    // The gaps cover only the waits between tries; 30 s in all shows that the third try waits for
    // its answer too.
    EXPECT_GE(NowUs() - t0, 30000000u);
    EXPECT_LT(NowUs() - t0, 30300000u);
    EXPECT_EQ(ReadsOf(0x60), 0u) << "no byte came, none was read";
}

TEST_F(Keyboard, DisableKbdWritesNothingWhileTheControllerIsStuck)
{
    BootWith([](sim::Machine& m) { m.faults.kbc.stuck = true; });
    uint64_t t0 = NowUs();
    DisableKbd();
    EXPECT_TRUE(Writes().empty());
    // Three waits of 150000 reads, about 1 ms apart, make the 450 s checked below. The command may
    // be written only once the input buffer is empty, which never happens here.
    EXPECT_EQ(ReadsOf(0x64), 3u * 150000);
    uint64_t waited = NowUs() - t0;
    EXPECT_GE(waited, 450000000u);
    EXPECT_LT(waited, 451000000u);
}

TEST_F(Keyboard, DisableMouseSendsD4ThenF5)
{
    EXPECT_EQ(DisableMouse(), 0xFA);
    // 0xD4 tells the controller to pass the next byte on port 60h to the mouse.
    EXPECT_EQ(Writes(), (Writes_t{{0x64, 0xD4}, {0x60, 0xF5}}));
    EXPECT_FALSE(Kbd().mouseReporting);
    EXPECT_TRUE(Kbd().keyboardScanning);

    BootWith([](sim::Machine& m) { m.faults.kbc.mouseSilent = true; });
    DisableMouse();
    // The prefix holds for one byte only, so each try must send it again.
    EXPECT_EQ(Writes(), (Writes_t{{0x64, 0xD4}, {0x60, 0xF5}, {0x64, 0xD4}, {0x60, 0xF5}, {0x64, 0xD4}, {0x60, 0xF5}}));
    std::vector<uint64_t> times = WriteTimes(0x60, 0xF5);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[2] - times[1], 10000000u);
    EXPECT_LT(times[2] - times[1], 10100000u);
}

TEST_F(Keyboard, DisableMouseWithoutD4WhenOnlyTheSecondWaitSucceeds)
{
    // The first OBFEmpty of the try runs to its bound; the second finds the
    // input buffer empty at once.
    Nb().HoldBits(0x64, sim::kStatusIbf, 150000);
    DisableMouse();
    EXPECT_EQ(Writes(), (Writes_t{{0x60, 0xF5}}));
    // One wait that runs out takes 150000 polls of 1 ms; the 10 ms of room would not hold a
    // second.
    EXPECT_GE(DelayedMs(), 150000u);
    EXPECT_LT(DelayedMs(), 150010u) << "the second wait and the answer take next to nothing";
    // Without 0xD4 the command reaches the keyboard.
    EXPECT_FALSE(Kbd().keyboardScanning);
    EXPECT_TRUE(Kbd().mouseReporting);
}

TEST_F(Keyboard, DisableMouseGivesUpAfterThreeStuckTries)
{
    BootWith([](sim::Machine& m) { m.faults.kbc.stuck = true; });
    // Only times and the controller's state are checked, so the events of some 900 s of polling
    // need not be kept in memory.
    Nb().trace.KeepEvents(false);
    uint64_t t0 = NowUs();
    DisableMouse();
    uint64_t waited = NowUs() - t0;
    EXPECT_GE(waited, 900000000u) << "two waits of about 150 s in each of three tries";
    EXPECT_LT(waited, 902000000u);
    EXPECT_TRUE(Kbd().mouseReporting);
}

TEST_F(Keyboard, EnableKbdSendsF4Once)
{
    BootWith([](sim::Machine& m) { m.kbc.keyboardScanning = false; });
    EXPECT_EQ(EnableKbd(), 0xFA);
    EXPECT_EQ(Writes(), (Writes_t{{0x60, 0xF4}}));
    EXPECT_TRUE(Kbd().keyboardScanning);

    BootWith([](sim::Machine& m) { m.faults.kbc.keyboardSilent = true; });
    uint64_t t0 = NowUs();
    EnableKbd();
    EXPECT_EQ(Writes(), (Writes_t{{0x60, 0xF4}})) << "once, answered or not";
    // One wait of about 10 s for the answer, where DisableKbd with its three tries takes 30 s.
    EXPECT_GE(NowUs() - t0, 10000000u);
    EXPECT_LT(NowUs() - t0, 10100000u);

    // The first wait fails, the second succeeds: still one 0xF4.
    BootWith([](sim::Machine&) {});
    Nb().HoldBits(0x64, sim::kStatusIbf, 150000);
    EnableKbd();
    EXPECT_EQ(Writes(), (Writes_t{{0x60, 0xF4}}));

    BootWith([](sim::Machine& m) { m.faults.kbc.stuck = true; });
    Nb().HoldBits(0x64, sim::kStatusIbf, 0);
    t0 = NowUs();
    EnableKbd();
    EXPECT_TRUE(Writes().empty()) << "all three waits failed";
    EXPECT_GE(NowUs() - t0, 450000000u);
    EXPECT_LT(NowUs() - t0, 451000000u) << "three waits, no fourth";
    EXPECT_EQ(ReadsOf(0x64), 3u * 150000);
}

TEST_F(Keyboard, ControllerCommandsThroughSendcmd64)
{
    sendcmd64(0xAD);
    EXPECT_FALSE(Kbd().keyboardInterface);
    sendcmd64(0xAE);
    EXPECT_TRUE(Kbd().keyboardInterface);
    // Both commands go to port 64h alone, with no data byte on port 60h.
    EXPECT_EQ(Writes(), (Writes_t{{0x64, 0xAD}, {0x64, 0xAE}}));
}

TEST_F(Keyboard, GetScanCodeReadsOneKey)
{
    BootWith([](sim::Machine& m) {
        m.keys = "yY\rn";
        // Replaces the fixture's mask: bit 1 is clear in 0xB8, so IRQ1 is open and the keys can
        // arrive.
        m.picMaster.mask = 0xB8;
    });
    EXPECT_EQ(GetScanCode(), kScanY);
    // "Y" is the same key as "y": the scan code names the key, not the character.
    EXPECT_EQ(GetScanCode(), kScanY);
    EXPECT_EQ(GetScanCode(), 0x1C);
    EXPECT_EQ(GetScanCode(), 0x31);
    EXPECT_THROW(GetScanCode(), sim::Hang) << "no key left";
}

TEST_F(Keyboard, GetScanCodeWithIrq1MaskedHangs)
{
    BootWith([](sim::Machine& m) {
        m.keys = "y";
        m.picMaster.mask = 0xB8;
    });
    DisableIrq1();
    // The simulator throws Hang where the wait would never end. The key is not used up by it, so
    // the call after EnableIrq1 still finds it.
    EXPECT_THROW(GetScanCode(), sim::Hang);
    EnableIrq1();
    EXPECT_EQ(GetScanCode(), kScanY);
}

TEST_F(Keyboard, DiscardTypeAheadEmptiesTheControllerAndTheBiosBuffer)
{
    BootWith([](sim::Machine& m) {
        m.keysAhead = "yy";
        m.keys = "n";
    });
    OutByte(0x60, 0xF4);  // its answer waits in the controller...
    delay(1);
    OutByte(0x60, 0xF4);  // ...and the keyboard sends the next 1 ms after it
    delay(1);
    // Drops the writes and delays of the set-up, so that the counts below are those of
    // DiscardTypeAhead alone.
    ClearTrace();
    DiscardTypeAhead();
    EXPECT_EQ(InByte(0x64) & kStatusObf, 0);
    // Two reads, one for each answer to the two 0xF4 above.
    EXPECT_EQ(ReadsOf(0x60), 2u);
    EXPECT_EQ(BiosKeyWaiting(), 0);
    EXPECT_EQ(Nb().Snapshot().keysAhead, "");
    EXPECT_EQ(Nb().Snapshot().keys, "n") << "keys not yet typed are not touched";
    // 0x31 is the "n" typed later; a leftover "y" would show up here as kScanY.
    EXPECT_EQ(ReadAnswerKey(), 0x31);

    // Nothing waiting: one look at the controller, no pause.
    BootWith([](sim::Machine&) {});
    DiscardTypeAhead();
    EXPECT_EQ(ReadsOf(0x64), 1u);
    EXPECT_EQ(ReadsOf(0x60), 0u);
    EXPECT_EQ(DelayedMs(), 0u);
}

TEST_F(Keyboard, DiscardTypeAheadStopsAtItsBoundWhenTheControllerNeverEmpties)
{
    // Held for far more reads than the 20 allowed, so only the bound can end the loop.
    Nb().HoldBits(0x64, kStatusObf, 1000);
    DiscardTypeAhead();
    EXPECT_EQ(ReadsOf(0x60), 20u);
    EXPECT_EQ(ReadsOf(0x64), 20u);
    EXPECT_EQ(DelayedMs(), 0u) << "port reads time the wait for each next byte, never a pause";
}

TEST_F(Keyboard, ReadAnswerKeyOpensIrq1OnlyForTheKeyAfterTheTypeAheadIsGone)
{
    BootWith([](sim::Machine& m) {
        m.keysAhead = "y";
        m.keys = "y";
    });
    EXPECT_EQ(ReadAnswerKey(), kScanY);
    std::vector<std::string> order;
    for (const Event& e : Events()) {
        // Bit 1 of the value written to port 21h is IRQ1: set closes it, clear opens it.
        if (e.kind == Kind::Out && e.a == 0x21) order.push_back(e.b & 0x02 ? "mask" : "unmask");
        if (e.kind == Kind::Key) order.push_back("key");
    }
    // The first "key" comes before "unmask": the early key is taken from the BIOS buffer while
    // IRQ1 is still closed.
    EXPECT_EQ(order, (std::vector<std::string>{"key", "unmask", "key", "mask"})) << "the early key is read away first";
    EXPECT_EQ(Nb().Snapshot().keys, "");
    EXPECT_TRUE(Nb().PicMaster().Mask() & 0x02);

    // The question waits: an early key is no answer.
    BootWith([](sim::Machine& m) { m.keysAhead = "yy"; });
    // Both early keys are thrown away and no other follows, so the wait must hang rather than take
    // a "y" typed before the question.
    EXPECT_THROW(ReadAnswerKey(), sim::Hang);
}

TEST_F(Keyboard, CursorShapes)
{
    SetCursorType(0);
    // 0x2B is 0x0B with bit 5 set, which hides the cursor on a VGA; the scan lines stay the same.
    EXPECT_EQ(Nb().Snapshot().cursorShape, (std::array<uint8_t, 2>{0x2B, 0x0C}));
    SetCursorType(1);
    EXPECT_EQ(Nb().Snapshot().cursorShape, (std::array<uint8_t, 2>{0x0B, 0x0C}));
    std::vector<std::string> lines;
    for (const Event& e : Events()) lines.push_back(sim::Trace::Format(e));
    // Both lines carry time 0, so setting the shape must take no simulated time.
    EXPECT_EQ(lines, (std::vector<std::string>{"0 cursor 2B 0C", "0 cursor 0B 0C"}));
}

}  // namespace
