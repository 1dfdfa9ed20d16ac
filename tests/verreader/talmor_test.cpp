// The version reader against the simulated notebook: its output byte for
// byte, its port traffic and its waits in notebook time.
#include <string>

#include "platform/platform.h"
#include "tests/support/notebook_fixture.h"
#include "verreader/talmor.h"

int ProgramMain(int iArgc, char** ppszArgv);

namespace {

using testing_support::Event;
using testing_support::Kind;

const testing_support::ResetsOnBoot kResets{talmor::ResetReader};

class VersionReader : public testing_support::NotebookTest {
protected:
    void BootWith(const std::string& project, const std::string& version, void (*adjust)(sim::Machine&) = nullptr)
    {
        sim::Machine m;
        m.secondEc.project = project;
        m.secondEc.version = version;
        if (adjust) adjust(m);
        Boot(m);
    }

    int16_t Run()
    {
        int16_t iStatus = talmor::RunVersionReader();
        EXPECT_EQ(iStatus, 0);
        return iStatus;
    }

    // Index of the first event writing value to port, from index from on.
    size_t FirstWrite(uint16_t port, int value = -1, size_t from = 0)
    {
        const auto& ev = Events();
        for (size_t i = from; i < ev.size(); i++) {
            if (ev[i].kind == Kind::Out && ev[i].a == port && (value < 0 || ev[i].b == static_cast<uint32_t>(value))) return i;
        }
        return ev.size();
    }

    // Reads of port between two event indexes.
    uint64_t ReadsBetween(uint16_t port, size_t from, size_t to)
    {
        const auto& ev = Events();
        uint64_t n = 0;
        for (size_t i = from; i < to && i < ev.size(); i++) {
            if (ev[i].kind == Kind::In && ev[i].a == port) n += ev[i].count;
        }
        return n;
    }

    uint64_t DelayBetween(size_t from, size_t to)
    {
        const auto& ev = Events();
        uint64_t n = 0;
        for (size_t i = from; i < to && i < ev.size(); i++) {
            if (ev[i].kind == Kind::Delay) n += ev[i].a;
        }
        return n;
    }

    // Bytes taken from port 0x68 after the project query and after the version query.
    std::pair<uint64_t, uint64_t> ReplyReads()
    {
        size_t project = FirstWrite(0x6C, 0x92);
        size_t version = FirstWrite(0x6C, 0x93);
        return {ReadsBetween(0x68, project, version), ReadsBetween(0x68, version, Events().size())};
    }
};

TEST_F(VersionReader, PrintsProjectLineThenVersionWithNoLineEnd)
{
    BootWith("ABC", "05");
    Run();
    EXPECT_EQ(Stdout(), "Project:ABC\r\nEC Version: 1.05");
    EXPECT_EQ(WrittenTo(0x6C), (std::vector<uint32_t>{0x92, 0x93}));
    EXPECT_TRUE(WrittenTo(0x68).empty());
    EXPECT_TRUE(WrittenTo(0x66).empty() && WrittenTo(0x62).empty()) << "the main EC is only read";
    EXPECT_EQ(ReplyReads(), std::make_pair(uint64_t{4}, uint64_t{3}));

    // Whatever comes next follows on the same line.
    StdPrint("|next");
    EXPECT_EQ(Stdout(), "Project:ABC\r\nEC Version: 1.05|next");
}

TEST_F(VersionReader, RepliesAreTakenAsTheyCome)
{
    const std::string s29(29, 'x');
    const std::string s30 = "abcdefghijklmnopqrstuvwxyz0123";
    const struct {
        std::string project;
        std::string version;
        std::string out;
        uint64_t projectReads;
        uint64_t versionReads;
    } cases[] = {
        {"", "", "Project:\r\nEC Version: 1.", 1, 1},
        {s29, "1", "Project:" + s29 + "\r\nEC Version: 1.1", 30, 2},
        // No end mark within the buffer: 30 bytes are read, 29 shown, the
        // rest of the reply left unread.
        {s30, s30 + "$$", "Project:" + s30.substr(0, 29) + "\r\nEC Version: 1." + s30.substr(0, 29), 30, 30},
        {s30 + "LONGER", "2", "Project:" + s30.substr(0, 29) + "\r\nEC Version: 1.2", 30, 2},
        // A zero byte ends the text; the reply is still read up to its end.
        {std::string("AB\0CD", 5), std::string("\0" "9", 2), "Project:AB\r\nEC Version: 1.", 6, 3},
        {"\x80\xE9\xFF\x7F", "\xB0\xDB", "Project:\x80\xE9\xFF\x7F\r\nEC Version: 1.\xB0\xDB", 5, 3},
        // The version starts from a cleared buffer.
        {"LONGPROJECT", "7", "Project:LONGPROJECT\r\nEC Version: 1.7", 12, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("project \"" + c.project + "\"");
        BootWith(c.project, c.version);
        Run();
        EXPECT_EQ(Stdout(), c.out);
        EXPECT_EQ(ReplyReads(), std::make_pair(c.projectReads, c.versionReads));
    }
}

TEST_F(VersionReader, BufferHoldsTheLastReplyZeroTerminated)
{
    BootWith("P", std::string(29, 'v'));
    Run();
    EXPECT_EQ(talmor::Reader.iLength, 29);
    EXPECT_EQ(talmor::Reader.iData, 0x24);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(talmor::Reader.szECVer), 29), std::string(29, 'v'));
    EXPECT_EQ(talmor::Reader.szECVer[29], 0);

