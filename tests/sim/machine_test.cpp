// The machine file: its fields, its faults, byte strings and the files
// beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/files.h"
#include "sim/machine.h"
#include "tests/support/machine_compare.h"
#include "tests/support/scratch_dir.h"

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using testing_support::SameMachine;

// Paths, writes and reads go through one scratch directory, and the helpers only forward to it.
// Some tests count that directory's entries to prove that a save left nothing behind, so a helper
// that put a file of its own there would break those counts.
class MachineFiles : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) const { return scratch_.PathOf(name); }
    void WriteText(const std::string& path, const std::string& text) const { scratch_.WriteText(path, text); }
    std::string ReadText(const std::string& path) const { return scratch_.ReadText(path); }

    testing_support::ScratchDir scratch_;
};

// Sets its fields away from their defaults (mask 0xBA against 0xB8, chip code 0x1A against 0x87),
// so that a field lost in writing or reading falls back to its default and shows up as a
// difference. A value equal to the default would prove nothing, so a new field needs an unusual
// value here too.
sim::Machine Unusual()
{
    sim::Machine m;
    m.mainEc.acAdapter = false;
    m.mainEc.chipCode = 0x1A;
    m.mainEc.ecRam = {{0x10, 0xFE}, {0x42, 7}};
    // The length is given because of the NUL inside: without it the string would end after "P".
    // The four bytes are P, 0x00, 0xE9 and $.
    m.secondEc.project = std::string("P\0\xE9$", 4);
    // The literal is split because a hex escape takes in as many hex digits as follow; joined,
    // "01" would become part of the escape. The result is three bytes: 0xFF, '0', '1'.
    m.secondEc.version = "\xFF" "01";
    m.flashSize = 65536;
    m.flashFile = "other.bin";
    m.keys = "yN\r\x1B";
    m.realtime = true;
    m.trace = "run.trace";
    m.faults.mainEc.silent = true;
    m.faults.secondEc.silent = true;
    m.faults.secondEc.stuck = true;
    m.faults.secondEc.badAttempts = 2;
    m.faults.secondEc.stallAttempts = 1;
    m.faults.secondEc.stallAtByte = 300;
    m.faults.kbc.keyboardSilent = true;
    m.faults.kbc.mouseSilent = true;
    m.faults.kbc.stuck = true;
    m.faults.heapLimit = 100000;
    m.picMaster.mask = 0xBA;
    m.picSlave.mask = 0x9F;
    m.kbc.keyboardScanning = false;
    m.kbc.mouseReporting = false;
    m.kbc.keyboardInterface = false;
    m.secondEc.flashMode = true;
    m.pci.lpcBridge = {1, 2, 3, 4, 5, 6, 7, 8};
    m.cursorShape = {0x2B, 0x0C};
    m.mainEc.powerRequests = {"cold_boot", "shutdown"};
    sim::ScreenImage s;
    s.cursorCol = 17;
    s.cursorRow = 4;
    s.rows.assign(25, std::string(80, ' '));
    // The box character takes three bytes of UTF-8, so this row is 80 characters wide but 82 bytes
    // long. Code that measures a row in bytes would get its width wrong.
    s.rows[0] = "\xE2\x95\x94" + std::string(79, '=');
    // Attributes are two hex digits for each cell, hence 160 characters for 80 columns.
    s.attrs.assign(25, std::string(160, '0'));
    m.screen = s;
    m.exitStatus = 124;
    m.traceKinds = std::vector<std::string>{"out", "signal"};
    m.interrupted = true;
    return m;
}

// The JSON is compared first, then the machines themselves: a field that the writer leaves out
// would be missing from both JSON texts and pass the first check unseen.
TEST(MachineJson, RoundTripKeepsEveryField)
{
    sim::Machine m = Unusual();
    json j = sim::MachineToJson(m);
    sim::Machine back = sim::MachineFromJson(j);
    EXPECT_EQ(sim::MachineToJson(back), j);
    EXPECT_TRUE(SameMachine(back, m));
}

