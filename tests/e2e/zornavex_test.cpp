// The built flasher against machine files: exit status, the notebook's state
// afterwards, the flash file and the trace. Every case runs on the host
// program and on ZORNAVEX.COM under dosrun, the DOS run held to the host run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "tests/e2e/run_support.h"

namespace {

using e2e::Build;
using e2e::MakeRom;
using e2e::RomLayout;
using e2e::RunResult;
using e2e::Scratch;
using json = nlohmann::json;

// Each test fills a scratch folder with a ROM image and perhaps an old flash, runs the flasher on
// a machine description built by Machine, and reads the result back through small helpers: Markers
// for the progress numbers on the status line, Erases for commands on the second EC's port, Power
// for shutdown and boot requests. ExpectRestored then checks what the clean-up must leave behind.
// Table-driven suites pair their rows with both builds through OnBuilds. Tests share no state, and
// files must be in the folder before the run. The last test compares the two builds' traces line
// by line.
const e2e::Program kZornavex = {ZORNAVEX_BIN, ZORNAVEX_COM, DOSRUN_BIN};

// stdinText is what the run finds on standard input. If it is empty and the machine file supplies
// no keys, a question ends the run with status 124, as QuestionAnsweredFromStandardInput shows.
RunResult RunZornavex(Build build, const Scratch& dir, const std::vector<std::string>& args, const json& machine,
              const std::string& stdinText = "")
{
    return e2e::RunOn(build, dir, kZornavex, args, machine, stdinText);
}

// The cases that run on both builds.
class OnBothBuilds : public ::testing::TestWithParam<Build> {};

// The build becomes part of the test's name, so a failure tells which program it came from.
INSTANTIATE_TEST_SUITE_P(Zornavex, OnBothBuilds, ::testing::Values(Build::kHost, Build::kDos),
                         [](const auto& info) { return e2e::BuildName(info.param); });

// A table's cases, each on both builds.
template <typename Case>
std::vector<std::tuple<Case, Build>> OnBuilds(const std::vector<Case>& cases)
{
    // Every case gives two neighbouring entries, host first: the seven rows of FlashRuns become 14
    // tests.
    std::vector<std::tuple<Case, Build>> out;
    for (const Case& c : cases) {
        out.emplace_back(c, Build::kHost);
        out.emplace_back(c, Build::kDos);
    }
    return out;
}

// Works for any case type with a name member. GoogleTest accepts only letters, digits and
// underscores here and wants names unique, so a table's names must be too.
template <typename Info>
std::string CaseOnBuild(const Info& info)
{
    return std::string(std::get<0>(info.param).name) + "On" + e2e::BuildName(std::get<1>(info.param));
}

// The description most tests start from. update replaces whole top-level keys, so an extra "trace"
// would win over the default, and "faults" is taken as given, not merged.
json Machine(json extra = json::object())
{
    json m = {{"trace", "run.trace"}};
    m.update(extra);
    return m;
}

// Picks the progress numbers out of the status line's writes, in order: digits followed by three
// spaces, so "13   " gives "13" while "Flash Completely !" is passed over.
std::vector<std::string> Markers(const RunResult& run)
{
    std::vector<std::string> out;
    for (const std::string& s : run.StatusWrites()) {
        // More than three characters means at least one before the spaces; all_of over an empty
        // range would otherwise accept three bare spaces.
        if (s.size() > 3 && s.compare(s.size() - 3, 3, "   ") == 0 &&
            std::all_of(s.begin(), s.end() - 3, [](char c) { return c >= '0' && c <= '9'; })) {
            out.push_back(s.substr(0, s.size() - 3));
        }
    }
    return out;
}

// Counts whole entries, not substrings: "1" does not count "14".
long CountOf(const std::vector<std::string>& v, const std::string& s)
{
    return std::count(v.begin(), v.end(), s);
}

// Erase commands for a unit (0x01 0xD8 unit 0x00 0x00) on the second EC's command port.
long Erases(const RunResult& run, uint32_t unit = 0)
{
    // The five-byte command is looked for at every offset, since other commands share the port.
    std::vector<uint32_t> cmd = run.WrittenTo("006C");
    long n = 0;
    // Written as i + 4 < size because size() is unsigned: with fewer than five values, size() - 4
    // would wrap to a huge bound.
    for (size_t i = 0; i + 4 < cmd.size(); i++) {
        n += cmd[i] == 0x01 && cmd[i + 1] == 0xD8 && cmd[i + 2] == unit && cmd[i + 3] == 0 && cmd[i + 4] == 0;
    }
    return n;
}

// The requests in the order the notebook received them. Callers compare the whole list, so an
// extra request fails a test as well as a missing one.
std::vector<std::string> Power(const RunResult& run)
{
    return run.machine["power_requests"].get<std::vector<std::string>>();
}

// An empty needle is found in any text, so an expected message must not be empty.
bool Contains(const std::string& hay, const std::string& needle)
{
    return hay.find(needle) != std::string::npos;
}

// After every run that reached the ROM file: the file is unchanged, the
// second EC is out of flash mode, IRQ1 is open again and IRQ12 stays masked.
void ExpectRestored(const Scratch& dir, const RunResult& run, const std::vector<uint8_t>& rom)
{
    // Needs the run to have been given the image as rom.bin; tests with no such file check the
    // masks themselves.
    EXPECT_EQ(dir.Read("rom.bin"), rom);
    EXPECT_FALSE(run.machine["flash_mode"].get<bool>());
    // Bit 1 of the first controller's mask is IRQ1, and a clear bit lets it through.
    EXPECT_EQ(run.machine["pic_master_mask"].get<int>() & 0x02, 0);
    EXPECT_EQ(run.machine["pic_slave_mask"].get<int>() & 0x10, 0x10);
    EXPECT_TRUE(run.machine["keyboard_interface"].get<bool>());
    EXPECT_TRUE(run.machine["keyboard_scanning"].get<bool>());
    // The clean-up's cursor shape. A run that stops before touching anything keeps 6 and 7, as the
    // AC adapter test shows.
    EXPECT_EQ(run.machine["cursor_shape"], json::array({0x0B, 0x0C}));
}

// The plain successful run, which the other tests vary: no options, a blank flash and the default
// shutdown.
TEST_P(OnBothBuilds, FirstAttemptSucceedsIn64KMode)
{
    Scratch dir;
    auto rom = MakeRom({});
    dir.Write("rom.bin", rom);
    RunResult run = RunZornavex(GetParam(), dir, {"rom.bin"}, Machine());
    EXPECT_EQ(run.status, 0) << run.err;
    // The list has no 8 or 9. A "15" would mean a failed attempt, so comparing the whole list also
    // rules out a retry.
    std::vector<std::string> expected = {"0", "1", "2", "3", "4", "5", "6", "7", "10", "11", "12", "13", "14"};
    EXPECT_EQ(Markers(run), expected);
    EXPECT_TRUE(Contains(run.Row(13), "shutdown        ")) << run.Row(13);
    std::vector<std::string> status = run.StatusWrites();
    EXPECT_NE(std::find(status.begin(), status.end(), "Flash Completely !"), status.end());
    EXPECT_TRUE(Contains(run.Row(15), "System will auto shutdown......"));
    // The countdown was written on this same row and has been overwritten by the end, which is why
    // it is counted in the trace further down.
    EXPECT_TRUE(Contains(run.Row(16), "In current system, Please kindly Waitting for 3 seconds to shutdown"));
    ASSERT_EQ(run.flash.size(), 131072u);
    EXPECT_TRUE(std::equal(rom.begin(), rom.end(), run.flash.begin()));
    // A 64 KiB image fills the lower half of the 128 KiB flash; the upper half has to stay blank.
    EXPECT_TRUE(std::all_of(run.flash.begin() + 65536, run.flash.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(Erases(run), 1);
    EXPECT_EQ(Power(run), std::vector<std::string>{"shutdown"});
    // A normal run ends with the mouse still silenced; SpecialProjectKeepsKeyboardAndMouseAwake is
    // the contrast.
    EXPECT_FALSE(run.machine["mouse_reporting"].get<bool>());
    ExpectRestored(dir, run, rom);
    // The countdown: five seconds of it before the shutdown request.
    EXPECT_EQ(run.Count("text", "1 16 0E Down count to shutdown,  Waitting ("), 5);
}

// One row of the retry table. erases counts unit 0 alone and is one more than failedAttempts: each
// failure leads to another erase, even the last one.
struct FlashCase {
    const char* name;
    std::vector<std::string> args;
    uint32_t romSize;
    // Goes into the machine description as "faults"; an empty object is a healthy notebook.
    json faults;
    int status;
    long erases;
    long failedAttempts;  // "15" markers
};

class FlashRuns : public ::testing::TestWithParam<std::tuple<FlashCase, Build>> {};

TEST_P(FlashRuns, ProgramVerifyAndRetry)
{
    const auto& [c, build] = GetParam();
    Scratch dir;
    RomLayout layout;
    // The image must have the size its mode expects, or the run would be refused with status 3
    // before any attempt.
    layout.size = c.romSize;
    auto rom = MakeRom(layout);
    dir.Write("rom.bin", rom);
    std::vector<std::string> args = {"rom.bin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = RunZornavex(build, dir, args, Machine({{"faults", c.faults}}));
    EXPECT_EQ(run.status, c.status) << run.err;
    std::vector<std::string> markers = Markers(run);
    EXPECT_EQ(CountOf(markers, "15"), c.failedAttempts);
    // Marker 14 appears once per run, however many attempts there were and whether or not they
    // succeeded.
    EXPECT_EQ(CountOf(markers, "14"), 1);
    EXPECT_EQ(Erases(run), c.erases);
    std::vector<std::string> status = run.StatusWrites();
    // The message follows each failed attempt, so eleven failures show it eleven times although
    // the run then gives up.
    EXPECT_EQ(CountOf(status, "ReFlash...."), c.failedAttempts);
    if (c.status == 0) {
        EXPECT_TRUE(std::equal(rom.begin(), rom.end(), run.flash.begin())) << "flash differs from the image";
        // The image is compared over its own length, so this holds for 64 KiB and 128 KiB alike.
        EXPECT_TRUE(Contains(run.Row(15), "System will auto shutdown......"));
    } else {
        EXPECT_NE(std::find(status.begin(), status.end(), "Flash Error !"), status.end());
        EXPECT_FALSE(Contains(run.Row(15), "System will auto shutdown......"));
        // After giving up, the first 64 KiB are blank and not a half-written image: that is the
        // work of the last erase.
        EXPECT_TRUE(std::all_of(run.flash.begin(), run.flash.begin() + 65536, [](uint8_t b) { return b == 0xFF; }));
    }
    // Failure asks for no power change, so a notebook with a blank EC flash is not switched off.
    EXPECT_EQ(Power(run), c.status == 0 ? std::vector<std::string>{"shutdown"} : std::vector<std::string>{});
    ExpectRestored(dir, run, rom);
}

// The rows show where retrying ends. Three bad attempts give three "15" markers, four erases and
// status 0; eleven use up the attempts and give twelve erases and status 6. A stall at byte 5000
// counts as one failed attempt like any other. Flash128K expects one erase because unit 1 is not
// counted here.
INSTANTIATE_TEST_SUITE_P(
    Zornavex, FlashRuns,
    ::testing::ValuesIn(OnBuilds<FlashCase>({
        FlashCase{"Flash128K", {"/f2"}, 131072, json::object(), 0, 1, 0},
        FlashCase{"SignatureLast", {"/m"}, 65536, json::object(), 0, 1, 0},
        FlashCase{"SignatureLast128K", {"/f2", "/m"}, 131072, json::object(), 0, 1, 0},
        FlashCase{"OneBadAttempt", {}, 65536, {{"bad_attempts", 1}}, 0, 2, 1},
        FlashCase{"ThreeBadAttempts", {}, 65536, {{"bad_attempts", 3}}, 0, 4, 3},
        FlashCase{"ElevenBadAttempts", {}, 65536, {{"bad_attempts", 11}}, 6, 12, 11},
        FlashCase{"StallTimesOut", {}, 65536, {{"stall_attempts", 1}, {"stall_at_byte", 5000}}, 0, 2, 1},
    })),
    [](const auto& info) { return CaseOnBuild(info); });

// A failed flash leaves the notebook on, whatever /h or /c asked: no
// countdown, no power request, the error in view as after /p.
struct FailedEndCase {
    const char* name;
    // The fault that makes the chosen operation fail, whatever the power option is.
    json faults;
    // The operation's options; the power option is kept apart so that the test can swap it for /p.
    std::vector<std::string> args;
    const char* power;  // the power option, "" for the default
    const char* message;
};

// Runs each row twice, with its own power option and with /p, and wants the same final screen from
// both.
class FailedFlashEnd : public ::testing::TestWithParam<std::tuple<FailedEndCase, Build>> {};

TEST_P(FailedFlashEnd, LeavesTheNotebookOnWithTheErrorInView)
{
    const auto& [c, build] = GetParam();
    // Index 0 is the run with the row's power option, index 1 the one with /p. They are kept
    // outside the loop because the screens are compared after it.
    RunResult runs[2];
    for (int stay = 0; stay < 2; stay++) {
        const std::string power = stay ? "/p" : c.power;
        SCOPED_TRACE(power);
        Scratch dir;
        dir.Write("rom.bin", MakeRom({}));
        std::vector<std::string> args = {"rom.bin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // An empty power option adds no argument at all, which is how the default shutdown gets
        // tested.
        if (!power.empty()) args.push_back(power);
        RunResult& run = runs[stay];
        // A silent second EC garbles the project name: its question is answered yes.
        run = RunZornavex(build, dir, args, Machine({{"keys", "y"}, {"faults", c.faults}}));
        EXPECT_EQ(run.status, 6) << run.err;
        EXPECT_EQ(Power(run), std::vector<std::string>{});
        EXPECT_EQ(run.Count("text", "1 16 0E Down count"), 0);
        // rfind with position 0 matches at the start of the row alone. The three spaces after the
        // message show that no remains of a longer text follow it.
        EXPECT_EQ(run.Row(13).rfind(std::string("║  ") + c.message + "   ", 0), 0u) << run.Row(13);
        EXPECT_FALSE(Contains(run.Row(16), "In current system")) << run.Row(16);
        EXPECT_EQ(run.machine["screen"]["cursor"], json::array({1, 15}));
    }
    // Covers the whole screen, not just the rows looked at above, so a stray countdown or shutdown
    // line anywhere would show up.
    EXPECT_EQ(runs[0].machine["screen"], runs[1].machine["screen"]) << "the screen differs from the /p run's";
}

// Each failing operation gets a fault that suits it: a stuck second EC for the erase, a silent one
// for the read-back, eleven bad attempts for the flash. The empty option in EraseErrorDefault
// covers the shutdown a run makes when told nothing.
INSTANTIATE_TEST_SUITE_P(
    Zornavex, FailedFlashEnd,
    ::testing::ValuesIn(OnBuilds<FailedEndCase>({
        FailedEndCase{"FlashErrorColdBoot", {{"bad_attempts", 11}}, {}, "/c3", "Flash Error !"},
        FailedEndCase{"EraseErrorShutdown", {{"second_ec_stuck", true}}, {"/e"}, "/h2", "Erase Error !"},
        FailedEndCase{"EraseErrorDefault", {{"second_ec_stuck", true}}, {"/e"}, "", "Erase Error !"},
        FailedEndCase{"ReadRomErrorColdBoot", {{"second_ec_silent", true}}, {"/r"}, "/c", "Read ROM Error !"},
    })),
    [](const auto& info) { return CaseOnBuild(info); });

// /r takes precedence over flashing and over /e: in all three option sets nothing is erased and
// the old flash is still there afterwards.
TEST_P(OnBothBuilds, ReadBackSavesTheFirst64KAndLeavesTheFlash)
{
    for (std::vector<std::string> options : {std::vector<std::string>{"/r"}, {"/r", "/e"}, {"/f2", "/r"}}) {
        SCOPED_TRACE(options.size());
        Scratch dir;
        RomLayout layout;
        // With /f2 the ROM file must be 128 KiB, or the size check would end the run before the
        // read-back.
        layout.size = options[0] == "/f2" ? 131072 : 65536;
        auto rom = MakeRom(layout);
        dir.Write("rom.bin", rom);
        RomLayout other;
        // Another seed makes the flash differ from rom.bin, so saving the ROM file's bytes by
        // mistake could not pass.
        other.seed = 9;
        other.size = 131072;
        auto before = MakeRom(other);
        dir.Write("notebook.flash", before);
        std::vector<std::string> args = {"rom.bin"};
        args.insert(args.end(), options.begin(), options.end());
        RunResult run = RunZornavex(GetParam(), dir, args, Machine());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.flash, before);
        std::vector<uint8_t> saved = dir.Read("ECRom.bin");
        // Just the first 65536 bytes are saved, with /f2 as well.
        EXPECT_EQ(saved, std::vector<uint8_t>(before.begin(), before.begin() + 65536));
        std::vector<std::string> status = run.StatusWrites();
        EXPECT_EQ(std::find(status.begin(), status.end(), "Flash Completely !"), status.end());
        EXPECT_EQ(Erases(run), 0);
        EXPECT_TRUE(Contains(run.Row(15), "System will auto shutdown......"));
        EXPECT_EQ(Power(run), std::vector<std::string>{"shutdown"});
        ExpectRestored(dir, run, rom);
    }
}

TEST_P(OnBothBuilds, ReadBackThatCannotBeSavedFails)
{
    Scratch dir;
    auto rom = MakeRom({});
    dir.Write("rom.bin", rom);
    // A folder under the backup's name makes the save fail while the read itself still works.
    std::filesystem::create_directory(dir.PathOf("ECRom.bin"));
    RunResult run = RunZornavex(GetParam(), dir, {"rom.bin", "/r", "/p"}, Machine());
    EXPECT_EQ(run.status, 7);
    // Flash mode has to be left on the failing path too.
    EXPECT_FALSE(run.machine["flash_mode"].get<bool>());
}

TEST_P(OnBothBuilds, EraseOnlyLeavesAnErasedFlash)
{
    Scratch dir;
    auto rom = MakeRom({});
    dir.Write("rom.bin", rom);
    RomLayout other;
    other.seed = 5;
    other.size = 131072;
    // The flash starts with contents, so that finding it blank proves an erase took place.
    dir.Write("notebook.flash", MakeRom(other));
    RunResult run = RunZornavex(GetParam(), dir, {"rom.bin", "/e"}, Machine());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Erases(run), 1);
    EXPECT_TRUE(std::all_of(run.flash.begin(), run.flash.begin() + 65536, [](uint8_t b) { return b == 0xFF; }));
    // Image bytes go out on port 0068; none may follow an erase that was asked for alone.
    EXPECT_EQ(run.WrittenTo("0068").size(), 0u);
    std::vector<std::string> status = run.StatusWrites();
    EXPECT_NE(std::find(status.begin(), status.end(), "Erase Completely !"), status.end());
    // Marker 14 belongs to programming, which /e leaves out.
    EXPECT_EQ(CountOf(Markers(run), "14"), 0);
    ExpectRestored(dir, run, rom);
}

TEST_P(OnBothBuilds, NoAcAdapterOrAnUnreadableAcStateEndsWith11BeforeTouchingAnything)
{
    // A main EC that never answers leaves the AC byte unread: its 0xFF is no
    // plugged adapter, whatever the adapter does.
    const json machines[] = {
        Machine({{"ac_adapter", false}}),
        Machine({{"ac_adapter", false}, {"faults", {{"main_ec_silent", true}}}}),
        Machine({{"ac_adapter", true}, {"faults", {{"main_ec_silent", true}}}}),
    };
    for (const json& machine : machines) {
        SCOPED_TRACE(machine.dump());
        Scratch dir;
        dir.Write("rom.bin", MakeRom({}));
        RunResult run = RunZornavex(GetParam(), dir, {"rom.bin"}, machine);
        EXPECT_EQ(run.status, 11);
        EXPECT_TRUE(Contains(run.machine["screen"]["rows"].dump(), "Not found the AC adapter,insert the AC adapter please. Then try again."));
        // This and the cursor shape below are the notebook's starting values: the run has to end
        // before it masks an interrupt or changes the cursor, so there is nothing to restore.
        EXPECT_EQ(run.machine["pic_master_mask"], 0xB8);
        EXPECT_EQ(run.machine["cursor_shape"], json::array({6, 7}));
        EXPECT_EQ(run.Count("cursor"), 0);
        EXPECT_EQ(run.WrittenTo("006C").size(), 0u);
        // No flash contents at all are accepted too, since a run that ends this early may leave
        // none.
        EXPECT_TRUE(run.flash.empty() || std::all_of(run.flash.begin(), run.flash.end(), [](uint8_t b) { return b == 0xFF; }));
    }
}

// With /k a missing adapter does not stop the run, which goes on to flash and ends with 0.
TEST_P(OnBothBuilds, SkippingTheAcCheckAsksTheMainEcNothingFirst)
{
    Scratch dir;
    dir.Write("rom.bin", MakeRom({}));
    RunResult run = RunZornavex(GetParam(), dir, {"rom.bin", "/k", "/p"}, Machine({{"ac_adapter", false}}));
    EXPECT_EQ(run.status, 0) << run.err;
    // "006" matches as a prefix, so it finds the first write to any port from 0060 to 006F: a
    // query to the main EC on 0062 or 0066 would show up here as well.
    long firstOut = run.First("out", "006");
    ASSERT_GE(firstOut, 0);
    EXPECT_EQ(run.trace[firstOut].rest, "006C 93");  // the version query comes first
}

TEST_P(OnBothBuilds, SpecialRomOpensTheDecodeWindowBeforeTheFirstQuery)
{
    Scratch dir;
    dir.Write("rom.bin", MakeRom({}));
    RunResult run = RunZornavex(GetParam(), dir, {"rom.bin", "/s", "/p"}, Machine());
    EXPECT_EQ(run.status, 0);
    long pci = run.First("outd", "0CF8 8000F880");
    long query = run.First("out", "006C");
    ASSERT_GE(pci, 0);
    // The window has to be open first, because trace positions stand for the order of events and
    // the query comes after it.
    EXPECT_LT(pci, query);
    EXPECT_EQ(run.Count("outd"), 3);
    EXPECT_EQ(run.Count("outw", "0CFC 3321"), 1);
    // The word 3321 written to 0CFC lies low byte first: 0x21, then 0x33, in the fifth and sixth
    // places.
    EXPECT_EQ(run.machine["lpc_bridge"], json::array({0x00, 0x00, 0xFF, 0xFF, 0x21, 0x33, 0x1C, 0x00}));
}

// One way for the flasher to decline a ROM file: the image, the options and the machine that bring
// it about, then the status and the message expected on row 13.
struct RefusalCase {
    const char* name;
    RomLayout rom;
    std::vector<std::string> args;
    // Added to the default description; used here for the keys that answer a question.
    json machine;
    int status;
    const char* message;
};

class Refusals : public ::testing::TestWithParam<std::tuple<RefusalCase, Build>> {};

TEST_P(Refusals, EndThroughTheCleanUpWithoutFlashing)
{
    const auto& [c, build] = GetParam();
    Scratch dir;
    auto rom = MakeRom(c.rom);
    dir.Write("rom.bin", rom);
    std::vector<std::string> args = {"rom.bin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = RunZornavex(build, dir, args, Machine(c.machine));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(Contains(run.Row(13), c.message)) << run.Row(13);
    EXPECT_TRUE(Markers(run).empty());
    // No image byte was sent, so the refusal came before any programming.
    EXPECT_EQ(run.WrittenTo("0068").size(), 0u);
    EXPECT_EQ(Power(run).size(), 0u);
    EXPECT_EQ(run.WrittenTo("0060"), std::vector<uint32_t>{0xF4});  // only the clean-up's enable
    ExpectRestored(dir, run, rom);
}

// Builds a layout for the table below. The defaults raise no question: ChipQuestionDeclined
// changes the chip alone and ProjectQuestionDeclined the project name alone, and each gets its own
// question. An empty ver stands for a file without a version tag.
RomLayout Rom(uint32_t size, std::string ver = "1.00.06", std::string prj = "ZX40A", std::string chip = "87")
{
    RomLayout r;
    r.size = size;
    r.ver = ver;
    r.prj = prj;
    r.chip = chip;
    return r;
}

// 65537 is one byte over the 64 KiB limit. In the last row Enter alone counts as a no, and the
// screen shows "n" for it.
INSTANTIATE_TEST_SUITE_P(
    Zornavex, Refusals,
    ::testing::ValuesIn(OnBuilds<RefusalCase>({
        RefusalCase{"TooBigFor64K", Rom(65537), {}, json::object(), 3, "The ROM file size is over 64K."},
        RefusalCase{"TooSmallFor128K", Rom(65535), {"/f2"}, json::object(), 3,
                    "The ROM file size is 65535,it's wrong,check your file, please."},
        RefusalCase{"NoVersionTag", Rom(65536, ""), {}, json::object(), 3, "ROM file is not correct !"},
        RefusalCase{"ChipQuestionDeclined", Rom(65536, "1.00.06", "ZX40A", "99"), {}, {{"keys", "n"}}, 4,
                    "The Chip id of ROM file is different with system. Continue(Y/N)? n"},
        RefusalCase{"ProjectQuestionDeclined", Rom(65536, "1.00.06", "OTHER"), {}, {{"keys", "\r"}}, 4,
                    "The project name of ROM file is different with system. Continue(Y/N)? n"},
    })),
    [](const auto& info) { return CaseOnBuild(info); });

TEST_P(OnBothBuilds, RomFileThatCannotBeOpened)
{
    Scratch dir;
    RunResult run = RunZornavex(GetParam(), dir, {"missing.bin"}, Machine());
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(Contains(run.Row(13), "Can not open file !"));
    EXPECT_FALSE(run.machine["flash_mode"].get<bool>());
    // ExpectRestored cannot be used, as there is no rom.bin to compare; the flash mode and IRQ1
    // are checked directly instead.
    EXPECT_EQ(run.machine["pic_master_mask"].get<int>() & 0x02, 0);
}

TEST_P(OnBothBuilds, RomFileThatIsNoDiskFileCannotBeOpened)
{
    // A pipe's length cannot be learnt nor its start found again: nothing of
    // it may be flashed. DOS opens no pipe by name (its "|" goes through a
    // temporary file), so the pipe is the host build's case alone; on DOS
    // the device is NUL.
    struct Case {
        const char* name;
        std::string file;
        std::string dosFile;  // empty: no such thing on DOS
        // Creates the odd entry in the scratch folder; null where the name already exists on the
        // system.
        void (*make)(const Scratch&);
        // Makes standard input a pipe, which /dev/stdin then leads to.
        bool bPipe;
    };
    const Case cases[] = {
        {"pipe", "/dev/stdin", "", nullptr, true},
        {"fifo", "rom.fif", "rom.fif", [](const Scratch& d) { ASSERT_EQ(mkfifo(d.PathOf("rom.fif").c_str(), 0600), 0); }, false},
        {"folder", "rom.dir", "rom.dir", [](const Scratch& d) { std::filesystem::create_directory(d.PathOf("rom.dir")); }, false},
        {"device", "/dev/null", "NUL", nullptr, false},
    };
    for (const Case& c : cases) {
        if (GetParam() == Build::kDos && c.dosFile.empty()) continue;
        SCOPED_TRACE(c.name);
        Scratch dir;
        if (c.make) c.make(dir);
        RomLayout small;
        small.size = 4096;
        // A well-formed image is offered on standard input, so a run that did read from there
        // would have something to work with.
        auto rom = MakeRom(small);
        RunResult run;
        if (GetParam() == Build::kDos) {
            run = RunZornavex(Build::kDos, dir, {c.dosFile, "/p"}, Machine());
        } else {
            e2e::RunEnv env;
            env.bStdinPipe = c.bPipe;
            env.stdinText.assign(rom.begin(), rom.end());
            // The host is started directly because RunZornavex has no way to ask for a pipe as
            // standard input.
            run = e2e::RunProgramWith(dir, kZornavex.host, {c.file, "/p"}, Machine(), env);
        }
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(Contains(run.Row(13), "Can not open file !")) << run.Row(13);
        EXPECT_EQ(run.WrittenTo("0068").size(), 0u);
        EXPECT_EQ(Erases(run), 0);
        // all_of is true for an empty flash as well, so a run that leaves none passes.
        EXPECT_TRUE(std::all_of(run.flash.begin(), run.flash.end(), [](uint8_t b) { return b == 0xFF; }));
    }
}

TEST_P(OnBothBuilds, TooLittleMemoryForTheScanIsALackOfMemory)
{
    // No memory at all, and two bytes less than 64 KiB.
    for (int limit : {0, 65534}) {
        SCOPED_TRACE(limit);
        Scratch dir;
        auto rom = MakeRom({});
        dir.Write("rom.bin", rom);
        RunResult run = RunZornavex(GetParam(), dir, {"rom.bin"}, Machine({{"faults", {{"heap_limit", limit}}}}));
        EXPECT_EQ(run.status, 5);
        EXPECT_TRUE(Contains(run.Row(13), "Not enough memory for the ROM image !")) << run.Row(13);
        // Rows count from 1 and attrs from 0, so index 12 is row 13. Each cell takes two hex
        // digits, so offset 6 is the fourth column, where the message starts.
        EXPECT_EQ(run.machine["screen"]["attrs"][12].get<std::string>().substr(6, 2), "1C") << "light red on blue";
        EXPECT_TRUE(Markers(run).empty());
        EXPECT_EQ(run.WrittenTo("0068").size(), 0u);
        ExpectRestored(dir, run, rom);
    }
}

// The notebook time of a run: the time of its exit line, in seconds.
double NotebookSeconds(const RunResult& run)
{
    // Simulated microseconds, so 2500000 gives 2.5, however long the test itself took. An empty
    // trace gives -1, which would pass an upper limit; callers therefore check for more than 0
    // too.
    return run.trace.empty() ? -1 : static_cast<double>(run.trace.back().us) / 1e6;
}

// A full 128 KiB of old flash contents; the seed sets them apart from the image under test.
std::vector<uint8_t> Flash(uint8_t seed)
{
    RomLayout old;
    old.seed = seed;
    old.size = 131072;
    return MakeRom(old);
}

// One fault of the second EC and one operation that must notice it. maxSeconds bounds the waiting,
// since a fault that is noticed only after endless timeouts would be of little use.
struct SilentCase {
    const char* name;
    // The key set to true under "faults".
    const char* fault;
    std::vector<std::string> args;
    const char* message;
    double maxSeconds;  // notebook time the run may take
};

class SilentSecondEc : public ::testing::TestWithParam<std::tuple<SilentCase, Build>> {};

TEST_P(SilentSecondEc, NeverPassesForSuccess)
{
    const auto& [c, build] = GetParam();
    Scratch dir;
    auto rom = MakeRom({});
    dir.Write("rom.bin", rom);
    std::vector<uint8_t> before = Flash(4);
    // Known old contents make an untouched flash distinguishable from an erased one.
    dir.Write("notebook.flash", before);
    // Gives the failed read-back something to lose; it has to be there unchanged at the end.
    dir.WriteText("ECRom.bin", "an older backup");
    std::vector<std::string> args = {"rom.bin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The EC's garbled project name brings the project question.
    RunResult run = RunZornavex(build, dir, args, Machine({{"keys", "y"}, {"faults", {{c.fault, true}}}}));
    EXPECT_EQ(run.status, 6) << run.err;
    // Light red on blue, and left in view.
    EXPECT_GE(run.First("text", std::string("4 13 1C ") + c.message), 0);
    std::vector<std::string> status = run.StatusWrites();
    // Looks through all status writes and not just the final screen, so a success message shown
    // briefly and then overwritten also fails.
    for (const char* success : {"Flash Completely !", "Erase Completely !"}) {
        EXPECT_EQ(std::find(status.begin(), status.end(), success), status.end());
    }
    EXPECT_EQ(std::find(status.begin(), status.end(), "Reading finish now ..... Will be Save to file(\"ECRom.bin\")"),
              status.end());
    EXPECT_FALSE(Contains(run.Row(15), "System will auto shutdown......"));
    EXPECT_EQ(Power(run), std::vector<std::string>{}) << "a failed flash leaves the notebook on";
    EXPECT_EQ(run.Row(13).rfind(std::string("║  ") + c.message + "   ", 0), 0u) << run.Row(13);
    EXPECT_EQ(dir.ReadText("ECRom.bin"), "an older backup");
    // The check is limited to the stuck fault; for a silent EC the table promises nothing about
    // the flash.
    if (std::string(c.fault) == "second_ec_stuck") {
        EXPECT_EQ(run.flash, before) << "the EC took no command";
    }
    EXPECT_LT(NotebookSeconds(run), c.maxSeconds);
    EXPECT_GT(NotebookSeconds(run), 0);
    ExpectRestored(dir, run, rom);
}

INSTANTIATE_TEST_SUITE_P(
    Zornavex, SilentSecondEc,
    ::testing::ValuesIn(OnBuilds<SilentCase>({
        SilentCase{"EraseOnlyStuck", "second_ec_stuck", {"/e"}, "Erase Error !", 3600},
        SilentCase{"ReadBackStuck", "second_ec_stuck", {"/r"}, "Read ROM Error !", 3600},
        SilentCase{"ReadBackSilent", "second_ec_silent", {"/r"}, "Read ROM Error !", 3600},
        // Every verify pass ends at its first read: minutes, not hours.
        SilentCase{"FlashSilent", "second_ec_silent", {}, "Flash Error !", 300},
        // No later than when the image bytes had to time out as well: 2569 s.
        SilentCase{"FlashStuck", "second_ec_stuck", {}, "Flash Error !", 2569},
    })),
    [](const auto& info) { return CaseOnBuild(info); });

TEST_P(OnBothBuilds, AcceptedQuestionsGoOnToFlash)
{
    Scratch dir;
    // Both the project name and the chip differ, which brings two questions in one run.
    auto rom = MakeRom(Rom(65536, "1.00.06", "OTHER", "99"));
    dir.Write("rom.bin", rom);
    RunResult run = RunZornavex(GetParam(), dir, {"rom.bin", "/p"}, Machine({{"keys", "yY"}}));
    EXPECT_EQ(run.status, 0) << run.err;
    // The upper and the lower case letter are both accepted, and both are logged under the code
    // 15.
    EXPECT_EQ(run.Count("key", "15"), 2);
    EXPECT_TRUE(std::equal(rom.begin(), rom.end(), run.flash.begin()));
    // Both keys were used up, so no question was skipped.
    EXPECT_EQ(run.machine["keys"], "");
}

TEST_P(OnBothBuilds, QuestionAnsweredFromStandardInput)
{
    Scratch dir;
    auto rom = MakeRom(Rom(65536, "1.00.06", "OTHER"));
    dir.Write("rom.bin", rom);
    // The machine description has no keys here, so the answer has to come from standard input.
    RunResult yes = RunZornavex(GetParam(), dir, {"rom.bin", "/p"}, Machine(), "y");
    EXPECT_EQ(yes.status, 0);
    // The same folder can be used again: the question depends on the ROM file and the notebook,
    // not on what was flashed before.
    RunResult none = RunZornavex(GetParam(), dir, {"rom.bin", "/p"}, Machine(), "");
    EXPECT_EQ(none.status, 124);  // no key will ever come
    EXPECT_TRUE(Contains(none.err, "key"));
}

TEST_P(OnBothBuilds, SpecialProjectKeepsKeyboardAndMouseAwake)
{
    Scratch dir;
    auto rom = MakeRom(Rom(65536, "1.00.06", "K271Q"));
    dir.Write("rom.bin", rom);
    // The notebook's project is set to match the image; otherwise the project question would come
    // first and find no key.
    RunResult run = RunZornavex(GetParam(), dir, {"rom.bin", "/p"}, Machine({{"project", "K271Q"}}));
    EXPECT_EQ(run.status, 0);
    std::vector<uint32_t> toDevices = run.WrittenTo("0060");
    // 0xF5 is the PS/2 command that stops a device from reporting; for this project neither device
    // gets it.
    EXPECT_EQ(std::count(toDevices.begin(), toDevices.end(), 0xF5u), 0);
    std::vector<uint32_t> toKbc = run.WrittenTo("0064");
    // The keyboard interface is still closed once through the controller, which is separate from
    // silencing the devices.
    EXPECT_EQ(std::count(toKbc.begin(), toKbc.end(), 0xADu), 1);
    EXPECT_TRUE(run.machine["mouse_reporting"].get<bool>());
    std::vector<std::string> expected = {"0", "1", "2", "3", "4", "5", "6", "7", "10", "11", "12", "13", "14"};
    EXPECT_EQ(Markers(run), expected);
}

// The tool runs only when /u is given: a name alone is shown but not run, and /u alone runs
// QUIVAL21.EXE.
TEST_P(OnBothBuilds, ExternalTool)
{
    struct Case {
        std::vector<std::string> args;
        const char* ran;  // nullptr: nothing runs
    };
    for (const Case& c : {Case{{"./tool.sh", "/u"}, "./tool.sh"}, Case{{"/u"}, "QUIVAL21.EXE"}, Case{{"./tool.sh"}, nullptr}}) {
        // A fresh folder for each case, so that a tool-ran file from an earlier one cannot be
        // mistaken for this one's.
        Scratch dir;
        dir.Write("rom.bin", MakeRom({}));
        // The script leaves a file behind, which proves that it really ran; a trace line alone
        // would show just the attempt.
        dir.WriteText("tool.sh", "#!/bin/sh\ntouch tool-ran\n");
        std::filesystem::permissions(dir.PathOf("tool.sh"), std::filesystem::perms::owner_all);
        std::vector<std::string> args = {"rom.bin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("/p");
        RunResult run = RunZornavex(GetParam(), dir, args, Machine());
        EXPECT_EQ(run.status, 0);
        if (c.ran) {
            EXPECT_EQ(run.Count("run", c.ran), 1);
            // It runs after marker 4 and before flash mode is entered.
            EXPECT_LT(run.First("text", "4 13 1E 4   "), run.First("run"));
            EXPECT_LT(run.First("run"), run.First("out", "006C DC"));
        } else {
            EXPECT_EQ(run.Count("run"), 0);
        }
        // Expected in the first case alone: the second runs another name and the third runs
        // nothing.
        EXPECT_EQ(dir.Exists("tool-ran"), c.ran && std::string(c.ran) == "./tool.sh");
        // The name appears on the screen with and without /u.
        if (c.args[0] == "./tool.sh") {
            EXPECT_TRUE(Contains(run.Row(16), "tool.sh"));
        }
    }
}

TEST_P(OnBothBuilds, PowerModes)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> power;
        // The number of countdown lines, which is the digit after the option: 3 for /c3, 1 for
        // /h1, none for /p.
        long seconds;
        const char* line;
    };
    for (const Case& c : {Case{{"/c3"}, {"cold_boot", "shutdown"}, 3, "System will auto cold boot......"},
                          Case{{"/p"}, {}, 0, "Please Turn Off Your System by yourslef!"},
                          Case{{"/h1"}, {"shutdown"}, 1, "System will auto shutdown......"}}) {
        Scratch dir;
        dir.Write("rom.bin", MakeRom({}));
        std::vector<std::string> args = {"rom.bin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult run = RunZornavex(GetParam(), dir, args, Machine());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(Power(run), c.power);
        EXPECT_EQ(run.Count("text", "1 16 0E Down count"), c.seconds);
        EXPECT_TRUE(Contains(run.Row(15), c.line));
        // A cold boot is the one mode with two requests. Its commands end the traffic on the main
        // EC's ports, so the last two values are compared and earlier traffic is ignored.
        if (c.power.size() == 2) {
            std::vector<uint32_t> cmd = run.WrittenTo("0066");
            std::vector<uint32_t> data = run.WrittenTo("0062");
            // Has to stop the test when it fails: end() - 2 on a shorter vector would be
            // undefined.
            ASSERT_GE(cmd.size(), 2u);
            EXPECT_EQ(std::vector<uint32_t>(cmd.end() - 2, cmd.end()), (std::vector<uint32_t>{0x97, 0x95}));
            ASSERT_GE(data.size(), 2u);
            EXPECT_EQ(std::vector<uint32_t>(data.end() - 2, data.end()), (std::vector<uint32_t>{0x00, 0x03}));
        }
    }
}

TEST_P(OnBothBuilds, TooLittleMemoryForTheBanks)
{
    Scratch dir;
    auto rom = MakeRom({});
    dir.Write("rom.bin", rom);
    // 100000 bytes lie above the 65534 at which the scan's test fails and below the 262144 that
    // suffice for a 128 KiB run. The status and the message are the same as for the scan.
    RunResult run = RunZornavex(GetParam(), dir, {"rom.bin"}, Machine({{"faults", {{"heap_limit", 100000}}}}));
    EXPECT_EQ(run.status, 5);
    EXPECT_TRUE(Contains(run.Row(13), "Not enough memory for the ROM image !"));
    EXPECT_EQ(run.WrittenTo("0068").size(), 0u);
    ExpectRestored(dir, run, rom);
}

TEST_P(OnBothBuilds, AStuckKeyboardControllerCostsBoundedWaitsAndTheFlashGoesOn)
{
    // Every byte for the keyboard controller waits out its bound and is
    // written anyway; keyboard and mouse never get theirs.
    Scratch dir;
    auto rom = MakeRom({});
    dir.Write("rom.bin", rom);
    RunResult run = RunZornavex(GetParam(), dir, {"rom.bin"}, Machine({{"faults", {{"kbc_stuck", true}}}}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::equal(rom.begin(), rom.end(), run.flash.begin()));
    // The commands that close and reopen the keyboard interface are still written once each,
    // although the controller never became ready.
    EXPECT_EQ(run.WrittenTo("0064"), (std::vector<uint32_t>{0xAD, 0xAE}));
    EXPECT_EQ(run.WrittenTo("0060").size(), 0u);
    // The command to silence the mouse never went out, so it is still reporting.
    EXPECT_TRUE(run.machine["mouse_reporting"].get<bool>());
    EXPECT_EQ(Power(run), std::vector<std::string>{"shutdown"});
    ExpectRestored(dir, run, rom);
}

TEST_P(OnBothBuilds, The128KRunFitsInItsBanks)
{
    // Eight banks of 32 KiB: the scan block must be gone before they are taken.
    Scratch dir;
    RomLayout layout;
    layout.size = 131072;
    auto rom = MakeRom(layout);
    dir.Write("rom.bin", rom);
    // The limit is exactly 8 x 32768 = 262144 bytes, so any other block still held at that moment
    // would make the run end with status 5.
    RunResult run = RunZornavex(GetParam(), dir, {"rom.bin", "/f2", "/p"}, Machine({{"faults", {{"heap_limit", 262144}}}}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.flash, rom);
}

TEST_P(OnBothBuilds, A128KImageReplacesAnother)
{
    // Unit 1 is programmed too, so it has to be erased as well.
    Scratch dir;
    RomLayout layout;
    layout.size = 131072;
    auto rom = MakeRom(layout);
    dir.Write("rom.bin", rom);
    RomLayout old = layout;
    // Different old contents: without an erase the new image could not be programmed over them
    // properly, as programming flash cannot turn cleared bits back to 1.
    old.seed = 3;
    dir.Write("notebook.flash", MakeRom(old));
    RunResult run = RunZornavex(GetParam(), dir, {"rom.bin", "/f2", "/p"}, Machine());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.flash, rom);
    EXPECT_EQ(CountOf(Markers(run), "15"), 0);
    EXPECT_EQ(Erases(run, 0), 1);
    // The 64 KiB runs are checked for unit 0 alone; this is the check that /f2 erases the second
    // unit as well, and just once.
    EXPECT_EQ(Erases(run, 1), 1);
}

// The three ends that come before any file is opened: rom.bin is never created here, and a run
// that looked for it would end with 2.
TEST_P(OnBothBuilds, CommandLineEnds)
{
    Scratch dir;
    RunResult usage = RunZornavex(GetParam(), dir, {}, Machine());
    EXPECT_EQ(usage.status, 0);
    EXPECT_TRUE(Contains(usage.Row(6), "USAGE : ZORNAVEX romfile"));
    RunResult help = RunZornavex(GetParam(), dir, {"rom.bin", "/ah"}, Machine());
    EXPECT_EQ(help.status, 1);
    // The help is checked on standard output, the usage text and the complaint on the screen.
    EXPECT_TRUE(Contains(help.out, "        /ah -> Help                               \n"));
    RunResult bad = RunZornavex(GetParam(), dir, {"rom.bin", "/x"}, Machine());
    EXPECT_EQ(bad.status, 10) << "a batch file must not take a refused command line for a flash";
    EXPECT_TRUE(Contains(bad.Row(16), "Please kindly to check your parameter."));
    EXPECT_EQ(bad.machine["cursor_shape"], json::array({0x0B, 0x0C}));
}

TEST_P(OnBothBuilds, BrokenMachineFile)
{
    Scratch dir;
    dir.WriteText("notebook.json", "{\"ac_adapter\": ");
    // A null description makes the run use the notebook.json already in the folder, instead of
    // writing one over it.
    RunResult run = RunZornavex(GetParam(), dir, {"rom.bin"}, json());
    EXPECT_EQ(run.status, 78);
    EXPECT_TRUE(Contains(run.err, "notebook.json"));
    // Byte for byte what was written above: a description that cannot be parsed must not be
    // replaced by the state saved at the end of a run.
    EXPECT_EQ(dir.Read("notebook.json"), (std::vector<uint8_t>{'{', '"', 'a', 'c', '_', 'a', 'd', 'a', 'p', 't', 'e', 'r', '"', ':', ' '}));
}

}  // namespace

namespace {

// The one rule where the builds' traces differ: the blank line after the
// usage text is a console write of a lone LF, which writes no cell; under
// dosrun it is a placed cursor and leaves no text line. Every other line is
// the same.
TEST(Zornavex, ALoneLineFeedIsTheOnlyTextLineTheDosBuildCannotTrace)
{
    // Turns each entry into one string with its time, so the comparison below covers the timing as
    // well as the events.
    auto lines = [](const RunResult& run) {
        std::vector<std::string> out;
        for (const e2e::TraceLine& t : run.trace) out.push_back(std::to_string(t.us) + " " + t.kind + " " + t.rest);
        return out;
    };
    // Separate folders, and runs started directly, because the traces are expected to differ here
    // by one line.
    Scratch hostDir, dosDir;
    std::vector<std::string> host = lines(e2e::RunProgram(hostDir, kZornavex.host, {}, Machine()));
    std::vector<std::string> dos = lines(e2e::RunProgram(dosDir, kZornavex.dosrun, {kZornavex.com}, Machine()));
    auto lone = std::find_if(host.begin(), host.end(), [](const std::string& l) { return Contains(l, " text 1 11 17 \xE2\x97\x99"); });
    ASSERT_NE(lone, host.end());
    // Cuts off the time, which is not fixed here, and compares the rest exactly; the search above
    // would accept a line with more text after the character.
    EXPECT_EQ(lone->substr(lone->find(' ')), " text 1 11 17 \xE2\x97\x99");
    // Removes this one line and no more, so a second difference anywhere makes the comparison
    // fail.
    host.erase(lone);
    EXPECT_EQ(host, dos);
}

}  // namespace
