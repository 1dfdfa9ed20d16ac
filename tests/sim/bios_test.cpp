// The notebook's BIOS and DOS services as a program reaches them: the stop
// signal at the services, the waits, the keys with their characters, the
// time of day, standard output, the external tool, and what the outside
// hears of them.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "sim/bios.h"
#include "sim/notebook.h"

namespace {

using Kind = sim::Trace::Kind;

// What the outside was told, in order: "show F S" (force, start), "tool",
// "out TEXT".
class Heard : public sim::Outside {
public:
    void Show(bool force, bool start) override
    {
        // Each call becomes one string, so a single comparison checks order and arguments:
        // Show(true, false) gives "show 1 0".
        said.push_back(std::string("show ") + (force ? "1" : "0") + " " + (start ? "1" : "0"));
    }
    void ToolStarting() override { said.push_back("tool"); }
    void StdOut(const char* pb, size_t length) override { said.push_back("out " + std::string(pb, length)); }
    std::vector<std::string> said;
};

class BiosServices : public ::testing::Test {
protected:
    // The machine is a parameter so that a derived fixture can boot one of its own.
    explicit BiosServices(const sim::Machine& m = {}) : bios_(m, {}, &heard_) { nb_.trace.KeepEvents(true); }

    std::vector<sim::Trace::Event> EventsOf(Kind kind)
    {
        std::vector<sim::Trace::Event> out;
        for (const auto& e : nb_.trace.Events()) {
            if (e.kind == kind) out.push_back(e);
        }
        return out;
    }

    // Members are built in this order: heard_ must exist before bios_ is given its address, and
    // bios_ before nb_ binds to the notebook inside it.
    Heard heard_;
    sim::Bios bios_;
    sim::Notebook& nb_ = bios_.notebook;
};

TEST_F(BiosServices, AStopSignalEndsTheRunAtTheNextServiceBeforeItActs)
{
    bios_.Out(0x21, 0xBA);
    bios_.NoteSignal(SIGTERM);
    bios_.NoteSignal(SIGINT);
    EXPECT_EQ(bios_.StopSignal(), SIGTERM) << "the first signal stays";
    // Taken after the signals are noted, so a service that traced something or spent time before
    // it threw would show as a difference below.
    size_t events = nb_.trace.Events().size();
    uint64_t now = nb_.clock.NowUs();
    // Gives the signal a service was interrupted by, or 0 when it returned normally, which fails
    // the comparison with SIGTERM.
    auto signalOf = [](const std::function<void()>& service) {
        try {
            service();
        } catch (const sim::Interrupted& i) {
            return i.signal;
        }
        return 0;
    };
    // Throwing does not use the signal up: each service in turn is stopped by the same one.
    EXPECT_EQ(signalOf([&] { bios_.In(0x21); }), SIGTERM);
    EXPECT_EQ(signalOf([&] { bios_.Out(0x21, 0); }), SIGTERM);
    EXPECT_EQ(signalOf([&] { bios_.OutW(0xCFC, 0); }), SIGTERM);
    EXPECT_EQ(signalOf([&] { bios_.OutD(0xCF8, 0); }), SIGTERM);
    EXPECT_EQ(signalOf([&] { bios_.Pause(5); }), SIGTERM);
    EXPECT_EQ(signalOf([&] { bios_.ReadKey(); }), SIGTERM);
    EXPECT_EQ(nb_.trace.Events().size(), events) << "nothing reached the notebook";
    EXPECT_EQ(nb_.clock.NowUs(), now);
    // A look at the keys or the clock is no safe point.
    EXPECT_FALSE(bios_.KeyWaiting());
    EXPECT_FALSE(bios_.PeekKey());
    // Nothing is compared here; an Interrupted thrown by the call would itself fail the test.
    bios_.TimeOfDay();
}

TEST_F(BiosServices, AWaitInMicrosecondsLastsWholeMillisecondsAtLeastAsLongAsAsked)
{
    struct Case {
        uint32_t us;
        std::vector<uint32_t> pauses;
    };
    // Microseconds round up, so 1001 us takes 2 ms. A single pause lasts 65535 ms at most, so
    // 65536000 us is split into 65535 ms and 1 ms.
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {1000, {1}},
        {1001, {2}},
        {65535000, {65535}},
        {65536000, {65535, 1}},
    };
    for (const Case& c : cases) {
        // Clearing the events and what the outside heard lets each case count only its own pauses.
        nb_.trace.ClearEvents();
        heard_.said.clear();
        bios_.WaitUs(c.us);
        std::vector<uint32_t> pauses;
        for (const auto& e : EventsOf(Kind::Delay)) pauses.push_back(e.a);
        EXPECT_EQ(pauses, c.pauses) << c.us << " us";
        EXPECT_EQ(heard_.said, std::vector<std::string>(c.pauses.size(), "show 0 0"))
            << "a frame held back is drawn after each pause";
    }
}