// The names are spelt out here rather than taken from the field table. Renaming a field for reader
// and writer alike would still pass the round trip, but would stop users' files from loading, and
// this test catches that.
TEST(MachineJson, ReadsTheDocumentedFieldNames)
{
    json j = json::parse(R"({
        "ac_adapter": false, "chip_code": 133, "ec_ram": {"0x10": 254, "0xde": 1},
        "project": "ABC", "version": "05", "flash_size": 65536, "flash_file": "f.bin",
        "keys": "y\r", "realtime": false, "trace": "t.txt",
        "faults": {"main_ec_silent": true, "second_ec_silent": true, "second_ec_stuck": true,
                   "bad_attempts": 3, "stall_attempts": 2, "stall_at_byte": 9,
                   "keyboard_silent": true, "mouse_silent": true, "kbc_stuck": true, "heap_limit": 5},
        "pic_master_mask": 2, "pic_slave_mask": 16, "keyboard_scanning": false,
        "mouse_reporting": false, "keyboard_interface": false, "flash_mode": true,
        "lpc_bridge": [0,1,2,3,4,5,6,7], "cursor_shape": [11, 12],
        "power_requests": ["shutdown"], "exit_status": 3,
        "screen": {"cursor": [2, 3], "rows": ["a"], "attrs": ["1E"]},
        "trace_kinds": ["in", "out"], "interrupted": true
    })");
    sim::Machine want;
    want.mainEc.acAdapter = false;
    want.mainEc.chipCode = 0x85;
    want.mainEc.ecRam = {{0x10, 0xFE}, {0xDE, 1}};
    want.secondEc.project = "ABC";
    want.secondEc.version = "05";
    want.flashSize = 65536;
    want.flashFile = "f.bin";
    want.keys = "y\r";
    // False is not the same as absent: realtime is an optional that stays empty when the file does
    // not name it, so the expected machine must hold an explicit false.
    want.realtime = false;
    want.trace = "t.txt";
    want.faults.mainEc.silent = true;
    want.faults.secondEc.silent = true;
    want.faults.secondEc.stuck = true;
    want.faults.secondEc.badAttempts = 3;
    want.faults.secondEc.stallAttempts = 2;
    want.faults.secondEc.stallAtByte = 9;
    want.faults.kbc.keyboardSilent = true;
    want.faults.kbc.mouseSilent = true;
    want.faults.kbc.stuck = true;
    want.faults.heapLimit = 5;
    want.picMaster.mask = 2;
    want.picSlave.mask = 16;
    want.kbc.keyboardScanning = false;
    want.kbc.mouseReporting = false;
    want.kbc.keyboardInterface = false;
    want.secondEc.flashMode = true;
    want.pci.lpcBridge = {0, 1, 2, 3, 4, 5, 6, 7};
    want.cursorShape = {11, 12};
    want.mainEc.powerRequests = {"shutdown"};
    want.exitStatus = 3;
    // A screen of one row and one cell is kept as given and not padded to 25 rows of 80.
    want.screen = sim::ScreenImage{2, 3, {"a"}, {"1E"}};
    want.traceKinds = std::vector<std::string>{"in", "out"};
    want.interrupted = true;
    // Every name is known: nothing is left over as a field of a later version.
    EXPECT_TRUE(SameMachine(sim::MachineFromJson(j), want));
}

TEST(MachineJson, MissingFieldsTakeTheDefaultNotebook)
{
    sim::Machine m = sim::MachineFromJson(json::object());
    EXPECT_TRUE(m.mainEc.acAdapter);
    EXPECT_EQ(m.mainEc.chipCode, 0x87);
    // Project and version only have to be present here; the test of the default file in
    // fields_test.cpp pins their exact text.
    EXPECT_FALSE(m.secondEc.project.empty());
    EXPECT_FALSE(m.secondEc.version.empty());
    EXPECT_EQ(m.flashSize, 131072u);
    EXPECT_TRUE(m.keys.empty());
    EXPECT_FALSE(m.realtime.has_value());
    EXPECT_TRUE(m.trace.empty());
    EXPECT_FALSE(m.faults.secondEc.silent || m.faults.kbc.stuck || m.faults.heapLimit);
    EXPECT_FALSE(m.secondEc.flashMode);
    EXPECT_EQ(sim::MachineToJson(m), sim::MachineToJson(sim::Machine{}));
    EXPECT_TRUE(SameMachine(m, sim::Machine{}));
}

