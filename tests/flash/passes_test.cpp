// One program-and-verify attempt and the read-back, seen on the second EC's
// ports, on the screen and in the flash.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/screens.h"
#include "controllers/ports.h"
#include "flash/flashcmd.h"
#include "flash/passes.h"
#include "image/rom.h"
#include "platform/platform.h"
#include "tests/flash/flash_fixture.h"
#include "tests/support/scratch_dir.h"

namespace flash_test {
namespace {

constexpr uint8_t kAttrYellow = 0x0E;
constexpr uint8_t kAttrWhite = 0x0F;
constexpr uint8_t kAttrRed = 0x04;
constexpr uint8_t kAttrLightRed = 0x0C;
constexpr uint32_t kBank = 32768;

// Marks fill the 74 columns 4 to 77; mark 73 lands on column 77 and later ones are drawn over it.
// The 128K case, with 76 verify marks, draws column 77 three times.
int MarkCol(size_t i)
{
    return static_cast<int>(std::min<size_t>(4 + i, 77));
}

// Splits the trace by the read counter: while the image is being sent nothing has been read from
// port 0x68, whereas a verify mark follows at least one read. It relies on the trace being cleared
// before the attempt.
std::vector<Mark> ProgramMarks(const std::vector<Mark>& marks)
{
    std::vector<Mark> out;
    for (const Mark& m : marks) {
        if (m.read == 0) out.push_back(m);
    }
    return out;
}

std::vector<Mark> VerifyMarks(const std::vector<Mark>& marks)
{
    std::vector<Mark> out;
    for (const Mark& m : marks) {
        if (m.read > 0) out.push_back(m);
    }
    return out;
}

// ---- the shape of one good attempt ----------------------------------------

struct PassCase {
    const char* name;
    int32_t size;
    bool b128K;
    bool bSignatureLast;
    // With the signature last, the first bank is split: 31744 bytes go out from offset 1024 on,
    // and the skipped 1024 follow as a final call.
    std::vector<uint32_t> bankBytes;   // bytes each ProgramBank call sends, in order
    // A bank call draws one mark per started stride: 32768 / 886 rounds up to 37, and the 1024
    // signature bytes give 2.
    std::vector<size_t> marksPerBank;  // program marks of each of those calls
    // The step is size / 74 + 1 in whole numbers: 65536 gives 885 + 1 = 886, 40000 gives 541 and
    // 50 gives 1, so a tiny image draws a mark for every byte.
    uint64_t stride;                   // bytes from one mark to the next within a call
    size_t verifyMarks;
    const char* counter;               // the cells at (57, 9) after the pass
};

void PrintTo(const PassCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<PassCase> kPassCases = {
    {"64K", 65536, false, false, {kBank, kBank}, {37, 37}, 886, 74, "65536   "},
    {"64K_signature_last", 65536, false, true, {31744, kBank, 1024}, {36, 37, 2}, 886, 74, "65536   "},
    {"128K", 131072, true, false, {kBank, kBank, kBank, kBank}, {19, 19, 19, 19}, 1772, 76, "131072  "},
    {"128K_signature_last", 131072, true, true, {31744, kBank, kBank, kBank, 1024}, {18, 19, 19, 19, 1}, 1772, 76, "131072  "},
    {"40000_bytes", 40000, false, false, {kBank, kBank}, {61, 61}, 541, 122, "40000   "},
    {"under_74_bytes", 50, false, false, {kBank, kBank}, {kBank, kBank}, 1, 2 * kBank, "50      "},
};

class GoodAttempt : public FlashTest, public ::testing::WithParamInterface<PassCase> {
protected:
    // BootWith comes first since the banks that LoadImage fills live in the booted notebook's
    // heap. EnterAndErase clears the trace at its end, so the byte counts in the marks start at
    // zero for this attempt.
    void SetUp() override
    {
        const PassCase& c = GetParam();
        BootWith(c.b128K ? 131072 : 65536);
        LoadImage(c.size, c.b128K, c.bSignatureLast);
        // The program's record says otherwise: the passes follow the record they are handed.
        RunOptions.bFlashSize = c.b128K ? kFlash64K : kFlash128K;
        RunOptions.bSignatureLast = c.bSignatureLast ? 0 : 1;
        EnterAndErase();
        // A fatal failure here keeps GoogleTest from running the test body, so the tests below may
        // take a good attempt for granted.
        ASSERT_EQ(ProgramAndVerify(Options()), 1);
    }
};

TEST_P(GoodAttempt, LeavesTheImageInTheFlashAndTheReadBackBuffers)
{
    // For an image shorter than its banks, Expected() also holds the 0xFF fill, so the padding is
    // checked in the flash too.
    EXPECT_EQ(FlashBytes(0, static_cast<uint32_t>(Expected().size())), Expected());
    for (int bank = 0; bank < Banks(); bank++) {
        std::vector<uint8_t> want(Expected().begin() + bank * kBank, Expected().begin() + (bank + 1) * kBank);
        EXPECT_EQ(ReadBack(bank), want) << "read-back buffer " << bank;
    }
    EXPECT_EQ(Cells(17, 9, 1), "*");
    EXPECT_EQ(Attr(17, 9), kAttrYellow);
    EXPECT_EQ(TextsAt(4, 13), (std::vector<std::string>{"Program....  ", "Verify....   "}));
    EXPECT_EQ(Attr(4, 13), kAttrLightRed);
    EXPECT_EQ(Passes.bVerifyError, 0);
}

TEST_P(GoodAttempt, SendsTheBanksInAddressOrderAndReadsWholeUnits)
{
    const PassCase& c = GetParam();
    std::vector<Segment> want;
    // 65536 - 1024 = 64512 bytes follow the first command; the missing 1024 come after 0x06, which
    // is sent once the units in use are done.
    uint64_t unit0 = c.bSignatureLast ? 65536 - 1024 : 65536;
    want.push_back({{0x02, 0x02, 0x00, static_cast<uint8_t>(c.bSignatureLast ? 0x04 : 0x00), 0x00}, unit0, 0});
    if (c.b128K) want.push_back({{0x02, 0x02, 0x01, 0x00, 0x00}, 65536, 0});
    if (c.bSignatureLast) want.push_back({{0x06}, 1024, 0});
    want.push_back({{0x03, 0x00}, 0, 65536});
    if (c.b128K) want.push_back({{0x03, 0x01}, 0, 65536});
    EXPECT_EQ(Segments(), want);

    std::vector<uint8_t> order;
    // Rebuilds the order on the port: from offset 1024 to the end, then the first 1024 bytes.
    // Without the signature option it is the plain image order.
    size_t first = c.bSignatureLast ? 1024 : 0;
    order.insert(order.end(), Expected().begin() + first, Expected().end());
    if (c.bSignatureLast) order.insert(order.end(), Expected().begin(), Expected().begin() + 1024);
    std::vector<uint32_t> sent = WrittenTo(0x68);
    // WrittenTo returns 32-bit values and order holds bytes, so the vectors cannot be compared
    // directly; the four-iterator form also fails on a length mismatch.
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), order.begin(), order.end()));
}

