/*
 * Follows an image file from disk to memory: opening, tag scan, information display, size check,
 * identity questions, bank allocation, load with checksum, and the autoload patch. The steps meet
 * in the global Image record, where the scan leaves tags and size and the allocation leaves the
 * block handles that the load fills. The scan gives its block back before the banks are requested,
 * and the patch comes after the load has drawn the checksum. Results are judged by return code,
 * screen cells, heap figures and the event trace of a simulated notebook, which many tests boot
 * afresh for each case.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/screens.h"
#include "controllers/keyboard.h"
#include "image/autoload.h"
#include "image/rom.h"
#include "platform/host/host.h"
#include "tests/support/notebook_fixture.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing_support::Kind;

namespace {

const testing_support::ResetsOnBoot kResets{ResetRunOptions, ResetImage};

std::string Text(const uint8_t* sz)
{
    // Reads up to the first NUL, so a tag field compares by its text and not by what lies behind
    // the terminator.
    return reinterpret_cast<const char*>(sz);
}

const uint8_t* Bytes(const std::string& s)
{
    // The pointer is good as long as the string lives. Calls such as Bytes("ZX40A") pass a
    // temporary, which lasts until the call has returned; keeping the pointer for longer would
    // leave it dangling.
    return reinterpret_cast<const uint8_t*>(s.c_str());
}

// A file of n bytes of fill with the given texts at their offsets.
std::string Filled(size_t n, std::vector<std::pair<size_t, std::string>> puts = {}, char fill = '.')
{
    std::string s(n, fill);
    // Replacing as many characters as the text has keeps the file at n bytes, provided the text
    // ends within it; later entries overwrite earlier ones.
    for (const auto& [at, text] : puts) s.replace(at, text.size(), text);
    return s;
}

class RomTest : public testing_support::NotebookTest {
protected:
    void SetUp() override
    {
        NotebookTest::SetUp();
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterised test names contain a slash, which would turn the name into a nested path.
        // The process id keeps parallel runs out of each other's directory.
        std::replace(test.begin(), test.end(), '/', '_');
        dir_ = fs::temp_directory_path() / ("image_test_" + std::to_string(getpid()) + "_" + test);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        NotebookTest::TearDown();
        fs::remove_all(dir_);
    }

    std::string WriteRom(const std::string& bytes, const std::string& name = "rom.bin")
    {
        std::string path = (dir_ / name).string();
        // The stream is a temporary and closes at the end of the statement, so the bytes are in
        // the file before it is opened for reading. Writing with an explicit length keeps NUL
        // bytes.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::string ReadBack(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    HFILE Open(const std::string& path)
    {
        HFILE fp = kNoFile;
        EXPECT_EQ(OpenRomFile(path.c_str(), &fp), kRomOpened);
        return fp;
    }

    // The next bytes the file gives.
    std::string Next(HFILE fp, uint16_t n)
    {
        std::string s(n, '\0');
        // Cut to the count ReadFile returned, so near the end of the file the result is short and
        // not padded with NULs.
        s.resize(ReadFile(fp, s.data(), n));
        return s;
    }

    std::string BankBytes(HBLOCK h) { return std::string(reinterpret_cast<const char*>(Nb().heap.Data(h)), Nb().heap.Size(h)); }

    // Questions whose text went to the status line, in order.
    std::vector<std::string> Questions()
    {
        std::vector<std::string> out;
        for (const auto& e : Events()) {
            // Matches text written at the message cell that contains the prompt, which leaves out
            // the blanks and error messages drawn at the same place.
            if (e.kind == Kind::Text && e.a == 4 && e.b == 13 && e.text.find("Continue(Y/N)? n") != std::string::npos) {
                out.push_back(e.text.find("Chip id") != std::string::npos ? "chip" : "project");
            }
        }
        return out;
    }

    bool Irq1Masked() { return Nb().PicMaster().Mask() & 0x02; }

    fs::path dir_;
};

// ---- opening ---------------------------------------------------------------

TEST_F(RomTest, OpenFailureShowsItsMessageInLightRed)
{
    HFILE fp = 5;
    EXPECT_EQ(OpenRomFile((dir_ / "missing.bin").c_str(), &fp), kRomCannotOpen);
    EXPECT_EQ(fp, kNoFile);
    EXPECT_EQ(Cells(4, 13, 19), "Can not open file !");
    EXPECT_EQ(Attr(4, 13) & 0x0F, kLightRed);
    EXPECT_EQ(Nb().screen.Row(), 14);  // the message ends with a line feed
}

TEST_F(RomTest, OnlyADiskFileOpens)
{
    // Their length cannot be learnt nor their start found again; a FIFO would wait for a writer.
    fs::create_directory(dir_ / "folder");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string pipeName = "/proc/self/fd/" + std::to_string(fds[0]);
    for (const std::string& name : {(dir_ / "folder").string(), (dir_ / "fifo").string(), std::string("/dev/null"), pipeName}) {
        SCOPED_TRACE(name);
        Boot(sim::Machine{});
        HFILE fp = 5;
        EXPECT_EQ(OpenRomFile(name.c_str(), &fp), kRomCannotOpen);
        EXPECT_EQ(fp, kNoFile);
        EXPECT_EQ(Cells(4, 13, 19), "Can not open file !");
    }
    close(fds[0]);
    close(fds[1]);
    fs::create_symlink(WriteRom("VER:1$"), dir_ / "link.bin");
    HFILE fp = Open((dir_ / "link.bin").string());
    EXPECT_EQ(Next(fp, 6), "VER:1$") << "a link to a disk file is that file";
}

// A descriptor on which every read and seek fails, as on a disk that went bad.
class BrokenDisk {
public:
    BrokenDisk()
    {
        EXPECT_EQ(pipe(fds_), 0);
        // An empty pipe whose write end stays open makes a non-blocking read fail with EAGAIN, and
        // a seek on a pipe fails as well. Were the write end closed, a read would return 0 and
        // look like end of file.
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~BrokenDisk()
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    // dup2 swaps the file underneath while the platform handle stays as it was, so the program
    // notices nothing until its next read or seek.
    void Under(HFILE fp) { ASSERT_GE(dup2(fds_[0], host::DescriptorOf(fp)), 0); }

private:
    int fds_[2];
};

TEST_F(RomTest, ReadThatFailsDuringTheScanIsNoVerdictOnTheImage)
{
    HFILE fp = Open(WriteRom(Filled(65536, {{0x100, "VER:1.0$PRJ:ZX40A$"}})));
    BrokenDisk disk;
    disk.Under(fp);
    EXPECT_EQ(ScanRomTags(fp), kRomNotCorrect);
    EXPECT_EQ(Cells(4, 13, 25), "ROM file is not correct !");
    EXPECT_EQ(Attr(4, 13) & 0x0F, kLightRed);
    EXPECT_EQ(Nb().heap.LiveBlocks(), 0u);
}

TEST_F(RomTest, ReadOrRewindThatFailsWhileTheBanksLoadIsNoImage)
{
    HFILE fp = Open(WriteRom(Filled(65536, {{0x100, "VER:1.0$"}}, 'x')));
    ASSERT_EQ(ScanRomTags(fp), kRomScanned);
    ASSERT_EQ(AllocBanks(kFlash64K), kBanksOk);
    BrokenDisk disk;
    // The disk breaks after scan and allocation have succeeded, so the failure comes from
    // LoadBanks alone.
    disk.Under(fp);
    EXPECT_EQ(LoadBanks(fp, kFlash64K), kRomNotCorrect);
    EXPECT_EQ(Cells(4, 13, 25), "ROM file is not correct !");
    EXPECT_EQ(Attr(4, 13) & 0x0F, kLightRed);
    EXPECT_EQ(Cells(16, 5, 4), std::string(4, ' ')) << "no checksum of bytes never read";

    // The same file on a good disk, once the scan could not find its start again.
    Boot(sim::Machine{});
    fp = Open(WriteRom(Filled(65536, {{0x100, "VER:1.0$"}}, 'x')));
    ASSERT_EQ(AllocBanks(kFlash64K), kBanksOk);
    BrokenDisk pipeOnly;
    pipeOnly.Under(fp);
    // Seeking a pipe fails, and FileFailed has to report that with no read in between.
    RewindFile(fp);
    EXPECT_EQ(FileFailed(fp), 1);
    EXPECT_EQ(LoadBanks(fp, kFlash64K), kRomNotCorrect);
}

// ---- the tag scan ----------------------------------------------------------

struct TagCase {
    const char* name;
    std::string file;
    bool ver;
    std::string szVer;
    bool prj;
    std::string szPrj;
    bool chip;
    std::string szChip;
};

class TagScanTest : public RomTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(TagScanTest, FindsTheLastOccurrenceOfEachTag)
{
    const TagCase& c = GetParam();
    HFILE fp = Open(WriteRom(c.file));
    EXPECT_EQ(ScanRomTags(fp), kRomScanned);
    EXPECT_EQ(Image.Tags.bVerFound, c.ver);
    EXPECT_EQ(Text(Image.Tags.szRomVer), c.szVer);
    EXPECT_EQ(Image.Tags.bPrjFound, c.prj);
    EXPECT_EQ(Text(Image.Tags.szRomPrj), c.szPrj);
    EXPECT_EQ(Image.Tags.bChipFound, c.chip);
    if (c.chip) {
        EXPECT_EQ(Text(Image.Tags.szRomChip), c.szChip);
    }
    // The scan block is gone and the file is back at its start.
    EXPECT_EQ(Nb().heap.InUse(), 0u);
    EXPECT_EQ(Next(fp, 16), c.file.substr(0, 16));
}

// 26 capitals and 9 small letters, longer than both the 30-byte version limit and the 16-byte
// project limit.
const std::string kLetters35 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghi";

// The scan block holds bytes 0 to 65534. In TextCutAtLoadedEnd the tag fills 65527 to 65530, which
// leaves 65531 to 65534 for ABCD; in ChipAcrossLoadedEnd the 7 would be byte 65535 and is lost. A
// tag with nothing behind it counts as found with an empty text. The chip tag has no terminator:
// up to two bytes after QR85 are taken as they are, short of a NUL. The literal in ChipShortAtNul
// is split so that \0 and 7 do not merge into one octal escape.
INSTANTIATE_TEST_SUITE_P(
    Tags, TagScanTest,
    ::testing::Values(
        TagCase{"VersionEndsAtDollar", "xxVER:1.07$ABC", true, "1.07", false, "", false, ""},
        TagCase{"VersionEndsAtNul", "VER:\0ABC$"s, true, "", false, "", false, ""},
        TagCase{"VersionCutAt30", "VER:" + kLetters35, true, kLetters35.substr(0, 30), false, "", false, ""},
        TagCase{"ProjectCutAt16", "PRJ:" + kLetters35.substr(0, 20) + "$", false, "", true, kLetters35.substr(0, 16), false, ""},
        TagCase{"LaterVersionWins", "VER:1.01$ VER:$ VER:1.02$", true, "1.02", false, "", false, ""},
        TagCase{"TagsInsideText", "VER:PRJ:X$", true, "PRJ:X", true, "X", false, ""},
        TagCase{"ChipTakesTwoBytes", "QR8587QR", false, "", false, "", true, "QR8587"},
        TagCase{"ChipShortAtNul", "QR85\0" "7"s, false, "", false, "", true, "QR85"},
        TagCase{"ChipBytesTakenAsTheyAre", "QR85$\xE9", false, "", false, "", true, "QR85$\xE9"},
        TagCase{"ControlAndHighBytesKept", "VER:\x01\xE9Z$", true, "\x01\xE9Z", false, "", false, ""},
        TagCase{"CaseSensitive", "ver:1$ Prj:A$ qr8587", false, "", false, "", false, ""},
        // At the end of the file only loaded bytes count: the block beyond holds no file data.
        TagCase{"TextEndsAtEndOfFile", "..VER:1.2", true, "1.2", false, "", false, ""},
        TagCase{"TagAtEndOfFile", "..PRJ:", false, "", true, "", false, ""},
        TagCase{"PartialTagAtEnd", "..VER", false, "", false, "", false, ""},
        TagCase{"ChipAtEndOfFile", "..QR85", false, "", false, "", true, "QR85"},
        TagCase{"ChipOneByteAtEnd", "..QR858", false, "", false, "", true, "QR858"},
        TagCase{"EmptyFile", "", false, "", false, "", false, ""},
        // The eighth chunk starts at 57344 and fills the block to 65535 bytes.
        TagCase{"InLastChunk", Filled(131072, {{60000, "VER:9.99$"}}), true, "9.99", false, "", false, ""},
        TagCase{"EndsAtLastLoadedByte", Filled(131072, {{65526, "VER:9.99$"}}), true, "9.99", false, "", false, ""},
        TagCase{"TagInLastLoadedBytes", Filled(131072, {{65531, "VER:Z$"}}), true, "", false, "", false, ""},
        TagCase{"TextCutAtLoadedEnd", Filled(131072, {{65527, "VER:ABCDEFG$"}}), true, "ABCD", false, "", false, ""},
        TagCase{"TagAcrossLoadedEnd", Filled(131072, {{65532, "VER:1$"}}), false, "", false, "", false, ""},
        TagCase{"ChipAcrossLoadedEnd", Filled(131072, {{65530, "QR8587"}}), false, "", false, "", true, "QR858"},
        TagCase{"OnlyBeyondLoadedBytes", Filled(131072, {{65535, "VER:1$"}, {70000, "PRJ:X$"}, {98304, "QR8587"}}),
                false, "", false, "", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RomTest, ScanLoadsAtMost65535BytesInChunks)
{
    // Seven chunks of 8192 bytes reach 57344 and the eighth brings the total to 65535, so a
    // 65536-byte file is reported one byte short. The sizes sit on and around those borders.
    const std::pair<size_t, int32_t> cases[] = {{0, 0}, {100, 100}, {8192, 8192}, {57344, 57344}, {57345, 57345},
                                                {65535, 65535}, {65536, 65535}, {131072, 65535}};
    for (const auto& [size, loaded] : cases) {
        SCOPED_TRACE(size);
        Boot(sim::Machine{});
        HFILE fp = Open(WriteRom(std::string(size, 'x')));
        EXPECT_EQ(ScanRomTags(fp), kRomScanned);
        EXPECT_EQ(Image.lImageSize, loaded);
        // The block is requested at its full 65535 bytes even for an empty file.
        EXPECT_EQ(Nb().heap.Peak(), 65535u);
        EXPECT_EQ(Nb().heap.InUse(), 0u);
        CloseFile(fp);
    }
}

TEST_F(RomTest, NoScanBlockLeavesTagsClearAndFileAtStart)
{
    sim::Machine m;
    // One byte less than the scan block needs, so the request is refused.
    m.faults.heapLimit = 65534;
    Boot(m);
    std::string file = "VER:1.0$PRJ:ZX40A$QR8587";
    HFILE fp = Open(WriteRom(file));
    EXPECT_EQ(ScanRomTags(fp), kRomNotScanned);
    EXPECT_FALSE(Image.Tags.bVerFound || Image.Tags.bPrjFound || Image.Tags.bChipFound);
    EXPECT_EQ(Text(Image.Tags.szRomVer), "");
    EXPECT_EQ(Text(Image.Tags.szRomPrj), "");
    EXPECT_EQ(Image.lImageSize, 0);
    EXPECT_EQ(Next(fp, 8), "VER:1.0$");
    // Without a version tag the run stops at the identity check.
    EXPECT_EQ(CheckRomIds(&Image.Tags, Bytes("ZX40A"), Bytes("QR8587"), 0), kRomNotCorrect);
}

// ---- the information display -----------------------------------------------

TEST_F(RomTest, InfoShowsTheFieldsInYellowOnBlue)
{
    HFILE fp = Open(WriteRom("VER:1.01$....VER:1.02$"));
    ASSERT_EQ(ScanRomTags(fp), kRomScanned);
    ShowRomInfo(&Image.Tags, Bytes("ZX40A"), Bytes("00.05"), "short.bin");
    EXPECT_EQ(Cells(57, 4, 6), "ZX40A ");
    EXPECT_EQ(Cells(57, 5, 8), "1.00.05 ");
    EXPECT_EQ(Cells(42, 6, 19), "Update Ver   :1.02 ");
    EXPECT_EQ(Cells(15, 4, 11), " short.bin ");
    // Attribute 0x1E is background 1, blue, in the high half and foreground 14, yellow, in the low
    // half.
    for (auto [col, row] : {std::pair{57, 4}, {57, 5}, {56, 6}, {16, 4}}) EXPECT_EQ(Attr(col, row), 0x1E);
}

TEST_F(RomTest, InfoCutsALongFileNameBeforeTheProjectLabel)
{
    std::string name(127, 'N');
    // The field holds 25 cells, columns 16 to 40. With distinct letters at the front the cut shows
    // exactly: Y is the last one shown and Z is dropped.
    name.replace(0, 26, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    RomTags tags{};
    ShowRomInfo(&tags, Bytes(""), Bytes(""), name.c_str());
    EXPECT_EQ(Cells(16, 4, 25), "ABCDEFGHIJKLMNOPQRSTUVWXY");
    // Column 41 stays blank and the project label is whole.
    EXPECT_EQ(Row(4).substr(40, 16), " Project Name : ");
}

TEST_F(RomTest, EcVersionForms)
{
    // A version with two digits before the point gets "1." in front, while the shorter forms get
    // "1.00.". A first byte of 0xFF shows nothing, even when text follows. The last literal is
    // split because \xFF1 would be read as one longer hex escape.
    const std::pair<std::string, std::string> cases[] = {
        {"00.05", "1.00.05"}, {"05", "1.00.05"}, {"7", "1.00.7"}, {"12.34", "1.12.34"},
        {"1.2", "1.00.1.2"},  {"", ""},          {"\xFF\xFF", ""}, {"\xFF" "1.2", ""}};
    for (const auto& [version, shown] : cases) {
        SCOPED_TRACE(version);
        Boot(sim::Machine{});
        RomTags tags{};
        ShowRomInfo(&tags, Bytes("P"), Bytes(version), "f");
        EXPECT_EQ(Cells(57, 5, 12), shown + std::string(12 - shown.size(), ' '));
    }
}

// ---- the size check ---------------------------------------------------------

TEST_F(RomTest, SizeRulesPerFlashSizeMode)
{
    const std::string over64 = "The ROM file size is over 64K.";
    auto wrong128 = [](const char* n) {
        return "The ROM file size is "s + n + ",it's wrong,check your file, please.";
    };
    // 128 KiB mode takes 65536 to 131072 bytes and names the wrong size; the other codes here take
    // 0 to 65536 and give one fixed message. An empty file passes this check in the 64 KiB modes
    // and is refused later for want of a version tag.
    struct Case {
        uint8_t bFlashSize;
        uintmax_t size;
        std::string message;  // empty: size ok
    } cases[] = {
        {kFlash64K, 0, ""},           {kFlash64K, 1, ""},          {kFlash64K, 65536, ""},
        {kFlash64K, 65537, over64},   {kFlash64K, 131072, over64}, {kFlashCodeC0, 65536, ""},
        {kFlashCodeC0, 65537, over64}, {kFlashCodeFF, 0, ""},      {kFlashCodeFF, 65537, over64},
        {kFlash128K, 0, wrong128("0")}, {kFlash128K, 65535, wrong128("65535")}, {kFlash128K, 65536, ""},
        {kFlash128K, 131072, ""},     {kFlash128K, 131073, wrong128("131073")},
        {kFlash128K, 3000000, wrong128("3000000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bFlashSize) + " " + std::to_string(c.size));
        Boot(sim::Machine{});
        // The program's record says the other mode: the check follows the code it is handed.
        RunOptions.bFlashSize = c.bFlashSize == kFlash128K ? kFlash64K : kFlash128K;
        std::string path = WriteRom("");
        // Sets the length without writing contents, since the check goes by the length and not by
        // the bytes.
        fs::resize_file(path, c.size);
        EXPECT_EQ(CheckRomSize(path.c_str(), c.bFlashSize), c.message.empty() ? kRomSizeOk : kRomSizeWrong);
        // The size is stored on a refusal as well. A scan leaves at most 65535 in the same field,
        // so this check is what puts the true length there.
        EXPECT_EQ(Image.lImageSize, static_cast<int32_t>(c.size));
        if (c.message.empty()) {
            EXPECT_EQ(Row(13), std::string(80, ' '));
        } else {
            EXPECT_EQ(Cells(4, 13, c.message.size() + 1), c.message + " ");
            EXPECT_EQ(Attr(4, 13) & 0x0F, kLightRed);
        }
    }
}

TEST_F(RomTest, AFileOf2GiBOrMoreIsAWrongSizeInEitherMode)
{
    const std::string message = "The ROM file size is over 2G or unknown,check your file, please.";
    // 1 << 31 is one above the signed 32-bit maximum. (1 << 32) + 65536 cut to 32 bits is 65536,
    // which both modes would accept, and 1 << 40 is cut to 0, which 64 KiB mode would accept. The
    // comparison therefore has to be made on the full length.
    for (uint8_t bFlashSize : {kFlash64K, kFlash128K}) {
        // Sparse files: a length past what a signed 32-bit figure holds, and one that cut to 32 bits would pass.
        for (uintmax_t size : {uintmax_t{1} << 31, (uintmax_t{1} << 32) + 65536, uintmax_t{1} << 40}) {
            SCOPED_TRACE(std::to_string(bFlashSize) + " " + std::to_string(size));
            Boot(sim::Machine{});
            std::string path = WriteRom("");
            fs::resize_file(path, size);
            EXPECT_EQ(CheckRomSize(path.c_str(), bFlashSize), kRomSizeWrong);
            EXPECT_EQ(Cells(4, 13, message.size() + 1), message + " ");
            EXPECT_EQ(Attr(4, 13) & 0x0F, kLightRed);
        }
    }
}

TEST_F(RomTest, SizeCheckClosesItsSecondHandle)
{
    // 100 bytes is a wrong size in 128 KiB mode. A check that can no longer open the file answers
    // kRomSizeOk, as the next test shows, so running out of handles turns up here as a mismatch.
    std::string path = WriteRom(std::string(100, 'x'));
    // More checks than the platform has file handles: a leaked handle would make the test pass silently.
    for (int i = 0; i < 20; i++) EXPECT_EQ(CheckRomSize(path.c_str(), kFlash128K), kRomSizeWrong) << i;
}

TEST_F(RomTest, SizeCheckSkippedWhenTheSecondOpenFails)
{
    // A marker value: when the second open fails, the size found earlier must stay as it is and no
    // message may appear.
    Image.lImageSize = 1234;
    EXPECT_EQ(CheckRomSize((dir_ / "gone.bin").c_str(), kFlash128K), kRomSizeOk);
    EXPECT_EQ(Image.lImageSize, 1234);
    EXPECT_EQ(Row(13), std::string(80, ' '));
}

// ---- the identity check ----------------------------------------------------

struct IdCase {
    const char* name;
    std::string ecProject;
    bool ver;
    const char* romPrj;   // nullptr: no project tag
    const char* romChip;  // nullptr: no chip tag
    // Set to 1, it drops the chip question; the project question is still asked.
    uint8_t bNoIdCheck;
    // Keys waiting to be typed; the test demands that exactly one is taken per question.
    std::string keys;
    int16_t outcome;
    std::vector<std::string> questions;
    uint8_t bSpecial;
};

class IdCheckTest : public RomTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(IdCheckTest, AsksWhatDiffers)
{
    const IdCase& c = GetParam();
    sim::Machine m;
    m.keys = c.keys;
    Boot(m);
    DisableIrq1();  // as the start-up leaves it
    // The attributes 0x1E and 0x1C checked below follow from these colours: yellow and light red
    // on a blue background.
    SetFgColor(kYellow);
    SetBgColor(kBlue);
    RomTags tags{};
    tags.bVerFound = c.ver;
    std::strcpy(reinterpret_cast<char*>(tags.szRomVer), c.ver ? "1.07" : "");
    if (c.romPrj) {
        tags.bPrjFound = 1;
        std::strcpy(reinterpret_cast<char*>(tags.szRomPrj), c.romPrj);
    }
    if (c.romChip) {
        tags.bChipFound = 1;
        std::strcpy(reinterpret_cast<char*>(tags.szRomChip), c.romChip);
    }

    EXPECT_EQ(CheckRomIds(&tags, Bytes(c.ecProject), Bytes("QR8587"), c.bNoIdCheck), c.outcome);
    EXPECT_EQ(Questions(), c.questions);
    size_t keysTaken = 0;
    for (const auto& e : Events()) keysTaken += e.kind == Kind::Key;
    // A key read without a question, or a question not answered by a key, would make the counts
    // differ.
    EXPECT_EQ(keysTaken, c.questions.size());
    EXPECT_EQ(Image.bSpecialPrj, c.bSpecial);
    EXPECT_TRUE(Irq1Masked());

    if (c.outcome == kRomDeclined) {
        // The question stays with its "n"; the keyboard interrupt is masked again, as after a yes.
        std::string question = Questions().back() == "chip" ? "The Chip id of ROM file is different with system. Continue(Y/N)? n"
                                                            : "The project name of ROM file is different with system. Continue(Y/N)? n";
        EXPECT_EQ(Cells(4, 13, question.size()), question);
        EXPECT_EQ(Attr(4, 13), 0x1E);
        EXPECT_EQ(Nb().screen.Col(), static_cast<int>(4 + question.size()));
    } else {
        if (c.outcome == kRomNotCorrect) {
            EXPECT_EQ(Cells(4, 13, 26), "ROM file is not correct ! ");
            EXPECT_EQ(Attr(4, 13), 0x1C);
        } else {
            EXPECT_EQ(Row(13), std::string(80, ' '));
        }
    }
}

const std::vector<std::string> kNone, kChip{"chip"}, kPrj{"project"}, kBoth{"chip", "project"};

// The checks run in a fixed order: chip, version tag, project. ChipNoEndsBeforeProject stops at
// the first, and NoVersionTagNoProjectQuestion is refused before the project is asked. A missing
// chip tag asks nothing, but a missing project tag asks even when the EC's name is empty. Project
// names must match in full and in case. Of the keys tried, y and Y go on; n, N, Enter and Esc
// decline. bSpecial is 1 when the EC's project is K271Q or B4420 and the image has a project tag,
// whatever the outcome.
INSTANTIATE_TEST_SUITE_P(
    Ids, IdCheckTest,
    ::testing::Values(
        IdCase{"AllMatch", "ZX40A", true, "ZX40A", "QR8587", 0, "", kRomAccepted, kNone, 0},
        IdCase{"ChipDiffersYes", "ZX40A", true, "ZX40A", "QR8577", 0, "y", kRomAccepted, kChip, 0},
        IdCase{"ChipDiffersShiftY", "ZX40A", true, "ZX40A", "QR85", 0, "Y", kRomAccepted, kChip, 0},
        IdCase{"ChipDiffersNo", "ZX40A", true, "ZX40A", "QR8577", 0, "n", kRomDeclined, kChip, 0},
        IdCase{"ChipDiffersNoIdCheck", "ZX40A", true, "ZX40A", "QR8577", 1, "", kRomAccepted, kNone, 0},
        IdCase{"NoChipTag", "ZX40A", true, "ZX40A", nullptr, 0, "", kRomAccepted, kNone, 0},
        IdCase{"ProjectDiffersYes", "ZX40A", true, "ZX40B", "QR8587", 0, "y", kRomAccepted, kPrj, 0},
        IdCase{"ProjectCaseDiffers", "ZX40A", true, "zx40a", "QR8587", 0, "Y", kRomAccepted, kPrj, 0},
        IdCase{"ProjectPrefix", "ZX40A", true, "ZX40", "QR8587", 0, "y", kRomAccepted, kPrj, 0},
        IdCase{"ProjectDiffersNo", "ZX40A", true, "ZX40B", "QR8587", 0, "N", kRomDeclined, kPrj, 0},
        IdCase{"ProjectDiffersEnter", "ZX40A", true, "ZX40B", "QR8587", 0, "\r", kRomDeclined, kPrj, 0},
        IdCase{"ProjectDiffersEsc", "ZX40A", true, "ZX40B", "QR8587", 0, "\x1b", kRomDeclined, kPrj, 0},
        IdCase{"ProjectDiffersNoIdCheck", "ZX40A", true, "ZX40B", "QR8577", 1, "n", kRomDeclined, kPrj, 0},
        IdCase{"BothDifferYes", "ZX40A", true, "ZX40B", "QR8577", 0, "yy", kRomAccepted, kBoth, 0},
        IdCase{"ChipNoEndsBeforeProject", "ZX40A", true, "ZX40B", "QR8577", 0, "n", kRomDeclined, kChip, 0},
        IdCase{"ChipYesProjectNo", "ZX40A", true, "ZX40B", "QR8577", 0, "yn", kRomDeclined, kBoth, 0},
        IdCase{"NoProjectTagAsks", "ZX40A", true, nullptr, "QR8587", 0, "y", kRomAccepted, kPrj, 0},
        IdCase{"NoProjectTagEmptyEcName", "", true, nullptr, nullptr, 0, "y", kRomAccepted, kPrj, 0},
        IdCase{"NoVersionTag", "ZX40A", false, "ZX40A", "QR8587", 0, "", kRomNotCorrect, kNone, 0},
        IdCase{"NoVersionTagNoProjectQuestion", "ZX40A", false, "ZX40B", nullptr, 0, "", kRomNotCorrect, kNone, 0},
        IdCase{"NoVersionTagAfterChipYes", "ZX40A", false, "ZX40A", "QR8577", 0, "y", kRomNotCorrect, kChip, 0},
        IdCase{"NoVersionTagChipNo", "ZX40A", false, "ZX40A", "QR8577", 0, "n", kRomDeclined, kChip, 0},
        IdCase{"SpecialMatching", "K271Q", true, "K271Q", "QR8587", 0, "", kRomAccepted, kNone, 1},
        IdCase{"SpecialDiffering", "K271Q", true, "ZX40A", "QR8587", 0, "y", kRomAccepted, kPrj, 1},
        IdCase{"SpecialDeclined", "B4420", true, "ZX40A", "QR8587", 0, "n", kRomDeclined, kPrj, 1},
        IdCase{"SpecialNotCorrect", "B4420", false, "B4420", nullptr, 0, "", kRomNotCorrect, kNone, 1},
        IdCase{"SpecialWithoutProjectTag", "K271Q", true, nullptr, "QR8587", 0, "y", kRomAccepted, kPrj, 0},
        IdCase{"SpecialNameMustBeWhole", "K271QX", true, "K271QX", "QR8587", 0, "", kRomAccepted, kNone, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RomTest, QuestionWaitsWithTheKeyboardInterruptOpen)
{
    sim::Machine m;
    m.keys = "y";
    Boot(m);
    DisableIrq1();
    // Fills the row first, so that what AskYesNo wipes leaves a visible edge on both sides.
    GotoCell(1, 13);
    ConWrite("%s", std::string(79, 'X').c_str());
    ClearTrace();
    EXPECT_EQ(AskYesNo("Continue(Y/N)? n"), kAnswerYes);
    // Unmasked just before the key, masked again right after it.
    std::vector<std::string> order;
    for (const auto& e : Events()) {
        // Port 0x21 holds the mask of the first interrupt controller and bit 1 is the keyboard's;
        // a set bit blocks it. The wait for a key needs it clear, and the code around the question
        // expects it set.
        if (e.kind == Kind::Out && e.a == 0x21) order.push_back(e.b & 0x02 ? "mask" : "unmask");
        if (e.kind == Kind::Key) order.push_back("key");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"unmask", "key", "mask"}));
    // 71 blanks, from column 4 to 74.
    EXPECT_EQ(Row(13).substr(0, 79), "XXX" + std::string(71, ' ') + "XXXXX");
}

TEST_F(RomTest, ScannedProjectCutTo16StillMatches)
{
    sim::Machine m;
    Boot(m);
    // The scan keeps 16 of the 20 letters. The EC's name here is those same 16, so the comparison
    // finds no difference and no question is asked.
    HFILE fp = Open(WriteRom("VER:1.0$PRJ:ABCDEFGHIJKLMNOPQRST$QR8587"));
    ASSERT_EQ(ScanRomTags(fp), kRomScanned);
    EXPECT_EQ(CheckRomIds(&Image.Tags, Bytes("ABCDEFGHIJKLMNOP"), Bytes("QR8587"), 0), kRomAccepted);
    EXPECT_EQ(Questions(), kNone);
}

// ---- banks -------------------------------------------------------------------

TEST_F(RomTest, BanksOfA40000ByteImage)
{
    std::string file(40000, '\0');
    // The i / 256 term shifts the pattern by 128 from one 32768-byte bank to the next, so swapped
    // or repeated banks would not compare equal.
    for (size_t i = 0; i < file.size(); i++) file[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    HFILE fp = Open(WriteRom(file));
    ASSERT_EQ(ScanRomTags(fp), kRomScanned);
    ASSERT_EQ(AllocBanks(kFlash64K), kBanksOk);
    for (int i = 0; i < kMaxBanks; i++) EXPECT_EQ(Image.pbBank[i] != kNoBlock, i < 2) << "image bank " << i;
    LoadBanks(fp, kFlash64K);
    EXPECT_EQ(BankBytes(Image.pbBank[0]), file.substr(0, 32768));
    // 40000 - 32768 = 7232 bytes come from the file, and the other 25536 stay 0xFF like erased
    // flash.
    EXPECT_EQ(BankBytes(Image.pbBank[1]), file.substr(32768) + std::string(32768 - 7232, '\xFF'));
    EXPECT_EQ(Image.pbBank[2], kNoBlock);
    for (int i = 0; i < 2; i++) EXPECT_EQ(BankBytes(Image.pbReadBack[i]), std::string(32768, '\xFF'));
}

TEST_F(RomTest, CheckSums)
{
    // The sum covers file bytes and not the 0xFF fill: "A" alone gives 0041. It keeps 16 bits:
    // 65535 * 255 is 0xFEFF01, shown as FF01. The 4464 bytes of 1 past 64 KiB add up to 0x1170 and
    // count in 128 KiB mode alone; a byte past 131072 is left out there too.
    const struct {
        std::string file;
        uint8_t bFlashSize;
        const char* shown;
    } cases[] = {
        {"A", kFlash64K, "0041"},
        {std::string(32768, '\xFF'), kFlash64K, "8000"},
        {std::string(65536, '\xFF'), kFlash64K, "0000"},
        {std::string(65535, '\xFF'), kFlash64K, "FF01"},
        {"", kFlash64K, "0000"},
        // Bytes past the last bank are not read in 64 KiB mode.
        {std::string(65536, '\0') + std::string(4464, '\x01'), kFlash64K, "0000"},
        {std::string(65536, '\0') + std::string(4464, '\x01'), kFlashCodeC0, "0000"},
        {std::string(65536, '\0') + std::string(4464, '\x01'), kFlashCodeFF, "0000"},
        {std::string(65536, '\0') + std::string(4464, '\x01'), kFlash128K, "1170"},
        {std::string(131072, '\0') + "\x01", kFlash128K, "0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.file.size()) + " " + std::to_string(c.bFlashSize));
        Boot(sim::Machine{});
        SetFgColor(kYellow);
        SetBgColor(kBlue);
        HFILE fp = Open(WriteRom(c.file));
        ASSERT_EQ(ScanRomTags(fp), kRomScanned);
        ASSERT_EQ(AllocBanks(c.bFlashSize), kBanksOk);
        LoadBanks(fp, c.bFlashSize);
        EXPECT_EQ(Cells(15, 5, 6), " "s + c.shown + " ");
        EXPECT_EQ(Attr(16, 5), 0x1E);
    }
}

TEST_F(RomTest, ShortBankReadLeavesTheRestErased)
{
    std::string file = std::string(65536, '\0') + std::string(4464, '\x01');
    HFILE fp = Open(WriteRom(file));
    ASSERT_EQ(ScanRomTags(fp), kRomScanned);
    ASSERT_EQ(AllocBanks(kFlash128K), kBanksOk);
    for (int i = 0; i < kMaxBanks; i++) EXPECT_NE(Image.pbBank[i], kNoBlock) << "image bank " << i;
    LoadBanks(fp, kFlash128K);
    // 65536 zero bytes fill banks 0 and 1, so the third gets the remaining 4464 and the fourth
    // gets none of the file.
    EXPECT_EQ(BankBytes(Image.pbBank[2]), std::string(4464, '\x01') + std::string(32768 - 4464, '\xFF'));
    EXPECT_EQ(BankBytes(Image.pbBank[3]), std::string(32768, '\xFF'));
    for (int i = 0; i < 4; i++) EXPECT_EQ(BankBytes(Image.pbReadBack[i]), std::string(32768, '\xFF'));
}

TEST_F(RomTest, HeapNeverHoldsTheScanBlockAndTheBanksAtOnce)
{
    for (uint8_t bFlashSize : {kFlash64K, kFlash128K}) {
        SCOPED_TRACE(int(bFlashSize));
        Boot(sim::Machine{});
        HFILE fp = Open(WriteRom(std::string(131072, 'x')));
        ASSERT_EQ(ScanRomTags(fp), kRomScanned);
        ASSERT_EQ(AllocBanks(bFlashSize), kBanksOk);
        LoadBanks(fp, bFlashSize);
        uint32_t banks = bFlashSize == kFlash128K ? 8 : 4;
        // Image banks and read-back buffers together: 4 * 32768 = 131072 in 64 KiB mode. Had the
        // 65535-byte scan block still been held, the peak would be higher.
        EXPECT_EQ(Nb().heap.Peak(), banks * 32768);
        EXPECT_EQ(Nb().heap.LiveBlocks(), banks);
        FreeBanks();
        EXPECT_EQ(Nb().heap.InUse(), 0u);
        EXPECT_EQ(Nb().heap.LiveBlocks(), 0u);
    }
}

TEST_F(RomTest, FailedBankRequestKeepsWhatItGotForRelease)
{
    sim::Machine m;
    m.faults.heapLimit = 3 * 32768;
    Boot(m);
    EXPECT_EQ(AllocBanks(kFlash128K), kBanksFailed);
    // The image banks come first: bank 3 is the one refused, and no read-back buffer was taken.
    for (int i = 0; i < 3; i++) EXPECT_NE(Image.pbBank[i], kNoBlock);
    EXPECT_EQ(Image.pbBank[3], kNoBlock);
    for (int i = 0; i < 4; i++) EXPECT_EQ(Image.pbReadBack[i], kNoBlock);
    EXPECT_EQ(Row(13), std::string(80, ' '));
    // FreeBanks has to cope with a half-filled set and pass over the handles that are kNoBlock.
    FreeBanks();
    EXPECT_EQ(Nb().heap.InUse(), 0u);

    // In 64 KiB mode the same three blocks cover both image banks and one read-back buffer, so the
    // second buffer is refused.
    m.faults.heapLimit = 3 * 32768;
    Boot(m);
    EXPECT_EQ(AllocBanks(kFlash64K), kBanksFailed);
    EXPECT_NE(Image.pbReadBack[0], kNoBlock);
    EXPECT_EQ(Image.pbReadBack[1], kNoBlock);
    // ResetImage also gives back held blocks, not just the handles that name them.
    ResetImage();
    EXPECT_EQ(Nb().heap.InUse(), 0u);
}

// ---- a whole pass over one file ---------------------------------------------

TEST_F(RomTest, PatchChangesBankZeroOnlyNotTheFileOrTheCheckSum)
{
    // The marker is placed at offset 100. With autoload on, byte 102 goes from 0x11 to 0x94 and
    // byte 108 from 0x05 to 0x3F.
    std::string file = Filled(65536, {{0, "VER:1.07$PRJ:ZX40A$QR8587"}, {100, "\xA5\xA5\x11\x85\x01\x02\x03\x04\x05"}}, 'z');
    std::string path = WriteRom(file);
    std::vector<std::string> sums;  // as shown after "CheckSum :"
    for (uint8_t bAutoload : {kAutoloadNone, kAutoloadOn}) {
        SCOPED_TRACE(int(bAutoload));
        Boot(sim::Machine{});
        RunOptionsRecord options{};
        options.bFlashSize = kFlash64K;
        options.bAutoload = bAutoload;
        HFILE fp = Open(path);
        ASSERT_EQ(ScanRomTags(fp), kRomScanned);
        ShowRomInfo(&Image.Tags, Bytes("ZX40A"), Bytes("00.05"), path.c_str());
        ASSERT_EQ(CheckRomSize(path.c_str(), options.bFlashSize), kRomSizeOk);
        ASSERT_EQ(CheckRomIds(&Image.Tags, Bytes("ZX40A"), Bytes("QR8587"), 0), kRomAccepted);
        ASSERT_EQ(AllocBanks(options.bFlashSize), kBanksOk);
        LoadBanks(fp, options.bFlashSize);
        // Comes after LoadBanks, which has already drawn the checksum, so the sum shown is that of
        // the file and not of the patched bank.
        PatchAutoLoad(Image.pbBank[0], options.bAutoload, options.bFlashSize);
        sums.push_back(Cells(16, 5, 4));

        std::string expected = file.substr(0, 32768);
        if (bAutoload == kAutoloadOn) {
            expected[102] = '\x94';
            expected[108] = '\x3F';
            EXPECT_EQ(Cells(16, 6, 12), "AutoLoad On ");
            EXPECT_EQ(Attr(16, 6), 0x1E);
        } else {
            EXPECT_EQ(Cells(16, 6, 20), std::string(20, ' '));
        }
        EXPECT_EQ(BankBytes(Image.pbBank[0]), expected);
        EXPECT_EQ(BankBytes(Image.pbBank[1]), file.substr(32768));
        EXPECT_EQ(CloseFile(fp), 1);
        FreeBanks();
        // The patch works on the copy in memory; the file on disk must be byte for byte the same.
        EXPECT_EQ(ReadBack(path), file);
    }
    EXPECT_EQ(sums[0], sums[1]);
}

TEST_F(RomTest, MarkerOnlyInBankOneIsNotPatched)
{
    // One marker at the start of bank 1, one across the bank border.
    std::string file = Filled(65536, {{32766, "\xA5\xA5\x00\x85"s}, {32768, "\xA5\xA5\x00\x85"s}}, 'z');
    HFILE fp = Open(WriteRom(file));
    ASSERT_EQ(ScanRomTags(fp), kRomScanned);
    ASSERT_EQ(AllocBanks(kFlash64K), kBanksOk);
    LoadBanks(fp, kFlash64K);
    // PatchAutoLoad is given bank 0's handle, so the marker at the start of bank 1 lies outside
    // the block it searches.
    PatchAutoLoad(Image.pbBank[0], kAutoloadOff, kFlash64K);
    EXPECT_EQ(BankBytes(Image.pbBank[0]), file.substr(0, 32768));
    EXPECT_EQ(BankBytes(Image.pbBank[1]), file.substr(32768));
    // No match also means no text on the row where the autoload state is shown.
    EXPECT_EQ(Row(6), std::string(80, ' '));
}

// An empty file passes the scan and, in 64 KiB mode, the size check. The missing version tag is
// what stops it, without a question because there is no chip tag to compare.
TEST_F(RomTest, EmptyFileInSixtyFourKModeEndsAsNotCorrect)
{
    std::string path = WriteRom("");
    HFILE fp = Open(path);
    ASSERT_EQ(ScanRomTags(fp), kRomScanned);
    EXPECT_EQ(CheckRomSize(path.c_str(), kFlash64K), kRomSizeOk);
    EXPECT_EQ(Image.lImageSize, 0);
    EXPECT_EQ(CheckRomIds(&Image.Tags, Bytes("ZX40A"), Bytes("QR8587"), 0), kRomNotCorrect);
    EXPECT_EQ(Cells(4, 13, 25), "ROM file is not correct !");
}

}  // namespace