class BiosKeysAhead : public BiosServices {
protected:
    // Static, because it is called to make the base class's argument, before this object's own
    // part exists.
    static sim::Machine Ahead()
    {
        sim::Machine m;
        m.keysAhead = "Yq ";
        return m;
    }
    BiosKeysAhead() : BiosServices(Ahead()) {}
};

TEST_F(BiosKeysAhead, AKeyComesWithItsScanCodeAndTheCharacterItTypes)
{
    // The characters as INT 16h gives them: a letter in lower case, whatever was typed.
    const sim::Bios::Key keys[] = {{0x15, 'y'}, {0x10, 'q'}, {0x39, ' '}};
    for (const sim::Bios::Key& want : keys) {
        std::optional<sim::Bios::Key> peeked = bios_.PeekKey();
        ASSERT_TRUE(peeked);
        EXPECT_EQ(peeked->scan, want.scan);
        EXPECT_EQ(peeked->character, want.character);
        EXPECT_TRUE(bios_.KeyWaiting()) << "a look leaves the key where it is";
        sim::Bios::Key read = bios_.ReadKey();
        EXPECT_EQ(read.scan, want.scan);
        EXPECT_EQ(read.character, want.character);
    }
    EXPECT_FALSE(bios_.PeekKey());
    // Three reads give three events; the looks at the same keys in between left none.
    EXPECT_EQ(EventsOf(Kind::Key).size(), 3u);
}

TEST_F(BiosServices, TheTimeOfDayFollowsTheClockToTheHundredth)
{
    // The clock boots at 1700000000 s: 22:13:20 of its day.
    struct Case {
        uint64_t atUs;
        uint16_t cx;
        uint16_t dx;
    };
    // CX holds hour and minute, DX second and hundredth, each a binary byte. At 1990000 us the
    // time is 22:13:21.99, so DX is 0x15 (21) and 0x63 (99). A part of a hundredth is dropped:
    // 9999 us still reads as .00.
    const Case cases[] = {
        {0, 0x160D, 0x1400},
        {9999, 0x160D, 0x1400},
        {10000, 0x160D, 0x1401},
        {1990000, 0x160D, 0x1563},
        {39 * 1000000ull + 990000, 0x160D, 0x3B63},
        {40 * 1000000ull, 0x160E, 0x0000},
    };
    for (const Case& c : cases) {
        // Advance takes a step, not a moment. The difference is unsigned, so the cases must stand
        // in rising order.
        nb_.clock.Advance(c.atUs - nb_.clock.NowUs());
        std::pair<uint16_t, uint16_t> t = bios_.TimeOfDay();
        EXPECT_EQ(t.first, c.cx) << c.atUs << " us";
        EXPECT_EQ(t.second, c.dx) << c.atUs << " us";
    }
    // 22:14:00 and 6360 s more: midnight, the day's first second.
    nb_.clock.AddSecondsJump(nb_.clock.NowUs(), 6360);
    EXPECT_EQ(bios_.TimeOfDay(), (std::pair<uint16_t, uint16_t>{0x0000, 0x0000}));
}

