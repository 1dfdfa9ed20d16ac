// The port primitives: their bounds, pauses and results, read off the trace
// in notebook time.
#include <climits>
#include <string>

#include "controllers/ports.h"
#include "platform/platform.h"
#include "tests/support/notebook_fixture.h"

namespace {

using testing_support::Event;
using testing_support::Kind;

// The fixture builds a simulated notebook from a sim::Machine, and the tests call the port
// primitives against it and then read back the trace of reads, writes, delays and text. Time in
// these tests is the simulated clock: a port access adds 1 µs and a 1 ms pause adds 1000 µs, so
// the expected durations can be exact sums. Boot replaces the notebook, which is why some tests
// call it several times to start again with an empty trace.
class Ports : public testing_support::NotebookTest {
protected:
    // Takes a plain function pointer, so callers can pass a lambda only if it captures nothing.
    // The faults are set before Boot because the notebook is built from the machine description.
    void BootWith(void (*set)(sim::Faults&))
    {
        sim::Machine m;
        set(m.faults);
        Boot(m);
    }


    // Every busy poll is followed by exactly one pause of 1 ms.
    void ExpectPollPausePattern(uint16_t statusPort)
    {
        const auto& ev = Events();
        // The last event is left out because it has no successor to compare with.
        for (size_t i = 0; i + 1 < ev.size(); i++) {
            // Consecutive identical reads are merged into one event with a count, so a count above
            // 1 on a busy status means that two polls ran with no pause between them.
            if (ev[i].kind == Kind::In && ev[i].a == statusPort && (ev[i].b & kStatusIbf)) {
                ASSERT_EQ(ev[i].count, 1u) << "two polls without a pause at event " << i;
                ASSERT_EQ(ev[i + 1].kind, Kind::Delay) << "event " << i;
                ASSERT_EQ(ev[i + 1].a, 1u);
            }
        }
    }
};

// ---- the paced waits: 20,001 polls and 20,001 pauses, then the write ------

struct PacedCase {
    const char* name;
    // Runs after Boot, on the notebook just built. It is empty where the stuck faults already keep
    // the status port busy.
    void (*stick)(sim::Notebook&);
    int16_t (*send)(uint8_t);
    uint16_t statusPort;
    uint16_t writePort;
};

const PacedCase kPaced[] = {
    {"sendcmd6C", [](sim::Notebook&) {}, sendcmd6C, 0x6C, 0x6C},
    {"senddataWait", [](sim::Notebook& nb) { nb.HoldBits(0x66, sim::kStatusIbf, UINT32_MAX); }, senddataWait, 0x66, 0x62},
    {"sendcmd64", [](sim::Notebook&) {}, sendcmd64, 0x64, 0x64},
};

TEST_F(Ports, PacedWaitsWriteAnywayAtTheirBound)
{
    for (const PacedCase& c : kPaced) {
        SCOPED_TRACE(c.name);
        sim::Machine m;
        m.faults.secondEc.stuck = true;
        m.faults.kbc.stuck = true;
        Boot(m);
        c.stick(Nb());
        uint64_t t0 = NowUs();
        // The result is 1 although the device stayed busy throughout, so a caller cannot learn of
        // the time-out from it.
        EXPECT_EQ(c.send(0xA5), 1);
        EXPECT_EQ(ReadsOf(c.statusPort), 20001u);
        EXPECT_EQ(DelayedMs(), 20001u);
        ExpectPollPausePattern(c.statusPort);
        EXPECT_EQ(Writes(), (std::vector<std::pair<uint16_t, uint32_t>>{{c.writePort, 0xA5}}));
        EXPECT_EQ(Events().back().kind, Kind::Out) << "the write comes last";
        // 20,001 pauses of 1000 µs, 20,001 status reads of 1 µs and one write of 1 µs make
        // 20,021,002 µs.
        EXPECT_EQ(NowUs() - t0, 20001u * 1000 + 20001 + 1);
    }
}

TEST_F(Ports, PacedWaitsWriteAtOnceWhenReadyAndAfterTheBusyPolls)
{
    for (const PacedCase& c : kPaced) {
        SCOPED_TRACE(c.name);
        Boot(sim::Machine{});
        EXPECT_EQ(c.send(0x11), 1);
        EXPECT_EQ(ReadsOf(c.statusPort), 1u);
        EXPECT_EQ(DelayedMs(), 0u);
        EXPECT_EQ(WrittenTo(c.writePort), std::vector<uint32_t>{0x11});
    }
    // Busy for a while: one pause per busy poll.
    Boot(sim::Machine{});
    Nb().HoldBits(0x66, sim::kStatusIbf, 7);
    senddataWait(0x22);
    // Seven reads are held busy and the eighth finds the bit clear, which gives 8 reads but only 7
    // pauses.
    EXPECT_EQ(ReadsOf(0x66), 8u);
    EXPECT_EQ(DelayedMs(), 7u);
    ExpectPollPausePattern(0x66);

    Boot(sim::Machine{});
    Nb().HoldBits(0x64, sim::kStatusIbf, 20000);
    sendcmd64(0xAD);
    EXPECT_EQ(ReadsOf(0x64), 20001u);
    EXPECT_EQ(DelayedMs(), 20000u) << "ready on the last poll: no pause after it";
    // The controller acted on 0xAD, the command that disables the keyboard interface, so the byte
    // arrived as a command and not merely as a traced write.
    EXPECT_FALSE(Nb().KbcDevice().GetState().keyboardInterface);
}

// ---- the counted waits: 30,001 polls, no pause -----------------------------

TEST_F(Ports, CountedReadsTakeTheDataPortAfter30001Polls)
{
    const struct {
        const char* name;
        int16_t (*read)();
        uint16_t statusPort;
        uint16_t dataPort;
    } cases[] = {
        {"readbyte", readbyte, 0x66, 0x62},
        {"readbyte68", readbyte68, 0x6C, 0x68},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Machine m;
        // A silent EC offers no reply, so the wait for a byte runs to its bound.
        m.faults.mainEc.silent = true;
        m.faults.secondEc.silent = true;
        Boot(m);
        uint64_t t0 = NowUs();
        EXPECT_EQ(c.read(), 0xFF);
        EXPECT_EQ(ReadsOf(c.statusPort), 30001u);
        EXPECT_EQ(ReadsOf(c.dataPort), 1u);
        EXPECT_EQ(DelayedMs(), 0u);
        EXPECT_EQ(Events().back().a, c.dataPort);
        EXPECT_TRUE(Writes().empty());
        // 30,001 status reads and one data read at 1 µs each.
        EXPECT_EQ(NowUs() - t0, 30002u) << "no time base but the port reads";
    }
}

TEST_F(Ports, CountedReadsTakeAWaitingByte)
{
    sim::Machine m;
    m.mainEc.chipCode = 0x85;
    m.secondEc.project = "Q";
    Boot(m);
    OutByte(0x66, 0x80);
    OutByte(0x62, 0xDE);
    // Gives the EC time to prepare its reply, so that readbyte finds it on the first poll. The
    // 0x6C query below has no such pause and needs several polls.
    delay(1);
    ClearTrace();
    EXPECT_EQ(readbyte(), 0x85);
    EXPECT_EQ(ReadsOf(0x66), 1u);

    OutByte(0x6C, 0x92);
    ClearTrace();
    EXPECT_EQ(readbyte68(), 'Q');
    EXPECT_GT(ReadsOf(0x6C), 1u) << "the reply comes a few microseconds later";
    EXPECT_LT(ReadsOf(0x6C), 30001u);
    EXPECT_EQ(DelayedMs(), 0u);
}

TEST_F(Ports, SendcmdShowsItsCountAt60_13)
{
    Nb().HoldBits(0x66, sim::kStatusIbf, UINT32_MAX);
    // Colour 14 should reappear as attribute 0x0E in each text event, which shows that the count
    // is printed without setting a colour of its own.
    SetFgColor(14);
    EXPECT_EQ(sendcmd(0x80), 1);
    std::vector<Event> texts = TextEvents();
    ASSERT_EQ(texts.size(), 30001u);
    for (size_t i = 0; i < texts.size(); i++) {
        ASSERT_EQ(texts[i].a, 60u);
        ASSERT_EQ(texts[i].b, 13u);
        ASSERT_EQ(texts[i].text, std::to_string(i + 1));
    }
    EXPECT_EQ(texts.back().text, "30001");
    EXPECT_EQ(texts.back().c, 0x0Eu) << "in the current colours";
    EXPECT_EQ(ReadsOf(0x66), 30001u);
    EXPECT_EQ(DelayedMs(), 0u);
    EXPECT_EQ(WrittenTo(0x66), std::vector<uint32_t>{0x80});
    EXPECT_EQ(Events().back().kind, Kind::Out);
    EXPECT_EQ(Cells(60, 13, 6), "30001 ");

    // A shorter count overwrites only the leading digits.
    Nb().HoldBits(0x66, sim::kStatusIbf, 12);
    // Without this the 30,001 texts of the first call would be counted again. The screen keeps its
    // digits, which the last check relies on.
    ClearTrace();
    sendcmd(0x95);
    EXPECT_EQ(TextEvents().size(), 12u);
    EXPECT_EQ(TextEvents().back().text, "12");
    EXPECT_EQ(Cells(60, 13, 6), "12001 ");
}

TEST_F(Ports, SendcmdShowsNothingWhenTheEcIsReady)
{
    // Puts the cursor at a known cell away from column 60, so that a stray move to the count's
    // position would show.
    GotoCell(5, 5);
    EXPECT_EQ(sendcmd(0x80), 1);
    EXPECT_TRUE(TextEvents().empty());
    EXPECT_EQ(Cells(60, 13, 5), "     ");
    EXPECT_EQ(ReadsOf(0x66), 1u);
    EXPECT_EQ(WrittenTo(0x66), std::vector<uint32_t>{0x80});
    EXPECT_EQ(Nb().screen.Col(), 5) << "the cursor stays where it was";
}

TEST_F(Ports, SenddataPollsWithoutPause)
{
    Nb().HoldBits(0x66, sim::kStatusIbf, 40);
    EXPECT_EQ(senddata(0x10), 0);
    EXPECT_EQ(ReadsOf(0x66), 41u);
    EXPECT_EQ(DelayedMs(), 0u);
    EXPECT_TRUE(TextEvents().empty());
    EXPECT_EQ(WrittenTo(0x62), std::vector<uint32_t>{0x10});

    // Our bound: an EC that never takes the byte gets it after 30,001 polls.
    Boot(sim::Machine{});
    Nb().HoldBits(0x66, sim::kStatusIbf, UINT32_MAX);
    // senddata returns 0 both when the EC took the byte and when the wait ran out, unlike
    // senddataWait, which returns 1.
    EXPECT_EQ(senddata(0x03), 0);
    EXPECT_EQ(ReadsOf(0x66), 30001u);
    EXPECT_EQ(WrittenTo(0x62), std::vector<uint32_t>{0x03});
}

// ---- senddata68: bounded by the seconds clock ------------------------------

class Senddata68 : public Ports {
protected:
    // Starts each test with a second EC that stays busy, so senddata68 can only end by the clock.
    // A test that needs a ready EC boots again.
    void SetUp() override
    {
        sim::Machine m;
        m.faults.secondEc.stuck = true;
        Boot(m);
    }
};

TEST_F(Senddata68, WritesWhenTheEcTakesTheByte)
{
    Boot(sim::Machine{});
    OutByte(0x6C, 0x55);  // the EC is busy for a moment with it
    ClearTrace();
    EXPECT_EQ(senddata68(0x5A), 0);
    EXPECT_GE(ReadsOf(0x6C), 2u);
    EXPECT_EQ(DelayedMs(), 0u);
    EXPECT_EQ(WrittenTo(0x68), std::vector<uint32_t>{0x5A});
}

TEST_F(Senddata68, TimesOutOnlyWhenTheClockShows16SecondsMore)
{
    uint64_t t0 = NowUs();
    // The jumps add up: the clock is 15 seconds ahead after 100 µs and 16 after 200 µs. The wait
    // must survive the first and end within 10 µs of the second.
    Nb().clock.AddSecondsJump(t0 + 100, 15);
    Nb().clock.AddSecondsJump(t0 + 200, 1);
    EXPECT_EQ(senddata68(0x5A), kSendTimeout);
    EXPECT_GE(NowUs(), t0 + 200) << "15 seconds is not yet a time-out";
    EXPECT_LT(NowUs(), t0 + 210);
    EXPECT_TRUE(WrittenTo(0x68).empty());
    EXPECT_TRUE(Writes().empty());
}

TEST_F(Senddata68, TimesOutBetween15And16SecondsOfNotebookTime)
{
    // The wait polls for millions of microseconds without a pause, so keeping its events would
    // take a great deal of memory for nothing.
    Nb().trace.KeepEvents(false);
    uint64_t t0 = NowUs();
    EXPECT_EQ(senddata68(0x5A), kSendTimeout);
    uint64_t waited = NowUs() - t0;
    // The clock counts whole seconds. A wait begun just before a tick sees a difference of 16
    // after little more than 15 s, one begun just after a tick needs nearly the full 16 s.
    EXPECT_GT(waited, 15000000u);
    EXPECT_LE(waited, 16000001u);
}

TEST_F(Senddata68, WaitsOnThroughAClockThatStepsBackwards)
{
    uint64_t t0 = NowUs();
    // Relative to the start the clock reads -5, then -1005, then +15, then +16. A negative
    // difference must not count as a time-out.
    Nb().clock.AddSecondsJump(t0 + 100, -5);
    Nb().clock.AddSecondsJump(t0 + 200, -1000);
    Nb().clock.AddSecondsJump(t0 + 300, 1020);  // 15 s ahead of the start
    Nb().clock.AddSecondsJump(t0 + 400, 1);     // 16 s ahead
    EXPECT_EQ(senddata68(0x5A), kSendTimeout);
    EXPECT_GE(NowUs(), t0 + 400);
    EXPECT_LT(NowUs(), t0 + 410);
    EXPECT_TRUE(Writes().empty());
}

TEST_F(Senddata68, DifferenceIsTakenAcrossTheWrapOfTheSecondsCounter)
{
    uint64_t t0 = NowUs();
    // Sets the counter to INT32_MAX - 10. Adding 15 then wraps it to INT32_MIN + 4, yet the
    // difference modulo 2^32 is still 15, and 16 after the next jump. Comparing the raw counts
    // would go wrong here.
    Nb().clock.AddSecondsJump(0, static_cast<int64_t>(INT32_MAX) - 10 - ClockSeconds());
    Nb().clock.AddSecondsJump(t0 + 100, 15);  // wraps to a negative count
    Nb().clock.AddSecondsJump(t0 + 200, 1);
    EXPECT_EQ(senddata68(0x5A), kSendTimeout);
    EXPECT_GE(NowUs(), t0 + 200);
    EXPECT_LT(NowUs(), t0 + 210);
}

// ---- what the passes learn of the second EC ---------------------------------

TEST_F(Ports, SecondEcWaitsThatRunOutAreRecordedUntilReset)
{
    const struct {
        const char* name;
        void (*fault)(sim::Faults&);
        void (*transfer)();
        bool timedOut;
    } cases[] = {
        {"sendcmd6C ready", [](sim::Faults&) {}, [] { sendcmd6C(0x93); }, false},
        {"sendcmd6C stuck", [](sim::Faults& f) { f.secondEc.stuck = true; }, [] { sendcmd6C(0x93); }, true},
        {"readbyte68 answered", [](sim::Faults&) {}, [] { sendcmd6C(0x92); readbyte68(); }, false},
        {"readbyte68 silent", [](sim::Faults& f) { f.secondEc.silent = true; }, [] { readbyte68(); }, true},
        {"senddata68 ready", [](sim::Faults&) {}, [] { senddata68(1); }, false},
        {"senddata68 stuck", [](sim::Faults& f) { f.secondEc.stuck = true; }, [] { senddata68(1); }, true},
        // The other channels keep their waits to themselves.
        {"readbyte silent", [](sim::Faults& f) { f.mainEc.silent = true; }, [] { readbyte(); }, false},
        {"sendcmd64 stuck", [](sim::Faults& f) { f.kbc.stuck = true; }, [] { sendcmd64(0xAD); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootWith(c.fault);
        // The flag lives in a global, so it is cleared for a known start before each transfer.
        ResetPorts();
        c.transfer();
        // The leading :: selects the global state instead of the fixture class of the same name.
        EXPECT_EQ(::Ports.bSecondEcTimedOut, c.timedOut ? 1 : 0);
        ResetPorts();
        EXPECT_EQ(::Ports.bSecondEcTimedOut, 0);
    }
    sim::Machine m;
    m.faults.secondEc.silent = true;
    Boot(m);
    ResetPorts();
    readbyte68();
    // This command gets through because a silent EC still takes bytes; only its replies are
    // missing.
    sendcmd6C(0x92);
    EXPECT_EQ(::Ports.bSecondEcTimedOut, 1) << "a later transfer that went well does not clear it";
}

// ---- OBFEmpty -----------------------------------------------------------

TEST_F(Ports, OBFEmptyReturns1AtTheFirstFreePoll)
{
    // Despite its name, the function waits for the input-buffer-full bit at 0x64 to clear, as the
    // holds below show.
    EXPECT_EQ(OBFEmpty(), 1);
    EXPECT_EQ(ReadsOf(0x64), 1u);
    EXPECT_EQ(DelayedMs(), 0u);
    EXPECT_TRUE(Writes().empty());

    // Across the groups of 10,000 polls, up to the very last poll.
    const uint32_t held[] = {1, 9999, 10000, 10001, 149999};
    for (uint32_t n : held) {
        SCOPED_TRACE(n);
        Boot(sim::Machine{});
        Nb().trace.KeepEvents(false);
        Nb().HoldBits(0x64, sim::kStatusIbf, n);
        uint64_t t0 = NowUs();
        EXPECT_EQ(OBFEmpty(), 1);
        // Each busy poll costs 1 µs plus a 1000 µs pause, and the final free poll 1 µs: for n =
        // 10,000 that is 10,010,001 µs.
        EXPECT_EQ(NowUs() - t0, n * 1001ull + 1);
    }
}

TEST_F(Ports, OBFEmptyGivesUpAfterAbout150Seconds)
{
    BootWith([](sim::Faults& f) { f.kbc.stuck = true; });
    uint64_t t0 = NowUs();
    EXPECT_EQ(OBFEmpty(), 0);
    // The bound is exactly 150,000 polls, each followed by a pause, with no further poll at the
    // end. With 149,999 busy polls the last one still succeeds.
    EXPECT_EQ(ReadsOf(0x64), 150000u);
    EXPECT_EQ(DelayedMs(), 150000u);
    ExpectPollPausePattern(0x64);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(NowUs() - t0, 150000u * 1001);

    Boot(sim::Machine{});
    Nb().HoldBits(0x64, sim::kStatusIbf, 150000);
    EXPECT_EQ(OBFEmpty(), 0) << "150,000 busy polls is the bound";
    // The first call used up all 150,000 held reads, so this one finds the port free at once.
    EXPECT_EQ(OBFEmpty(), 1);
}

}  // namespace