TEST_P(GoodAttempt, DrawsProgramMarksPerBankAndCountsUpToTheImageSize)
{
    const PassCase& c = GetParam();
    std::vector<Mark> marks = ProgramMarks(Marks());
    size_t total = 0;
    for (size_t n : c.marksPerBank) total += n;
    ASSERT_EQ(marks.size(), total);

    // Each call's first byte draws a mark of its own, then every stride-th byte.
    uint64_t bankStart = 0;
    size_t next = 0;
    for (size_t bank = 0; bank < c.bankBytes.size(); bank++) {
        uint64_t bankEnd = bankStart + c.bankBytes[bank];
        size_t n = 0;
        // The count is taken after the byte went out, so the mark of a call's first byte reads
        // bankStart + 1, and a mark at exactly bankEnd still belongs to this call.
        for (const Mark& m : marks) n += m.written > bankStart && m.written <= bankEnd;
        ASSERT_EQ(n, c.marksPerBank[bank]) << "bank call " << bank;
        for (size_t k = 0; k < n; k++) {
            // In the 64K case the second call's marks stand at 32769, 33655 and so on: the stride
            // starts afresh with the call instead of running on from 31897.
            ASSERT_EQ(marks[next + k].written, bankStart + 1 + k * c.stride) << "bank call " << bank << " mark " << k;
        }
        next += n;
        bankStart = bankEnd;
    }
    for (size_t i = 0; i < marks.size(); i++) {
        ASSERT_EQ(marks[i].col, MarkCol(i)) << "mark " << i;
        ASSERT_EQ(marks[i].attr, kAttrYellow) << "mark " << i;
    }

    // The counter follows every mark, stops at the image size, and is
    // written once more, padded, when the pass is done.
    std::vector<std::string> counter = TextsAt(57, 9);
    ASSERT_EQ(counter.size(), marks.size() + 1);
    for (size_t i = 0; i < marks.size(); i++) {
        // Padding is sent but not counted: in the 40000-byte case, marks beyond byte 40000 still
        // show 40000.
        ASSERT_EQ(counter[i], std::to_string(std::min<uint64_t>(marks[i].written, c.size))) << "mark " << i;
    }
    EXPECT_EQ(counter.back(), c.counter);
    EXPECT_EQ(Cells(57, 9, 8), c.counter);
    EXPECT_EQ(Passes.lFlashBytes, c.size);
}