// A character from U+0000 to U+00FF in the file stands for the one byte of the same value. The
// JSON library holds text as UTF-8, so bytes from 0x80 up take two bytes there and must be folded
// on reading and spread again on writing.
TEST(MachineJson, TextFieldsHoldOneByteACharacter)
{
    json j = json::parse(R"({"project": "\u00e9", "version": "a\u0000b\u00ff", "keys": "\u001by"})");
    sim::Machine m = sim::MachineFromJson(j);
    EXPECT_EQ(m.secondEc.project, "\xE9");
    EXPECT_EQ(m.secondEc.version, std::string("a\0b\xFF", 4));
    EXPECT_EQ(m.keys, "\x1By");

    json out = sim::MachineToJson(m);
    EXPECT_EQ(out["project"].get<std::string>(), "\xC3\xA9");  // U+00E9 again
    // Five bytes for the machine's four: a, NUL, b, and then 0xFF written as U+00FF, which is C3
    // BF in UTF-8.
    EXPECT_EQ(out["version"].get<std::string>(), std::string("a\0b\xC3\xBF", 5));
    EXPECT_EQ(sim::MachineFromJson(json::parse(out.dump())).secondEc.version, m.secondEc.version);

    EXPECT_EQ(sim::BytesFromUtf8("\xC3\xA9"), "\xE9");
    EXPECT_EQ(sim::Utf8FromBytes("\x80"), "\xC2\x80");
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int b = 0; b < 256; b++) {
        std::string one(1, static_cast<char>(b));
        EXPECT_EQ(sim::BytesFromUtf8(sim::Utf8FromBytes(one)), one) << b;
    }
    // Only characters up to U+00FF, and only well-formed UTF-8, are bytes.
    const char* notBytes[] = {"\xC4\x80", "\xE2\x82\xAC", "\xC3", "\xC3" "A", "\xC3\xC3", "\x80"};
    // In order: U+0100, the first character too large for a byte; U+20AC; a lead byte with nothing
    // after it; a lead byte followed by a letter; a lead byte followed by another lead byte; and a
    // continuation byte with no lead.
    for (const char* s : notBytes) EXPECT_THROW(sim::BytesFromUtf8(s), sim::MachineError) << s;
    EXPECT_THROW(sim::MachineFromJson(json::parse(R"({"project": "\u0100"})")), sim::MachineError);
    EXPECT_THROW(sim::MachineFromJson(json::parse(R"({"keys": "\u20ac"})")), sim::MachineError);
}

TEST(MachineJson, RejectsBadValuesNamingTheField)
{
    // Where one entry of an object is at fault, the error gives its dotted name; a malformed
    // ec_ram address such as "10" or "0x100" is blamed on ec_ram itself. "0x0A" and "0xa" differ
    // as keys but are both address 10, so the second one is refused.
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {R"({"flash_size": 1234})", "flash_size"},
        {R"({"flash_size": "131072"})", "flash_size"},
        {R"({"chip_code": 256})", "chip_code"},
        {R"({"chip_code": -1})", "chip_code"},
        {R"({"ac_adapter": 1})", "ac_adapter"},
        {R"({"ec_ram": {"10": 1}})", "ec_ram"},
        {R"({"ec_ram": {"0x100": 1}})", "ec_ram"},
        {R"({"ec_ram": {"0x10": 300}})", "ec_ram.0x10"},
        {R"({"ec_ram": {"0x0A": 1, "0xa": 2}})", "ec_ram.0xa"},
        {R"({"faults": {"second_ec_slow": true}})", "faults.second_ec_slow"},
        {R"({"faults": {"kbc_stuck": "yes"}})", "faults.kbc_stuck"},
        {R"({"lpc_bridge": [1, 2, 3]})", "lpc_bridge"},
        {R"({"cursor_shape": [1, 999]})", "cursor_shape"},
        {R"({"screen": {"cursor": [0, 1]}})", "screen.cursor"},
        {R"({"screen": {"bogus": 1, "rows": ["x"]}})", "screen.bogus"},
        {R"({"project": 5})", "project"},
        {R"({"power_requests": "shutdown"})", "power_requests"},
    };
    for (const auto& c : cases) {
        try {
            sim::MachineFromJson(json::parse(c.text));
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const sim::MachineError& e) {
            // The quotes are part of the search, so the name must match whole: an error about
            // "ec_ram.0x10" does not pass for one about "ec_ram".
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.field + "\""), std::string::npos)
                << c.text << " gave: " << e.what();
        }
    }
    // A file that is not an object has no field to name, so only the type of the error is checked.
    EXPECT_THROW(sim::MachineFromJson(json::array()), sim::MachineError);
}