    BootWith("LONGPROJECT", "7");
    Run();
    EXPECT_EQ(talmor::Reader.szECVer[0], '7');
    for (int i = 1; i < talmor::kTextBytes; i++) EXPECT_EQ(talmor::Reader.szECVer[i], 0) << i;
}

TEST_F(VersionReader, Irq1MaskedForTheWholeRunAndClearedAtTheEnd)
{
    const uint8_t masks[] = {0xB8, 0x02, 0xFF, 0x00};
    for (uint8_t mask : masks) {
        SCOPED_TRACE(mask);
        sim::Machine m;
        m.picMaster.mask = mask;
        Boot(m);
        Run();
        auto writes = Writes();
        std::vector<uint32_t> pic = WrittenTo(0x21);
        ASSERT_EQ(pic.size(), 2u);
        EXPECT_EQ(pic[0], mask | 0x02u) << "only bit 1 is set";
        EXPECT_EQ(pic[1], mask & 0xFDu) << "only bit 1 is cleared";
        EXPECT_EQ(writes.front(), std::make_pair(uint16_t{0x21}, pic[0])) << "masked before anything else";
        EXPECT_EQ(writes.back(), std::make_pair(uint16_t{0x21}, pic[1])) << "unmasked last";
        EXPECT_EQ(Nb().PicMaster().Mask(), mask & 0xFD);
        // The mask was read first, each time: read, change one bit, write back.
        const auto& ev = Events();
        size_t first = FirstWrite(0x21);
        ASSERT_GT(first, 0u);
        EXPECT_EQ(ev[first - 1].kind, Kind::In);
        EXPECT_EQ(ev[first - 1].a, 0x21u);
        EXPECT_LT(first, FirstWrite(0x6C));
    }
}

TEST_F(VersionReader, WaitsASecondThenDrainsTheMainEc)
{
    BootWith("ABC", "05");
    // One byte left over in the main EC's output buffer.
    OutByte(0x66, 0x80);
    OutByte(0x62, 0x10);
    ClearTrace();
    uint64_t t0 = NowUs();
    Run();
    const auto& ev = Events();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[2].kind, Kind::Delay);
    EXPECT_EQ(ev[2].a, 1000u);
    size_t query = FirstWrite(0x6C);
    EXPECT_EQ(ReadsBetween(0x62, 0, query), 4u);
    // The byte waiting is taken at once; the other three reads wait 3 s each.
    EXPECT_EQ(DelayBetween(3, query), 3u * 3000);
    EXPECT_EQ(ReadsBetween(0x66, 0, query), 1u + 3u * 3001);
    EXPECT_GE(NowUs() - t0, 10000000u);
    EXPECT_LT(NowUs() - t0, 10200000u);
}