TEST_F(BiosServices, TheTimeOfDayHeldForAHundredthGoesWithAJumpOfTheSecondsWithinIt)
{
    std::pair<uint16_t, uint16_t> before = bios_.TimeOfDay();
    nb_.clock.AddSecondsJump(nb_.clock.NowUs(), 3600);
    std::pair<uint16_t, uint16_t> after = bios_.TimeOfDay();
    // The hour is the high byte of CX, so an hour more adds 0x0100: 0x160D becomes 0x170D. The
    // clock is not advanced between the two calls, only its seconds jump.
    EXPECT_EQ(after.first, before.first + 0x0100) << "an hour on, in the same hundredth";
    EXPECT_EQ(after.second, before.second);
}

TEST_F(BiosServices, StandardOutputIsShownInTextModeAndHandedOutAsWritten)
{
    // The same seven bytes are checked in three places: on the screen, in the trace, where the
    // bare LF gains a CR, and at the outside, which gets them unchanged.
    bios_.StdWrite("ab\ncd\r\n", 7);
    EXPECT_EQ(nb_.screen.RowBytes(1).substr(0, 3), "ab ");
    EXPECT_EQ(nb_.screen.RowBytes(2).substr(0, 3), "cd ");
    EXPECT_EQ(bios_.CursorCol(), 1);
    EXPECT_EQ(bios_.CursorRow(), 3) << "a bare LF goes back to column 1 too";
    std::vector<sim::Trace::Event> texts = EventsOf(Kind::Text);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "ab\r\ncd\r\n");
    EXPECT_EQ(heard_.said, std::vector<std::string>{"out ab\ncd\r\n"});
}

TEST_F(BiosServices, TheCursorIsPlacedOnTheScreenOnlyAndItsShapeTraced)
{
    // The last position on the screen is taken. Column 81 and row 0 lie outside it, and those
    // calls leave the cursor where it was.
    bios_.PlaceCursor(80, 25);
    bios_.PlaceCursor(81, 1);
    bios_.PlaceCursor(1, 0);
    EXPECT_EQ(bios_.CursorCol(), 80);
    EXPECT_EQ(bios_.CursorRow(), 25);
    bios_.SetCursorShape(0x20, 0x07);
    EXPECT_EQ(bios_.CursorShape(), (std::array<uint8_t, 2>{0x20, 0x07}));
    EXPECT_EQ(nb_.Snapshot().cursorShape, (std::array<uint8_t, 2>{0x20, 0x07}));
    // The one event comes from the shape; placing the cursor leaves no event of this kind.
    EXPECT_EQ(EventsOf(Kind::Cursor).size(), 1u);
    bios_.ScreenChanged();
    EXPECT_EQ(heard_.said, std::vector<std::string>{"show 0 1"}) << "a view not started starts";
}

TEST_F(BiosServices, AToolRunsThroughTheInterpreterWithTheOutsideToldAroundIt)
{
    const char* comspec = getenv("COMSPEC");
    // Copied, because changing the environment may invalidate what getenv returned. Afterwards the
    // pointer only tells whether the variable was set.
    std::string saved = comspec ? comspec : "";
    unsetenv("COMSPEC");
    EXPECT_TRUE(bios_.RunTool("exit 3")) << "executed, whatever the tool's own result";
    EXPECT_EQ(heard_.said, (std::vector<std::string>{"tool", "show 1 0"}));
    std::vector<sim::Trace::Event> runs = EventsOf(Kind::Run);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].text, "exit 3");

    // Cleared so that the check below shows the refused call alone: it is turned down before the
    // outside is told and before a run is traced.
    heard_.said.clear();
    EXPECT_FALSE(bios_.RunTool(std::string(124, 'x').c_str())) << "longer than a DOS command tail carries";
    EXPECT_TRUE(heard_.said.empty());
    EXPECT_EQ(EventsOf(Kind::Run).size(), 1u);

    setenv("COMSPEC", "/nonexistent/interpreter", 1);
    EXPECT_FALSE(bios_.RunTool("true")) << "no interpreter to execute";
    // The environment belongs to the whole test process, so COMSPEC is put back as it was, set or
    // unset.
    if (comspec) {
        setenv("COMSPEC", saved.c_str(), 1);
    } else {
        unsetenv("COMSPEC");
    }
}

}  // namespace