TEST_F(MachineFiles, LoadAndSaveTheFile)
{
    std::string path = PathOf("nb.json");
    // Starts as true so that the check below proves the load sets it to false for a missing file,
    // rather than leaving it alone.
    bool existed = true;
    sim::Machine m = sim::LoadMachineFile(path, &existed);
    EXPECT_FALSE(existed);
    EXPECT_EQ(sim::MachineToJson(m), sim::MachineToJson(sim::Machine{}));
    EXPECT_FALSE(fs::exists(path)) << "loading creates nothing";

    sim::SaveMachineFile(path, Unusual());
    // The count is one, nb.json itself; a temporary file left by the save would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.Path()), fs::directory_iterator()), 1)
        << "nothing of the save is left beside it";
    sim::Machine back = sim::LoadMachineFile(path, &existed);
    EXPECT_TRUE(existed);
    EXPECT_EQ(sim::MachineToJson(back), sim::MachineToJson(Unusual()));

}

TEST_F(MachineFiles, UnusableFilesThrow)
{
    // A misspelt field, or a NUL byte anywhere (the parser would stop there and take what came before).
    const std::string texts[] = {"", "{", "{\"project\": \"ABC\",}", "not json", "{\"flash_size\": 1234}", "[1]",
                                 "{\"ac_adaptor\": false}", "{\"faults\": {}, \"my_note\": 1}", std::string("{}\0", 3),
                                 std::string("{}\n\0{\"x\": 1}", 12), std::string("{\"keys\": \"a\0\"}", 14),
                                 "{\"flash_file\": \"a\\u0000b\"}", "{\"trace\": \"\\u0000\"}",
                                 "{\"trace_kinds\": [\"in\", \"bogus\"]}", "{\"trace_kinds\": [\"in\", \"in\"]}",
                                 "{\"trace_kinds\": \"in\"}", "{\"interrupted\": 1}"};
    // Strings with a NUL are built with their length, so the bytes after it reach the file as
    // well: "{}", a newline, the NUL and {"x": 1} make 12.
    for (const std::string& text : texts) {
        std::string path = PathOf("bad.json");
        WriteText(path, text);
        EXPECT_THROW(sim::LoadMachineFile(path), sim::MachineError) << text;
    }
    // A NUL that stands for a byte is a byte like any other.
    WriteText(PathOf("nul.json"), "{\"project\": \"A\\u0000B\", \"trace_kinds\": []}");
    // The same escape is refused above in flash_file and trace, which name files, and a path
    // handed to the system ends at its first NUL. The empty trace_kinds list is accepted too,
    // unlike a repeated or unknown kind.
    EXPECT_EQ(sim::LoadMachineFile(PathOf("nul.json")).secondEc.project, std::string("A\0B", 3));
    fs::create_directory(PathOf("dir.json"));
    EXPECT_THROW(sim::LoadMachineFile(PathOf("dir.json")), sim::MachineError);
    // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody does
    // here, so a loader that simply opened the path would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(PathOf("fifo.json").c_str(), 0600), 0);
    EXPECT_THROW(sim::LoadMachineFile(PathOf("fifo.json")), sim::MachineError) << "and it does not wait for a writer";
}