TEST_P(GoodAttempt, CoversTheProgramMarksWithWhiteVerifyMarks)
{
    const PassCase& c = GetParam();
    std::vector<Mark> marks = VerifyMarks(Marks());
    ASSERT_EQ(marks.size(), c.verifyMarks);
    for (size_t i = 0; i < marks.size(); i++) {
        ASSERT_EQ(marks[i].col, MarkCol(i)) << "mark " << i;
        ASSERT_EQ(marks[i].attr, kAttrWhite) << "mark " << i;
    }
    for (int col = 4; col <= 77; col++) {
        EXPECT_EQ(Cells(col, 11, 1), "\xDB") << "column " << col;
        EXPECT_EQ(Attr(col, 11), kAttrWhite) << "column " << col;
    }
    EXPECT_EQ(Cells(1, 11, 3), "\xBA \xB3");
    EXPECT_EQ(Cells(78, 11, 3), "\xB3 \xBA");
}

INSTANTIATE_TEST_SUITE_P(Images, GoodAttempt, ::testing::ValuesIn(kPassCases),
                         [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

// ---- attempts that fail ---------------------------------------------------

TEST_F(FlashTest, ImageByteTimeOutStopsTheAttemptWithItsMarksLeftStanding)
{
    sim::Faults faults;
    faults.secondEc.stallAttempts = 1;
    faults.secondEc.stallAtByte = kBank;  // the first byte of bank 1
    BootWith(65536, {}, faults);
    LoadImage(65536);
    EnterAndErase();
    // Marks of an earlier attempt, which the repaint must wipe.
    SetFgColor(12);
    PrintAt(1, 11, "%s", std::string(80, 'X').c_str());

    uint64_t start = NowUs();
    EXPECT_EQ(ProgramAndVerify(Options()), 0);

    EXPECT_GE(NowUs() - start, 15000000u);
    // No 0x03 command follows: a time-out in the program pass skips verify altogether, which is
    // also why no result mark appears at column 17.
    EXPECT_EQ(Segments(), (std::vector<Segment>{{{0x02, 0x02, 0x00, 0x00, 0x00}, kBank, 0}}));
    std::vector<Mark> marks = Marks();
    ASSERT_EQ(marks.size(), 37u);
    for (size_t i = 0; i < marks.size(); i++) {
        EXPECT_EQ(marks[i].col, MarkCol(i));
        EXPECT_EQ(marks[i].attr, kAttrYellow);
    }
    // The 37 marks cover columns 4 to 40, and columns 41 to 77 hold the fresh background, not an X
    // from before.
    EXPECT_EQ(Row(11).substr(0, 40), "\xBA \xB3" + std::string(37, '\xDB'));
    EXPECT_EQ(Row(11).substr(40), std::string(37, '\xB0') + "\xB3 \xBA");
    EXPECT_EQ(Attr(41, 11), kAttrWhite);
    EXPECT_EQ(Attr(1, 11), kAttrWhite);
    EXPECT_EQ(Cells(4, 13, 13), "Program....  ");
    EXPECT_TRUE(TextsAt(17, 9).empty());
    EXPECT_EQ(Passes.lFlashBytes, static_cast<int32_t>(kBank));
    // The figure on the screen is from the last mark, 1 + 36 * 886 = 31897, while lFlashBytes has
    // counted on to 32768.
    EXPECT_EQ(Cells(57, 9, 5), "31897");

    // The driver's retry: erase, count from 0, and every mark starts over.
    EraseFlash(kUnit0);
    Passes.lFlashBytes = 0;
    ClearTrace();
    EXPECT_EQ(ProgramAndVerify(Options()), 1);
    marks = Marks();
    // 74 program marks and 74 verify marks; index 74 is therefore the first of verify, back at
    // column 4.
    ASSERT_EQ(marks.size(), 148u);
    EXPECT_EQ(marks.front().col, 4);
    EXPECT_EQ(marks[74].col, 4);
    EXPECT_EQ(TextsAt(57, 9).back(), "65536   ");
    EXPECT_EQ(FlashBytes(0, 65536), Expected());
}

struct DifferenceCase {
    uint32_t offset;  // image offset whose flash byte is wrong
    int redMark;      // the verify mark that shows it, -1 for none
};

void PrintTo(const DifferenceCase& c, std::ostream* os)
{
    *os << "offset " << c.offset << ", red mark " << c.redMark;
}

class VerifyDifference : public FlashTest, public ::testing::WithParamInterface<DifferenceCase> {};

// A mark reports on the bytes after the previous mark up to its own. Offset 886 is mark 1's own
// byte, while 887 already belongs to mark 2 at 1772. Offset 31897 lies behind the bank's last mark
// at 31896, so nothing turns red, and the difference is not carried into mark 37 of the next bank.
TEST_P(VerifyDifference, RedMarkCoversTheStretchUpToItsOwnByte)
{
    const DifferenceCase& c = GetParam();
    BootWith(65536);
    LoadImage(65536);
    // A flash byte left at 0 by an earlier program: no pass can set its bits again.
    PokeBlock(Image.pbBank[c.offset / kBank], static_cast<uint16_t>(c.offset % kBank), 0x5A);
    // The image byte was set to 0x5A just before, so a flash byte of 0x00 is sure to differ; had
    // the image held 0 there, the attempt would pass.
    Nb().Flash()[c.offset] = 0x00;
    // Enters flash mode without erasing, since an erase would turn the 0x00 back into 0xFF.
    EnterFlashMode();
    ClearTrace();

    EXPECT_EQ(ProgramAndVerify(Options()), 0);

    std::vector<Mark> marks = VerifyMarks(Marks());
    ASSERT_EQ(marks.size(), 74u);
    for (size_t i = 0; i < marks.size(); i++) {
        uint8_t want = static_cast<int>(i) == c.redMark ? kAttrRed : kAttrWhite;
        EXPECT_EQ(marks[i].attr, want) << "mark " << i;
    }
    EXPECT_EQ(Cells(17, 9, 1), "*");
    // The result mark depends on the difference itself, so it is light red even where redMark is
    // -1.
    EXPECT_EQ(Attr(17, 9), kAttrLightRed);
    EXPECT_EQ(Passes.bVerifyError, 1);
    EXPECT_EQ(ReadBack(c.offset / kBank)[c.offset % kBank], 0x00);
}

// Marks fall on bank offsets 0, 886, 1772, ... and the last on 31896.
INSTANTIATE_TEST_SUITE_P(Offsets, VerifyDifference,
                         ::testing::Values(DifferenceCase{0, 0}, DifferenceCase{1, 1}, DifferenceCase{886, 1},
                                           DifferenceCase{887, 2}, DifferenceCase{31896, 36},
                                           DifferenceCase{31897, -1}, DifferenceCase{32767, -1},
                                           DifferenceCase{32768, 37}, DifferenceCase{65535, -1}),
                         [](const ::testing::TestParamInfo<DifferenceCase>& info) {
                             std::string mark = info.param.redMark < 0 ? "none" : std::to_string(info.param.redMark);
                             return "offset_" + std::to_string(info.param.offset) + "_mark_" + mark;
                         });

TEST_F(FlashTest, BadPassFailsThenTheRetryPasses)
{
    sim::Faults faults;
    faults.secondEc.badAttempts = 1;
    BootWith(65536, {}, faults);
    LoadImage(65536);
    EnterAndErase();

    EXPECT_EQ(ProgramAndVerify(Options()), 0);
    EXPECT_EQ(Attr(17, 9), kAttrLightRed);
    std::vector<Mark> marks = VerifyMarks(Marks());
    EXPECT_EQ(std::count_if(marks.begin(), marks.end(), [](const Mark& m) { return m.attr == kAttrRed; }), 1);

    EraseFlash(kUnit0);
    Passes.lFlashBytes = 0;
    ClearTrace();
    EXPECT_EQ(ProgramAndVerify(Options()), 1);
    EXPECT_EQ(Cells(17, 9, 1), "*");
    EXPECT_EQ(Attr(17, 9), kAttrYellow);
    marks = VerifyMarks(Marks());
    EXPECT_TRUE(std::all_of(marks.begin(), marks.end(), [](const Mark& m) { return m.attr == kAttrWhite; }));
    EXPECT_EQ(FlashBytes(0, 65536), Expected());
}

TEST_F(FlashTest, SilentEcEndsTheVerifyPassAtItsFirstRead)
{
    sim::Faults faults;
    faults.secondEc.silent = true;
    BootWith(65536, {}, faults);
    LoadImage(65536);
    EnterAndErase();

    uint64_t start = NowUs();
    EXPECT_EQ(ProgramAndVerify(Options()), 0);

    // The program pass went through; one read waited out its bound and the attempt was over.
    EXPECT_EQ(Segments(), (std::vector<Segment>{{{0x02, 0x02, 0x00, 0x00, 0x00}, 65536, 0}, {{0x03, 0x00}, 0, 1}}));
    EXPECT_LT(NowUs() - start, 2000000u);
    EXPECT_EQ(Cells(17, 9, 1), "*");
    EXPECT_EQ(Attr(17, 9), kAttrLightRed);
    EXPECT_EQ(Passes.bVerifyError, 1);
    EXPECT_TRUE(VerifyMarks(Marks()).empty());
}

TEST_F(FlashTest, CommandTheEcNeverTookFailsTheProgramPassBeforeItsData)
{
    // Stuck for the command, then taking bytes again: its data phase would be anyone's guess.
    for (bool b128K : {false, true}) {
        SCOPED_TRACE(b128K);
        sim::Faults faults;
        faults.secondEc.stuck = true;
        BootWith(b128K ? 131072 : 65536, {}, faults);
        LoadImage(b128K ? 131072 : 65536, b128K);
        ClearTrace();

        EXPECT_EQ(ProgramAndVerify(Options()), 0);

        EXPECT_EQ(Segments(), (std::vector<Segment>{{{0x02, 0x02, 0x00, 0x00, 0x00}, 0, 0}}));
        EXPECT_TRUE(TextsAt(17, 9).empty()) << "no verify pass, no result mark";
        EXPECT_EQ(Cells(4, 13, 13), "Program....  ");
    }
}

TEST_F(FlashTest, EachAttemptCountsOnlyItsOwnTimeOuts)
{
    BootWith(65536);
    LoadImage(65536);
    EnterAndErase();
    // ProgramAndVerify must drop a stale flag when it starts; ReadBackRom, further down, honours
    // one instead.
    Ports.bSecondEcTimedOut = 1;  // left from the erase before it
    EXPECT_EQ(ProgramAndVerify(Options()), 1);
    EXPECT_EQ(FlashBytes(0, 65536), Expected());
}

TEST_F(FlashTest, ProgramWithoutEraseOnlyClearsBits)
{
    std::vector<uint8_t> old(65536);
    for (uint32_t i = 0; i < old.size(); i++) old[i] = ImageByte(i + 777);
    BootWith(65536, old);
    LoadImage(65536);
    EnterFlashMode();
    ClearTrace();

    EXPECT_EQ(ProgramAndVerify(Options()), 0);

    std::vector<uint8_t> anded(65536);
    // Programming can take a bit from 1 to 0 but not back, so each flash byte ends as old AND
    // image; where the image needs a 1 over an old 0, verify fails.
    for (uint32_t i = 0; i < anded.size(); i++) anded[i] = old[i] & Expected()[i];
    EXPECT_EQ(FlashBytes(0, 65536), anded);
    EXPECT_EQ(ReadBack(0), std::vector<uint8_t>(anded.begin(), anded.begin() + kBank));
    EXPECT_EQ(Attr(17, 9), kAttrLightRed);
}

// ---- read-back ------------------------------------------------------------

std::vector<uint8_t> FileBytes(const std::string& path)
{
    // A file that cannot be opened yields an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const char kReadDone[] = "Reading finish now ..... Will be Save to file(\"ECRom.bin\")";

class ReadBackPass : public FlashTest {
protected:
    void SetUp() override
    {
        std::vector<uint8_t> flash(131072);
        // The flash is given other contents than the loaded image, so matching bytes in the file
        // must have come from the flash.
        for (uint32_t i = 0; i < flash.size(); i++) flash[i] = ImageByte(i * 3 + 1);
        BootWith(131072, flash);
        LoadImage(131072, true);
        EnterFlashMode();
        ClearTrace();
    }
};

TEST_F(ReadBackPass, WritesTheFirst64KiBToECRomBinAlsoIn128KMode)
{
    testing_support::ScratchDir dir(testing_support::ScratchDir::kEnter);
    { std::ofstream(dir.Path() + "/ECRom.bin", std::ios::binary) << std::string(70000, 'x'); }

    EXPECT_EQ(ReadBackRom(), kReadBackSaved);

    // The old file was 70000 bytes, so this also shows that it was cut and not just overwritten at
    // its front.
    EXPECT_EQ(FileBytes(dir.Path() + "/ECRom.bin"), FlashBytes(0, 65536));
    EXPECT_EQ(ReadBack(0), FlashBytes(0, kBank));
    EXPECT_EQ(ReadBack(1), FlashBytes(kBank, kBank));
    // Bank 2 keeps the 0x55 that LoadImage put there: the second unit is not read even though the
    // flash has one.
    EXPECT_EQ(ReadBack(2), std::vector<uint8_t>(kBank, 0x55));
    EXPECT_EQ(Segments(), (std::vector<Segment>{{{0x03, 0x00}, 0, 65536}}));

    std::vector<Mark> marks = Marks();
    ASSERT_EQ(marks.size(), 74u);
    for (size_t i = 0; i < marks.size(); i++) {
        EXPECT_EQ(marks[i].col, MarkCol(i));
        EXPECT_EQ(marks[i].attr, kAttrWhite);
        // 65536 / 74 is 885, and here a mark falls after each full 885 bytes with no fresh start
        // per bank; the 74th comes at 65490 and the last 46 bytes draw none.
        EXPECT_EQ(marks[i].read, 885 * (i + 1));
    }
    EXPECT_EQ(TextsAt(4, 13), (std::vector<std::string>{"Reading ROM....   ", kReadDone}));
    EXPECT_EQ(Cells(4, 13, sizeof kReadDone - 1), kReadDone);
    EXPECT_EQ(Attr(4, 13), kAttrYellow);
}

TEST_F(ReadBackPass, SilentEcWritesNoBackupAndKeepsTheOlderOne)
{
    testing_support::ScratchDir dir(testing_support::ScratchDir::kEnter);
    { std::ofstream(dir.Path() + "/ECRom.bin", std::ios::binary) << "older"; }
    sim::Faults faults;
    faults.secondEc.silent = true;
    // Boots again, because the fixture's SetUp made a notebook without the fault; image and flash
    // mode have to be set up anew too.
    BootWith(131072, {}, faults);
    LoadImage(131072, true);
    EnterFlashMode();
    ClearTrace();

    EXPECT_EQ(ReadBackRom(), kReadBackFailed);

    EXPECT_EQ(ReadsOf(0x68), 1u) << "the pass ends at its first read that timed out";
    // The old contents must survive, so the file may not be truncated for writing before the whole
    // read has succeeded.
    EXPECT_EQ(FileBytes(dir.Path() + "/ECRom.bin"), std::vector<uint8_t>({'o', 'l', 'd', 'e', 'r'}));
    EXPECT_EQ(TextsAt(4, 13), (std::vector<std::string>{"Reading ROM....   "}));
}

TEST_F(ReadBackPass, WaitThatRanOutSinceFlashModeBeganFailsTheReadBack)
{
    testing_support::ScratchDir dir(testing_support::ScratchDir::kEnter);
    Ports.bSecondEcTimedOut = 1;  // the enter command was not taken in time
    EXPECT_EQ(ReadBackRom(), kReadBackFailed);
    // The flag is looked at before the first byte is read, so a failed enter command costs no read
    // at all.
    EXPECT_EQ(ReadsOf(0x68), 0u);
    EXPECT_FALSE(std::ifstream(dir.Path() + "/ECRom.bin").good());
}

struct SaveFailure {
    const char* name;
    void (*make)(const std::string& path);  // puts something unwritable at path
};

class ReadBackCannotSave : public ReadBackPass, public ::testing::WithParamInterface<SaveFailure> {};

TEST_P(ReadBackCannotSave, SaysSoInLightRedOverTheWholeFinishText)
{
    testing_support::ScratchDir dir(testing_support::ScratchDir::kEnter);
    GetParam().make(dir.Path() + "/ECRom.bin");

    EXPECT_EQ(ReadBackRom(), kReadBackNotSaved);

    EXPECT_EQ(ReadsOf(0x68), 65536u);
    std::vector<std::string> texts = TextsAt(4, 13);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], kReadDone);
    std::string failure = "Can not save file ECRom.bin !";
    // The failure text is shorter than the finish text; without blanks up to that length the tail
    // of the older message would stay on the row.
    failure.resize(sizeof kReadDone - 1, ' ');
    EXPECT_EQ(Cells(4, 13, static_cast<int>(failure.size())), failure);
    EXPECT_EQ(Attr(4, 13), kAttrLightRed);
    EXPECT_EQ(Attr(4 + static_cast<int>(failure.size()) - 1, 13), kAttrLightRed);
}

// The two cases fail at different steps: a directory cannot be opened for writing, while /dev/full
// opens and then refuses the data with a full-disk error.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadBackCannotSave,
    ::testing::Values(SaveFailure{"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
                      SaveFailure{"disk_full", [](const std::string& p) { ASSERT_EQ(symlink("/dev/full", p.c_str()), 0); }}),
    [](const ::testing::TestParamInfo<SaveFailure>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flash_test