TEST_F(VersionReader, ReadsWaitAbout3SecondsThenTakeTheDataPort)
{
    sim::Machine m;
    m.faults.mainEc.silent = true;
    m.faults.secondEc.silent = true;
    Boot(m);
    uint64_t t0 = NowUs();
    EXPECT_EQ(talmor::readbyte(), 0xFF);
    EXPECT_EQ(ReadsOf(0x66), 3001u);
    EXPECT_EQ(ReadsOf(0x62), 1u);
    EXPECT_EQ(DelayedMs(), 3000u);
    EXPECT_EQ(Events().back().kind, Kind::In) << "the data port is read after the last wait";
    EXPECT_EQ(Events().back().a, 0x62u);
    ClearTrace();
    EXPECT_EQ(talmor::readbyte68(), 0xFF);
    EXPECT_EQ(ReadsOf(0x6C), 3001u);
    EXPECT_EQ(ReadsOf(0x68), 1u);
    EXPECT_EQ(DelayedMs(), 3000u);
    EXPECT_GE(NowUs() - t0, 6000000u);
    EXPECT_LT(NowUs() - t0, 6100000u);
}

TEST_F(VersionReader, ReadTakesAWaitingByteAtOnce)
{
    BootWith("Q", "1");
    talmor::sendcmd6C(0x92);
    ClearTrace();
    EXPECT_EQ(talmor::readbyte68(), 'Q');
    EXPECT_LE(DelayedMs(), 1u) << "the reply starts a few microseconds after the query";
    ClearTrace();
    delay(1);
    EXPECT_EQ(talmor::readbyte68(), '$');
    EXPECT_EQ(ReadsOf(0x6C), 1u);
}

TEST_F(VersionReader, SecondEcThatDoesNotAnswerIsSaidSoAndEndsWithStatus6)
{
    // The reply's first read runs out: nothing read is shown as a project or
    // a version, and the version is not asked for.
    sim::Machine m;
    m.faults.secondEc.silent = true;
    Boot(m);
    EXPECT_EQ(talmor::RunVersionReader(), kExitNoAnswer);
    EXPECT_EQ(Stdout(), "The 2'nd EC does not answer !\r\n");
    EXPECT_EQ(ReadsOf(0x68), 1u);
    EXPECT_EQ(FirstWrite(0x6C, 0x93), Events().size());
    // 1 s, four empty main-EC reads and the one reply read of about 3 s each.
    EXPECT_EQ(DelayedMs(), 1000u + 4 * 3000 + 3000);
    EXPECT_EQ(InByte(0x21) & 0x02, 0) << "IRQ1 is opened again";
}

TEST_F(VersionReader, SecondEcThatNeverTakesTheQueryIsNotReadAtAll)
{
    sim::Machine m;
    m.faults.secondEc.stuck = true;
    Boot(m);
    EXPECT_EQ(talmor::RunVersionReader(), kExitNoAnswer);
    EXPECT_EQ(Stdout(), "The 2'nd EC does not answer !\r\n");
    EXPECT_EQ(ReadsOf(0x68), 0u) << "a query the EC did not take has no reply to read";
    EXPECT_EQ(InByte(0x21) & 0x02, 0);
}

TEST_F(VersionReader, SendCommandPollsWithoutPause)
{
    BootWith("ABC", "05");
    OutByte(0x6C, 0x55);  // the EC takes a couple of microseconds over it
    ClearTrace();
    talmor::sendcmd6C(0x92);
    EXPECT_GE(ReadsOf(0x6C), 2u);
    EXPECT_EQ(DelayedMs(), 0u);
    EXPECT_EQ(WrittenTo(0x6C), std::vector<uint32_t>{0x92});
    EXPECT_EQ(Events().back().kind, Kind::Out);

    // One that never takes a byte gets it after its bound all the same.
    sim::Machine m;
    m.faults.secondEc.stuck = true;
    Boot(m);
    uint64_t t0 = NowUs();
    talmor::sendcmd6C(0x93);
    EXPECT_EQ(ReadsOf(0x6C), 3000001u);
    EXPECT_EQ(DelayedMs(), 0u);
    EXPECT_EQ(WrittenTo(0x6C), std::vector<uint32_t>{0x93});
    EXPECT_GE(NowUs() - t0, 3000000u);
    EXPECT_LT(NowUs() - t0, 3100000u);
}

TEST_F(VersionReader, ArgumentsAreIgnored)
{
    BootWith("ABC", "05");
    char name[] = "talmor";
    char arg[] = "/x";
    char* argv[] = {name, arg, nullptr};
    EXPECT_EQ(ProgramMain(2, argv), 0);
    EXPECT_EQ(Stdout(), "Project:ABC\r\nEC Version: 1.05");
}

}  // namespace