TEST_F(MachineFiles, FlashFileBesideTheMachineFile)
{
    sim::Machine m;
    // With no flash_file set, the name comes from the machine file: its extension is replaced by
    // .flash, or .flash is added where there is none.
    EXPECT_EQ(sim::FlashFilePath("/x/y/nb.json", m), "/x/y/nb.flash");
    EXPECT_EQ(sim::FlashFilePath("nb.json", m), "nb.flash");
    EXPECT_EQ(sim::FlashFilePath("/x/machine", m), "/x/machine.flash");
    m.flashFile = "rom.bin";
    // A relative flash_file is taken from the machine file's directory, not from the working
    // directory; an absolute one is used as it stands.
    EXPECT_EQ(sim::FlashFilePath("/x/y/nb.json", m), "/x/y/rom.bin");
    m.flashFile = "/abs/rom.bin";
    EXPECT_EQ(sim::FlashFilePath("/x/y/nb.json", m), "/abs/rom.bin");

    std::string path = PathOf("nb.flash");
    // A missing flash file is no error: it reads as an erased chip, 0xFF throughout, at the size
    // asked for.
    std::vector<uint8_t> erased = sim::LoadFlash(path, 65536);
    EXPECT_EQ(erased, std::vector<uint8_t>(65536, 0xFF));

    std::vector<uint8_t> flash(65536);
    // Since 7 is odd, the low byte runs through all 256 values before it repeats (index 36 gives
    // 252, index 37 gives 3), so misplaced or altered bytes show.
    for (size_t i = 0; i < flash.size(); i++) flash[i] = static_cast<uint8_t>(i * 7);
    sim::SaveWhole("flash file", path, flash.data(), flash.size());
    EXPECT_EQ(fs::file_size(path), 65536u);
    EXPECT_EQ(sim::LoadFlash(path, 65536), flash);
}

TEST_F(MachineFiles, FlashFileOfAnotherLengthOrKindIsRefusedByName)
{
    // Cut or padded, the stored image would change behind the user's back.
    std::string path = PathOf("nb.flash");
    // An empty file is refused although a missing one reads as erased. 65536 is a valid
    // flash_size, but not the one asked for here, and 131073 is a single byte too long.
    for (size_t length : {size_t{0}, size_t{3}, size_t{65536}, size_t{131073}}) {
        WriteText(path, std::string(length, '\x01'));
        try {
            sim::LoadFlash(path, 131072);
            ADD_FAILURE() << "a flash file of " << length << " bytes was taken";
        } catch (const sim::MachineError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "flash file " + path + " is " + std::to_string(length) + " bytes long, not the 131072 of flash_size");
        }
        // The refused load must also leave the file as it was.
        EXPECT_EQ(ReadText(path), std::string(length, '\x01'));
    }
    // The one path is used in turn as a plain file, a directory and a FIFO, so it has to be
    // removed before each change.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_THROW(sim::LoadFlash(path, 65536), sim::MachineError);
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_THROW(sim::LoadFlash(path, 65536), sim::MachineError) << "and it does not wait for a writer";
}

TEST_F(MachineFiles, NumbersPastTheRangeOfJsonOrOfTheFieldAreBadFiles)
{
    const char* texts[] = {R"({"x": 1e400})", R"({"x": {"y": -1e999}})", R"({"chip_code": 1e400})",
                           R"({"exit_status": 18446744073709551615})", R"({"faults": {"heap_limit": 18446744073709551615}})"};
    // 1e400 is beyond a double, whose largest value is about 1.8e308, and 18446744073709551615 is
    // 2^64 - 1, too large for the int of exit_status. Both ways in, by file and by text, must
    // report these as MachineError and not let an exception of the JSON library through.
    for (const char* text : texts) {
        std::string path = PathOf("nb.json");
        WriteText(path, text);
        EXPECT_THROW(sim::LoadMachineFile(path), sim::MachineError) << text;
        EXPECT_THROW(sim::MachineFromText(text), sim::MachineError) << text;
    }
    EXPECT_EQ(sim::MachineFromText(R"({"exit_status": 1000000})").exitStatus, std::optional<int>(1000000));
}

TEST(MachineJson, AFieldGivenTwiceIsABadFileNamingIt)
{
    // These go through MachineFromText because a parsed JSON object keeps one member for a key, so
    // the repeat can only be seen while the text is read. The first case gives the same value
    // twice: the repetition is refused, not just a conflict.
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {R"({"chip_code": 133, "project": "A", "chip_code": 133})", "chip_code"},
        {R"({"ec_ram": {"0x10": 1, "0x11": 2, "0x10": 3}})", "ec_ram.0x10"},
        {R"({"screen": {"rows": ["a"], "attrs": ["1E"], "rows": ["b"]}})", "screen.rows"},
    };
    for (const auto& c : cases) {
        try {
            sim::MachineFromText(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const sim::MachineError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("field \"") + c.field + "\": is given twice") << c.text;
        }
    }
    // The same name in two objects is two fields.
    EXPECT_EQ(sim::MachineFromText(R"({"ec_ram": {"0x10": 1}, "faults": {"heap_limit": 5}})").faults.heapLimit, 5);
}

// The save must put a new file in the target's place: writing into the old one would change
// "kept", its second name, and replacing the path as given would turn the link into a plain file.
TEST_F(MachineFiles, SavesReplaceTheFileWholeAndGoThroughLinks)
{
    fs::create_directory(PathOf("real"));
    std::string target = PathOf("real/nb.flash");
    std::string link = PathOf("nb.flash");
    WriteText(target, "old");
    fs::create_symlink("real/nb.flash", link);
    // A second name of the old file: a save in place would change it too.
    fs::create_hard_link(target, PathOf("kept"));
    // Group read without world read is a mode a newly made file is unlikely to get by itself, so
    // finding it afterwards shows that the save carried it over.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    std::vector<uint8_t> flash(65536, 0x42);
    sim::SaveWhole("flash file", link, flash.data(), flash.size());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::file_size(target), 65536u);
    EXPECT_EQ(ReadText(PathOf("kept")), "old");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Nothing of the save is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(PathOf("real")), fs::directory_iterator()), 1);

    // A dangling link makes its target.
    fs::create_symlink("real/new.json", PathOf("nb.json"));
    sim::SaveMachineFile(PathOf("nb.json"), sim::Machine{});
    EXPECT_TRUE(fs::is_symlink(PathOf("nb.json")));
    EXPECT_EQ(sim::MachineToJson(sim::LoadMachineFile(PathOf("real/new.json"))), sim::MachineToJson(sim::Machine{}));
}

TEST_F(MachineFiles, SaveThatCannotBeMadeLeavesTheOldFileAndNamesIt)
{
    std::string path = PathOf("nb.flash");
    fs::create_directory(path);
    try {
        // The temporary string lives until the end of the whole statement, so its data stays valid
        // during the call.
        sim::SaveWhole("flash file", path, std::string(16, '\x01').data(), 16);
        ADD_FAILURE() << "saved over a directory";
    } catch (const sim::SaveError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot save the flash file " + path + ": Is a directory");
    }
    EXPECT_TRUE(fs::is_directory(path));
    // One entry remains, the directory that stood in the way; the failed save has to clear up
    // whatever it wrote beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.Path()), fs::directory_iterator()), 1);

    std::string missingDir = PathOf("no/such/nb.json");
    // Missing parent directories are not created; the save fails instead.
    EXPECT_THROW(sim::SaveMachineFile(missingDir, sim::Machine{}), sim::SaveError);
}

TEST(MachineFile, PathFromTheEnvironment)
{
    const char* saved = std::getenv("NOTEBOOK");
    // Copied before setenv, which may invalidate the pointer that getenv returned. After that, the
    // pointer only tells whether the variable was set.
    std::string keep = saved ? saved : "";
    setenv("NOTEBOOK", "/tmp/some/nb.json", 1);
    EXPECT_EQ(sim::MachineFilePath(), "/tmp/some/nb.json");
    unsetenv("NOTEBOOK");
    EXPECT_EQ(sim::MachineFilePath(), "notebook.json");
    // If the variable was not set to begin with, the unsetenv above has already restored that
    // state for the tests that follow.
    if (saved) setenv("NOTEBOOK", keep.c_str(), 1);
}

}  // namespace
