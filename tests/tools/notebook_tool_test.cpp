// The built `notebook` command, run in a scratch directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/fields.h"
#include "sim/files.h"
#include "sim/machine.h"
#include "tests/support/field_samples.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Inside single quotes the shell takes each character literally except the quote itself. That one
// closes the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file that cannot be opened gives an empty string, so a test that must tell a missing file from
// an empty one has to ask fs::exists as well.
std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the tool is started. An older file of that name is truncated.
void WriteFile(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

// Each half of the byte is added to 0x30, so 0 to 9 give digits and 10 to 15 give the characters
// from ':' to '?'. 0x87 becomes "87" and 0x8A becomes "8:".
std::string ChipChars(uint8_t code)
{
    return {static_cast<char>(0x30 + (code >> 4)), static_cast<char>(0x30 + (code & 0x0F))};
}

// The search goes on one byte after each hit, so overlapping occurrences are counted too.
size_t Count(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// Start offsets of A5 A5 xx 85 in bank 0.
std::vector<size_t> Markers(const std::string& image)
{
    std::vector<size_t> at;
    // The whole marker has to lie within the first 32768 bytes. Adding 3 to s, rather than taking
    // 3 from the size, keeps an image shorter than four bytes from wrapping around; it simply has
    // no markers. The third byte may hold any value.
    for (size_t s = 0; s + 3 < std::min<size_t>(image.size(), 32768); s++) {
        if (image[s] == '\xA5' && image[s + 1] == '\xA5' && image[s + 3] == '\x85') at.push_back(s);
    }
    return at;
}

// Gives each test its own directory and runs the real command there as a separate process. The
// files in the directory are the state that one Run hands to the next, so the order of calls
// within a test matters. Run leaves .out and .err there as well, which a test that lists the
// directory has to allow for.
class NotebookTool : public ::testing::Test {
protected:
    // The exit status with both output streams; a status of -1 means that the shell did not exit
    // normally, and no test expects it from the tool.
    struct Result {
        int status;
        std::string out, err;
    };

    void SetUp() override { dir_ = scratch_.Path(); }

    // Runs the tool in the scratch directory; notebook is $NOTEBOOK, unset
    // when empty.
    Result Run(const std::vector<std::string>& args, const std::string& notebook = "")
    {
        // A NOTEBOOK set in the environment of the test runner is removed, so an empty argument
        // really tests the default machine file. The redirections below use full paths.
        std::string cmd = "cd " + Quote(dir_.string()) + " && " +
                          (notebook.empty() ? std::string("env -u NOTEBOOK") : "NOTEBOOK=" + Quote(notebook)) + " " +
                          Quote(NOTEBOOK_BIN);
        // Quoting keeps an empty argument as an argument, which the --ver "" case needs, and keeps
        // JSON text with spaces or quotes in one piece.
        for (const std::string& a : args) cmd += " " + Quote(a);
        // Input comes from /dev/null, so a command that reads it meets the end of file instead of
        // waiting for a terminal.
        cmd += " >" + Quote((dir_ / ".out").string()) + " 2>" + Quote((dir_ / ".err").string()) + " </dev/null";
        int rc = std::system(cmd.c_str());
        Result r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(dir_ / ".out"), ReadFile(dir_ / ".err")};
        return r;
    }

    // Parsing throws on a missing or broken file, which fails the test at that point.
    json MachineJson(const std::string& name = "notebook.json") { return json::parse(ReadFile(dir_ / name)); }

    testing_support::ScratchDir scratch_;
    fs::path dir_;
};

TEST_F(NotebookTool, SetStoresEachReadingOfValueAndGetGivesItBack)
{
    struct Case {
        std::string field, value, expected;  // expected: JSON of get, "null" when absent (chip_code: 0xNN)
    };
    // A chip_code of two tag characters is read as two hex halves: "87" gives 8 * 16 + 7 = 0x87,
    // although the number 87 is 0x57. With three digits "135" is a plain number, again 0x87.
    const Case cases[] = {
        {"chip_code", "0x8A", "0x8A"},
        {"chip_code", "87", "0x87"},               // the chip tag's two characters, as mkrom --chip 87
        {"chip_code", "8:", "0x8A"},
        {"chip_code", "12", "0x12"},
        {"chip_code", "0x57", "0x57"},             // the byte itself
        {"chip_code", "135", "0x87"},
        {"version", "1.00.07", "\"00.07\""},       // as the version reader shows it: "1." and the reply
        {"version", "1.5", "\"5\""},
        {"version", "\"1.05\"", "\"1.05\""},       // a JSON string is the reply as written
        {"version", "00.07", "\"00.07\""},         // no JSON at all
        {"project", "\"\\u00e9X\"", "\"\xC3\xA9X\""},  // a JSON text, one byte 0xE9 and an X
        {"keys", "\"y\\r\"", "\"y\\r\""},
        {"ac_adapter", "false", "false"},
        {"realtime", "true", "true"},
        {"realtime", "null", "null"},             // removed again
        {"faults.bad_attempts", "3", "3"},
        {"faults", "{\"kbc_stuck\":true}", "{\"kbc_stuck\":true}"},
        {"ec_ram.0x20", "7", "7"},
        {"cursor_shape", "[32, 7]", "[32,7]"},
    };
    // The cases share one machine file and run in order. The null case for realtime removes what
    // the case before it stored, and setting faults as a whole drops the bad_attempts set just
    // before, since get then shows kbc_stuck alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field + " " + c.value);
        Result set = Run({"set", c.field, c.value});
        EXPECT_EQ(set.status, 0);
        EXPECT_EQ(set.err, "");
        Result get = Run({"get", c.field});
        EXPECT_EQ(get.status, 0);
        EXPECT_EQ(get.out, c.expected + "\n");
    }
}

TEST_F(NotebookTool, WhatGetPrintsSetReadsBackAsTheSame)
{
    // Several of these would go wrong if get printed plain decimal: 0x57 is 87 and 0x63 is 99, and
    // set would read those texts back as 0x87 and 0x99.
    for (const char* code : {"0x00", "0x0A", "0x57", "0x63", "0x99", "0xFF"}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(Run({"set", "chip_code", code}).status, 0);
        std::string printed = Run({"get", "chip_code"}).out;
        ASSERT_FALSE(printed.empty());
        // Removes the newline, which would otherwise become part of the argument. The check above
        // is needed because pop_back on an empty string is undefined.
        printed.pop_back();
        EXPECT_EQ(Run({"set", "chip_code", printed}).status, 0);
        EXPECT_EQ(Run({"get", "chip_code"}).out, printed + "\n");
    }
}

TEST_F(NotebookTool, AnAnswerThatCannotBeWrittenIsAFailure)
{
    for (const char* args : {"--help", "--version", "get chip_code", "set --help"}) {
        SCOPED_TRACE(args);
        // Each write to /dev/full fails as on a full disk. The arguments are left unquoted here so
        // that the shell splits "get chip_code" into two words.
        std::string cmd = "cd " + Quote(dir_.string()) + " && " + Quote(NOTEBOOK_BIN) + " " + args + " >/dev/full 2>/dev/null";
        int rc = std::system(cmd.c_str());
        // With both streams discarded, the exit status is the one sign of the failure.
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc;
    }
}

TEST_F(NotebookTool, SetShowResetRoundTrip)
{
    // Six pairs go into one call, covering a top-level number, nested faults, a JSON string with
    // an escape, a boolean and a single EC RAM address.
    Result set = Run({"set", "chip_code", "0x8A", "faults.bad_attempts", "3", "faults.heap_limit", "4096", "keys",
                      "\"y\\r\"", "ac_adapter", "false", "ec_ram.0x20", "7"});
    ASSERT_EQ(set.status, 0) << set.err;

    // Starts from the defaults and changes the same six values, so a field that set altered by
    // accident shows up in the comparison.
    sim::Machine expected;
    expected.mainEc.chipCode = 0x8A;
    expected.faults.secondEc.badAttempts = 3;
    expected.faults.heapLimit = 4096;
    expected.keys = "y\r";
    expected.mainEc.acAdapter = false;
    expected.mainEc.ecRam[0x20] = 7;
    EXPECT_EQ(MachineJson(), sim::MachineToJson(expected));

    Result show = Run({"show"});
    ASSERT_EQ(show.status, 0) << show.err;
    // The expected texts are written out rather than computed. Chip code 0x8A shows as the tag
    // characters "8:", the keys "y\r" count as two, and mask 0xB8 is 10111000 in binary, where the
    // clear bit 1 leaves IRQ1 open.
    for (const char* line : {
             "Machine file  notebook.json\n",
             "Flash file    notebook.flash, absent: the flash is erased (all 0xFF)\n",
             "  ac_adapter           false (unplugged)\n",
             "  chip_code            0x8A (chip tag QR858:)\n",
             "  ec_ram               0x20=0x07\n",
             "  project              \"ZX40A\"\n",
             "  keys                 \"y\\r\" (2 waiting)\n",
             "  faults               bad_attempts 3, heap_limit 4096\n",
             "  pic_master_mask      0xB8 (IRQ1 open)\n",
             "  lpc_bridge           10 00 0F 3C 01 0C 1C 00 (registers 0x80 to 0x87)\n",
             "  exit_status          none (no program has run)\n",
             "Screen        none: no program has run on this notebook\n",
         }) {
        EXPECT_NE(show.out.find(line), std::string::npos) << line << "in:\n" << show.out;
    }

    // One pair removed, the rest kept.
    ASSERT_EQ(Run({"set", "faults.heap_limit", "null"}).status, 0);
    // An empty optional is left out of the file, while bad_attempts beside it has to stay.
    expected.faults.heapLimit.reset();
    EXPECT_EQ(MachineJson(), sim::MachineToJson(expected));

    // Gives reset a flash file to remove; up to here the notebook had none.
    WriteFile(dir_ / "notebook.flash", std::string(131072, '\x5A'));
    Result reset = Run({"reset"});
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(MachineJson(), sim::MachineToJson(sim::Machine{}));
    EXPECT_FALSE(fs::exists(dir_ / "notebook.flash"));

    // With --keep-flash even a one-byte file, which is no valid flash size, is kept as it is.
    WriteFile(dir_ / "notebook.flash", "\x01");
    EXPECT_EQ(Run({"reset", "--keep-flash"}).status, 0);
    EXPECT_EQ(ReadFile(dir_ / "notebook.flash"), "\x01");
}

TEST_F(NotebookTool, BadCommandsAndValuesLeaveMachineFileUntouched)
{
    // An unusual layout: any rewrite shows.
    const std::string original = "{ \"chip_code\" : 1,\n\t\"keys\": \"\" }";
    WriteFile(dir_ / "notebook.json", original);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Each case pairs a command line with a part of the message it must give. In the keys and
    // chip_code case the first pair is good and the second is not, so a tool that saved pair by
    // pair would be caught by the file comparison.
    const Case cases[] = {
        {{"set", "foo", "1"}, "unknown field \"foo\""},
        {{"set", "future_field", "2"}, "unknown field \"future_field\""},
        {{"set", "faults.nope", "1"}, "unknown field \"faults.nope\""},
        {{"set", "project.x", "1"}, "field \"project\" holds no fields"},
        {{"set", "chip_code", "300"}, "field \"chip_code\": must be from 0 to 255"},
        {{"set", "flash_size", "1000"}, "field \"flash_size\": must be 65536 or 131072"},
        {{"set", "ac_adapter", "maybe"}, "field \"ac_adapter\": must be true or false"},
        {{"set", "faults.bad_attempts", "many"}, "field \"faults.bad_attempts\": must be an integer"},
        {{"set", "project", "\"\\u0100\""}, "field \"project\": holds a character above U+00FF"},
        {{"set", "ec_ram.0x1FF", "1"}, "field \"ec_ram\": address \"0x1FF\""},
        {{"set", "keys", "y", "chip_code", "-1"}, "field \"chip_code\""},  // all pairs or none
        {{"set", "chip_code"}, "set: give FIELD VALUE pairs"},
        {{"get", "nope"}, "unknown field \"nope\""},
        {{"show", "--bogus"}, "show: unknown argument --bogus"},
        {{"reset", "now"}, "reset: unknown argument now"},
        {{"frobnicate"}, "no such command: frobnicate"},
        {{}, "usage: notebook COMMAND"},
    };
    for (const Case& c : cases) {
        std::string all;
        for (const std::string& a : c.args) all += a + " ";
        SCOPED_TRACE(all);
        Result r = Run(c.args);
        // A mistake on the command line gives status 2, nothing on standard output and a single
        // line on standard error. The file is compared byte for byte, so even a rewrite with equal
        // values fails.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(ReadFile(dir_ / "notebook.json"), original);
    }


    // A misspelt field in the file is a bad machine file, named, for every command that reads it.
    const std::string misspelt = "{\"ac_adaptor\": false}";
    WriteFile(dir_ / "notebook.json", misspelt);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"show"}, {"get", "chip_code"}, {"set", "chip_code", "2"}}) {
        SCOPED_TRACE(args[0]);
        Result r = Run(args);
        // Status 78 marks a fault in the machine file, as opposed to the 2 for a fault in the
        // command. The set given here is valid in itself and is still refused, because the file
        // has to be read first.
        EXPECT_EQ(r.status, 78);
        EXPECT_NE(r.err.find("field \"ac_adaptor\": is not a field this notebook knows"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(dir_ / "notebook.json"), misspelt);
    }
}

TEST_F(NotebookTool, BrokenMachineFileGives78AndResetRepairsIt)
{
    // The machine file lies in a subfolder and is named through $NOTEBOOK, which also tests that
    // its flash file is looked for beside it, as sub/m.flash, and not in the current directory.
    fs::create_directory(dir_ / "sub");
    const std::string broken = "{\"chip_code\": ";
    WriteFile(dir_ / "sub/m.json", broken);
    WriteFile(dir_ / "sub/m.flash", "old");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"show"}, {"get", "chip_code"}, {"set", "chip_code", "1"}}) {
        SCOPED_TRACE(args[0]);
        Result r = Run(args, "sub/m.json");
        EXPECT_EQ(r.status, 78);
        // Compares the start of the message alone, since what follows the file name is left open
        // here.
        EXPECT_EQ(r.err.rfind("notebook: machine file sub/m.json is not valid JSON", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
        EXPECT_EQ(ReadFile(dir_ / "sub/m.json"), broken);
    }
    // This file is valid JSON with a value of the wrong type, so the message names the field
    // instead of the syntax, and the whole line is compared.
    WriteFile(dir_ / "sub/m.json", "{\"project\": 87}");
    Result wrongType = Run({"show"}, "sub/m.json");
    EXPECT_EQ(wrongType.status, 78);
    EXPECT_EQ(wrongType.err, "notebook: machine file sub/m.json field \"project\": must be a string\n");

    // Reset has to work on a file that show, get and set refuse, or a broken notebook could not be
    // repaired with the tool.
    Result reset = Run({"reset"}, "sub/m.json");
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(MachineJson("sub/m.json"), sim::MachineToJson(sim::Machine{}));
    EXPECT_FALSE(fs::exists(dir_ / "sub/m.flash"));
    // The default machine file must not appear when $NOTEBOOK names another.
    EXPECT_FALSE(fs::exists(dir_ / "notebook.json"));

    // A machine with a flash file of its own: that one goes, and so does the
    // default one, which the fresh notebook would otherwise pick up.
    WriteFile(dir_ / "sub/m.json", "{\"flash_file\": \"own.bin\"}");
    // A relative flash_file is resolved from the machine file's folder, so "own.bin" means
    // sub/own.bin.
    WriteFile(dir_ / "sub/own.bin", "old");
    WriteFile(dir_ / "sub/m.flash", "stale");
    EXPECT_EQ(Run({"reset"}, "sub/m.json").status, 0);
    EXPECT_FALSE(fs::exists(dir_ / "sub/own.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "sub/m.flash"));
}

TEST_F(NotebookTool, FlashSizeChangesTheFlashFileWithIt)
{
    std::string flash(131072, '\0');
    // i * 7 repeats every 256 bytes and would make both halves equal, so i / 65536 adds 1
    // throughout the second half. Offset 0 holds 0 and offset 65536 holds 1, which shows which
    // half was kept.
    for (size_t i = 0; i < flash.size(); i++) flash[i] = static_cast<char>(i * 7 + i / 65536);
    WriteFile(dir_ / "notebook.flash", flash);

    Result down = Run({"set", "flash_size", "65536"});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(MachineJson()["flash_size"], 65536);
    // Going down keeps the first half, not the last.
    EXPECT_EQ(ReadFile(dir_ / "notebook.flash"), flash.substr(0, 65536));

    Result up = Run({"set", "flash_size", "131072"});
    ASSERT_EQ(up.status, 0) << up.err;
    // Going up again does not bring the lost half back; the new part reads as erased flash, 0xFF.
    EXPECT_EQ(ReadFile(dir_ / "notebook.flash"), flash.substr(0, 65536) + std::string(65536, '\xFF'));

    // Other fields leave the flash file alone, and so does a notebook without one.
    WriteFile(dir_ / "notebook.flash", "not a flash yet");
    ASSERT_EQ(Run({"set", "keys", "y"}).status, 0);
    EXPECT_EQ(ReadFile(dir_ / "notebook.flash"), "not a flash yet");
    fs::remove(dir_ / "notebook.flash");
    // The size was 131072 before this call, so this is a real change, and still no flash file may
    // be made for it.
    ASSERT_EQ(Run({"set", "flash_size", "65536"}).status, 0);
    EXPECT_FALSE(fs::exists(dir_ / "notebook.flash"));
    EXPECT_NE(Run({"set", "--help"}).out.find("going down to 65536 keeps the first 64 KiB"), std::string::npos);
}

// The fields set's help lists, each with its text on one line.
std::map<std::string, std::string> HelpEntries(const std::string& help)
{
    std::map<std::string, std::string> entries;
    // Cuts out the part between the two headings, so indented lines elsewhere in the help are not
    // taken for fields.
    std::istringstream in(help.substr(help.find("FIELD is one of"), help.find("VALUE is read as JSON") - help.find("FIELD is one of")));
    std::string line, name;
    while (std::getline(in, line)) {
        // Three or more spaces continue the entry above, exactly two start a new one. The longer
        // indent has to be tested first, because such a line also begins with two spaces.
        if (line.rfind("   ", 0) == 0 && !name.empty()) {
            entries[name] += " " + line.substr(line.find_first_not_of(' '));
        } else if (line.rfind("  ", 0) == 0) {
            // A name alone on its line leaves end at npos. The substr below then takes the rest of
            // the line as the name, and the text comes from the lines that follow.
            size_t end = line.find(' ', 2);
            name = line.substr(2, end - 2);
            entries[name] = end == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', end));
        } else {
            // Another kind of line, such as an empty one, closes the entry, so deeper indented
            // text after it is not added to the last field.
            name.clear();
        }
    }
    // An entry whose text began on the line after its name starts with the joining space, which is
    // removed here.
    for (auto& [n, text] : entries) text.erase(0, text.find_first_not_of(' '));
    return entries;
}

TEST_F(NotebookTool, SetTakesEveryFieldOfTheTableAsItsHelpSays)
{
    Result help = Run({"set", "--help"});
    ASSERT_EQ(help.status, 0);
    std::map<std::string, std::string> entries = HelpEntries(help.out);
    std::map<std::string, std::string> expected;
    // The expected help is built from the same field table that describes the machine file.
    // Comparing whole maps catches a field missing from the help as well as one listed there
    // without a row in the table.
    testing_support::ForEachField([&](const std::string& name, const sim::Field& field) {
        expected[name] = sim::FieldTakes(field) + ": " + field.help;
    });
    EXPECT_EQ(entries, expected);

    // The fields are set one after another in the same file and earlier samples stay in it, so the
    // samples have to be acceptable together as well as singly.
    testing_support::ForEachField([&](const std::string& name, const sim::Field& field) {
        SCOPED_TRACE(name);
        const json& sample = testing_support::FieldSamples().at(name);
        Result set = Run({"set", name, sample.dump()});
        EXPECT_EQ(set.status, 0) << set.err;
        std::string got = Run({"get", name}).out;
        // A field with a toText prints its own notation, which need not be JSON. So the printed
        // text is given back to set, and the value is then checked in the file itself.
        if (field.toText) {
            // Printed in the form set reads back as the same value.
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(Run({"set", name, got.substr(0, got.size() - 1)}).status, 0);
            EXPECT_EQ(MachineJson()[name], sample);
        } else {
            EXPECT_EQ(json::parse(got), sample);
        }

        // A wrong value is refused with what the help says the field takes.
        std::string where = "field \"" + name + "\": must be ";
        std::vector<std::pair<std::string, std::string>> wrong;  // value, message
        switch (field.kind) {
        case sim::FieldKind::kBool:
            wrong = {{"maybe", where + "true or false"}};
            break;
        case sim::FieldKind::kInteger: {
            // The numbers just outside the range are tried on both sides; for chip_code, with a
            // range of 0 to 255, that is -1 and 256.
            std::string range = where + "from " + std::to_string(field.lo) + " to " + std::to_string(field.hi);
            wrong = {{std::to_string(field.lo - 1), range}, {std::to_string(field.hi + 1), range}};
            // Without choices the help text is the range itself, so help and error must agree word
            // for word. With choices, the number after the first one is tried too, and the message
            // has to list the choices.
            if (field.choices.empty()) EXPECT_EQ(range, where + "from " + sim::FieldTakes(field));
            else wrong.push_back({std::to_string(field.choices[0] + 1), where + sim::FieldTakes(field)});
            break;
        }
        case sim::FieldKind::kBytes:
            wrong = {{"\"\\u0100\"", "field \"" + name + "\": holds a character above U+00FF"}};
            break;
        case sim::FieldKind::kByteArray:
            // One array has the wrong length. The other has the right length but holds 256, one
            // more than a byte can, so each check is reached separately.
            wrong = {{"[1]", where + "an array of " + std::to_string(field.count) + " integers"},
                     {json(std::vector<int>(field.count, 256)).dump(), where + "from 0 to 255"}};
            break;
        case sim::FieldKind::kObject:
            wrong = {{"[]", where + "an object"},
                     {"{\"nope\": true}", "field \"" + name + ".nope\": is not a fault this notebook knows"}};
            break;
        default:  // any text is a text; the fields of their own are tested in the reader's suite
            break;
        }
        // Taken after the valid set above, so the comparison shows that the refused values changed
        // nothing, not even the layout.
        std::string before = ReadFile(dir_ / "notebook.json");
        for (const auto& [value, message] : wrong) {
            Result r = Run({"set", name, value});
            EXPECT_EQ(r.status, 2) << value;
            EXPECT_EQ(r.err.rfind("notebook: " + message, 0), 0u) << value << " gave: " << r.err;
            EXPECT_EQ(ReadFile(dir_ / "notebook.json"), before);
        }
    });
}

TEST_F(NotebookTool, ShowGivesEveryFieldInTheTablesOrder)
{
    Result show = Run({"show", "--plain"});
    ASSERT_EQ(show.status, 0) << show.err;
    // The screen is drawn below all the other fields.
    std::vector<std::string> lines;
    for (const sim::Field& field : sim::MachineFields()) {
        // The newline ties the name to the start of a line, and the space after it keeps a field
        // from matching a longer name that begins the same way.
        if (field.name != "screen") lines.push_back("\n  " + field.name + " ");
    }
    lines.push_back("\nScreen        ");
    size_t at = 0;
    for (const std::string& line : lines) {
        // The search starts at the previous hit, so a line that is present but too early counts as
        // missing. After a miss the position stays where it was, and the remaining fields can
        // still be checked.
        size_t found = show.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << " in:\n" << show.out;
        if (found != std::string::npos) at = found;
    }
}

TEST_F(NotebookTool, FilesThatWouldOverwriteEachOtherAreRefused)
{
    const std::string original = "{\"keys\": \"\"}";
    WriteFile(dir_ / "notebook.json", original);
    // Three clashes: the trace with the machine file, the flash file with the machine file, and
    // trace with flash file. In the last both names arrive in one command, so the check has to
    // look at the result of all pairs together.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"set", "trace", "notebook.json"},
                                                 {"set", "flash_file", "notebook.json"},
                                                 {"set", "trace", "x.bin", "flash_file", "x.bin"}}) {
        SCOPED_TRACE(args[1]);
        Result r = Run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("names the"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(dir_ / "notebook.json"), original);
    }
}

TEST_F(NotebookTool, NumberPastJsonsRangeIsABrokenMachineFile)
{
    // Both numbers follow JSON's grammar but exceed a double, whose largest value is about
    // 1.8e308. The message must be the one for invalid JSON, although "x" is an unknown field too.
    for (const char* text : {"{\"x\": 1e400}", "{\"x\": {\"y\": -1e999}}"}) {
        SCOPED_TRACE(text);
        WriteFile(dir_ / "notebook.json", text);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"show"}, {"get", "keys"}, {"set", "keys", "y"}}) {
            Result r = Run(args);
            EXPECT_EQ(r.status, 78) << args[0];
            EXPECT_EQ(r.err.rfind("notebook: machine file notebook.json is not valid JSON", 0), 0u) << r.err;
            EXPECT_EQ(ReadFile(dir_ / "notebook.json"), text);
        }
    }
}

TEST_F(NotebookTool, ShowsScreenAndFlash)
{
    sim::Machine m;
    sim::ScreenImage screen;
    screen.cursorCol = 5;
    screen.cursorRow = 2;
    // A screen is 25 rows. Each row has 80 cells and 160 attribute characters, since an attribute
    // is written as two hex digits per cell.
    for (int r = 0; r < 25; r++) {
        screen.rows.push_back(std::string(80, ' '));
        screen.attrs.push_back(std::string(160, '0') );
    }
    screen.rows[0] = "\xE2\x95\x94\xE2\x96\x91 Flash" + std::string(73, ' ');  // ╔░ Flash
    // The first two cells get attribute 1E and the rest of the row 00, which puts one colour
    // change right after the second cell.
    screen.attrs[0] = "1E1E" + std::string(156, '0');
    m.screen = screen;
    m.exitStatus = 0;
    sim::SaveMachineFile((dir_ / "notebook.json").string(), m);
    // mkrom writes no file of the notebook's own: the image is moved there.
    ASSERT_EQ(Run({"mkrom", "image.rom"}).status, 0);
    fs::rename(dir_ / "image.rom", dir_ / "notebook.flash");

    Result plain = Run({"show", "--plain"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // "Flash" is followed directly by the line end and then an empty line, so neither the spaces
    // filling the row nor the blank rows below it are printed.
    EXPECT_NE(plain.out.find("Screen        cursor at column 5, row 2\n\xE2\x95\x94\xE2\x96\x91 Flash\n\n"),
              std::string::npos)
        << plain.out;
    // Plain output must hold no escape character at all.
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
    EXPECT_NE(plain.out.find("notebook.flash, 65536 bytes, 65536 of them not 0xFF; not the 131072 of flash_size, so the "
                             "programs refuse it\n"
                             "              tags: version \"1.00.06\" project \"ZX40A\" chip \"QR8587\"\n"),
              std::string::npos)
        << plain.out;

    // In attribute 0x1E the high digit is the background and the low digit the foreground, which
    // become the codes 44 and 93. The two cells share one attribute, so the codes are expected
    // once, before the first of them.
    Result colour = Run({"show", "--color"});
    ASSERT_EQ(colour.status, 0);
    // Yellow (14) on blue (1), then light grey on black where attribute 00 begins.
    EXPECT_NE(colour.out.find("\x1b[0;93;44m\xE2\x95\x94\xE2\x96\x91\x1b[0;30;40m Flash"), std::string::npos)
        << colour.out;
    EXPECT_EQ(colour.out.find("\x1b[H"), std::string::npos);  // drawn in place, not at the top

    Result json = Run({"show", "--json"});
    // --json has to give the saved machine back complete, with its screen and exit status.
    EXPECT_EQ(json::parse(json.out), sim::MachineToJson(m));
}

// What the trace holds, read plain or gzip-compressed, on one line after the flash file's.
TEST_F(NotebookTool, ShowsWhatTheTraceHolds)
{
    // Returns the trace line without its newline, or an empty string when show prints none, so
    // absence can be compared like a text.
    auto traceLine = [&](const std::string& out) {
        size_t at = out.find("Trace file    ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    WriteFile(dir_ / "notebook.json", "{}");
    EXPECT_EQ(traceLine(Run({"show"}, "notebook.json").out), "") << "no trace field, no line";

    fs::copy_file(std::string(SOURCE_DIR) + "/samples/sample.rom", dir_ / "rom.bin");
    std::string after[2];
    const char* names[2] = {"run.trace", "run.trace.gz"};
    for (int i = 0; i < 2; i++) {
        // The machine file is written anew for each name and holds nothing but the trace field, so
        // the second run does not inherit the first run's saved machine state.
        WriteFile(dir_ / "notebook.json", json{{"trace", names[i]}}.dump());
        EXPECT_EQ(traceLine(Run({"show"}, "notebook.json").out),
                  std::string("Trace file    ") + names[i] + ", absent: the next run writes it");
        // The result of the program is checked before the trace is looked at; a failed run would
        // leave a different last line.
        std::string cmd = "cd " + Quote(dir_.string()) + " && NOTEBOOK=notebook.json " + Quote(ZORNAVEX_BIN) +
                          " rom.bin /p >/dev/null 2>&1 </dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        after[i] = traceLine(Run({"show"}, "notebook.json").out);
    }
    // The same run, so the same lines and times; the last line is its exit.
    std::string plain = after[0].substr(std::string("Trace file    run.trace, ").size());
    EXPECT_EQ(after[1], "Trace file    run.trace.gz, gzip-compressed, " + plain);
    EXPECT_NE(plain.find(" lines, the last at "), std::string::npos) << plain;
    // 29 is the length of the expected ending, so a change to that text needs the number changed
    // with it.
    EXPECT_EQ(plain.substr(plain.size() - 29), " s, the run ended with exit 0") << plain;

    struct Case {
        std::string text;
        std::string shown;
    };
    // Times in the trace are microseconds: 12 shows as 0.000012 s and 3000000 as 3.000000 s. A
    // file with one good line and one foreign line still counts as no trace.
    const Case cases[] = {
        {"0 in 0064 1D\n12 out 0066 95\n", "2 lines, the last at 0.000012 s, no exit: the run was cut short"},
        {"0 in 0064 1D\n3000000 exit 4\n", "2 lines, the last at 3.000000 s, the run ended with exit 4"},
        {"", "empty"},
        {"0 in 0064 1D\nREADME\n", "not a trace: the programs leave it as it is and refuse to run"},
    };
    WriteFile(dir_ / "notebook.json", json{{"trace", "old.trace"}}.dump());
    for (const Case& c : cases) {
        WriteFile(dir_ / "old.trace", c.text);
        EXPECT_EQ(traceLine(Run({"show"}, "notebook.json").out), "Trace file    old.trace, " + c.shown) << c.text;
    }
}

TEST_F(NotebookTool, SetAndResetAreRefusedWhileARunHoldsTheFlashFile)
{
    const std::string machine = json{{"flash_file", "shared.flash"}}.dump();
    WriteFile(dir_ / "notebook.json", machine);
    WriteFile(dir_ / "shared.flash", std::string(131072, '\x33'));
    {
        // Another machine file's run holds the flash file.
        sim::FlashLock held((dir_ / "shared.flash").string());
        // The lock is held by the test process until the closing brace below, and each command
        // runs as a process of its own. Setting chip_code does not touch the flash, yet it is
        // refused like the others.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"set", "flash_size", "65536"}, {"set", "chip_code", "2"}, {"reset"}}) {
            SCOPED_TRACE(args[0]);
            Result r = Run(args, "notebook.json");
            // Status 75 sets a busy flash file apart from a wrong command (2) and a broken machine
            // file (78).
            EXPECT_EQ(r.status, 75);
            EXPECT_NE(r.err.find("flash file shared.flash is in use by another run"), std::string::npos) << r.err;
            EXPECT_EQ(ReadFile(dir_ / "notebook.json"), machine);
            EXPECT_EQ(ReadFile(dir_ / "shared.flash"), std::string(131072, '\x33'));
        }
    }
    // The same command that was refused above succeeds once the lock is gone, so it was the lock
    // that stood in its way.
    EXPECT_EQ(Run({"set", "flash_size", "65536"}, "notebook.json").status, 0);
    EXPECT_EQ(ReadFile(dir_ / "shared.flash"), std::string(65536, '\x33'));
}

TEST_F(NotebookTool, MkromWritesItsFileWholeOrNotAtAll)
{
    // Replaced, not written into: a second name of the old file keeps the old bytes.
    WriteFile(dir_ / "my.rom", "old image");
    // If the tool wrote into the existing file, the change would show under both names, because a
    // hard link shares the file's contents.
    fs::create_hard_link(dir_ / "my.rom", dir_ / "kept.rom");
    Result made = Run({"mkrom", "my.rom"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(ReadFile(dir_ / "my.rom").size(), 65536u);
    EXPECT_EQ(ReadFile(dir_ / "kept.rom"), "old image");

    // A full disk leaves the older file as it was, and nothing beside it.
    WriteFile(dir_ / "big.rom", "older image");
    // The size limit is far below the 65536 bytes asked for. Ignoring XFSZ matters: by default
    // that signal kills the process at the limit, while ignored it lets the write fail with an
    // error the tool can report.
    std::string cmd = "cd " + Quote(dir_.string()) + " && trap '' XFSZ && ulimit -f 8 && " + Quote(NOTEBOOK_BIN) +
                      " mkrom big.rom --size 65536 2>" + Quote((dir_ / ".err").string());
    // The command already contains quoted names and is quoted once more as a single argument of sh
    // -c. The limit applies inside that shell and does not reach the test process.
    int rc = std::system(("sh -c " + Quote(cmd)).c_str());
    EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 1);
    EXPECT_NE(ReadFile(dir_ / ".err").find("mkrom: cannot save the ROM file big.rom: File too large"), std::string::npos)
        << ReadFile(dir_ / ".err");
    EXPECT_EQ(ReadFile(dir_ / "big.rom"), "older image");

    // A FIFO or a device is refused at once, never waited on.
    ASSERT_EQ(mkfifo((dir_ / "pipe.rom").c_str(), 0600), 0);
    // Opening a FIFO for writing normally blocks until a reader comes, so a tool that tried would
    // hang the test here.
    for (const std::string& target : {(dir_ / "pipe.rom").string(), std::string("/dev/null")}) {
        SCOPED_TRACE(target);
        Result r = Run({"mkrom", target});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("mkrom: cannot save the ROM file " + target + ": is not a regular file"), std::string::npos)
            << r.err;
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    // Comparing the full list of names shows that the failed attempts left no temporary file
    // behind. The names .err and .out belong to Run itself.
    EXPECT_EQ(names, (std::set<std::string>{".err", ".out", "big.rom", "kept.rom", "my.rom", "pipe.rom"}));
}

TEST_F(NotebookTool, ScreenshotIsSavedWholeAndNeverIntoAFifo)
{
    // One run of a program is needed first, so that the notebook has a screen to save.
    ASSERT_EQ(std::system(("cd " + Quote(dir_.string()) + " && NOTEBOOK=notebook.json " + Quote(TALMOR_BIN) +
                           " >/dev/null 2>&1").c_str()),
              0);
    ASSERT_EQ(mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
    Result r = Run({"screenshot", "pipe.png"}, "notebook.json");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot save the screenshot pipe.png: is not a regular file"), std::string::npos) << r.err;
    Result made = Run({"screenshot", "screen.png"}, "notebook.json");
    EXPECT_EQ(made.status, 0) << made.err;
    // A PNG file starts with the byte 0x89 and then the letters "PNG", so the comparison begins at
    // offset 1.
    EXPECT_EQ(ReadFile(dir_ / "screen.png").substr(1, 3), "PNG");
}

TEST_F(NotebookTool, MkromPlacesTagsAtTheirOffsets)
{
    struct Case {
        std::vector<std::string> options;
        size_t size;
        std::string ver, prj, chip;  // the bytes at 0x200, 0x240, 0x280; empty: left out
        bool marker;
        int fill;  // -1: the pattern
    };
    // The sizes sit on the limits. 0x286 is 0x280 plus the six bytes of the chip tag, the smallest
    // image that holds it. A project of 59 characters makes 4 + 59 + 1 = 64 bytes and exactly
    // fills the room from 0x240 to 0x280. The two UTF-8 bytes C3 A9 must arrive as the single byte
    // E9.
    const Case cases[] = {
        {{}, 65536, "VER:1.00.06$", "PRJ:ZX40A$", "QR8587", false, -1},
        {{"--size", "128K", "--ver", "X.Y", "--prj", "K271Q", "--chip", "0x8A", "--autoload"},
         131072, "VER:X.Y$", "PRJ:K271Q$", "QR858:", true, -1},
        {{"--size=65537", "--no-ver", "--no-prj", "--chip", "9Z", "--fill", "0x41"}, 65537, "", "", "QR859Z", false, 0x41},
        {{"--size", "0x286", "--ver", "", "--prj", std::string(59, 'P')}, 0x286, "VER:$", "PRJ:" + std::string(59, 'P') + "$",
         "QR8587", false, -1},
        {{"--size", "0", "--no-ver", "--no-prj", "--no-chip"}, 0, "", "", "", false, -1},
        {{"--size", "40000", "--ver", "\xC3\xA9", "--autoload", "--fill", "255"}, 40000, "VER:\xE9$", "PRJ:ZX40A$",
         "QR8587", true, 0xFF},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"mkrom", "out.rom"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string all;
        for (const std::string& a : c.options) all += a + " ";
        SCOPED_TRACE(all);
        Result r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string image = ReadFile(dir_ / "out.rom");
        ASSERT_EQ(image.size(), c.size);

        // Marks the bytes that belong to tags, so the loop further down can hold the others to the
        // fill.
        std::vector<bool> placed(image.size());
        struct Tag {
            const char* name;
            size_t offset;
            std::string bytes;
        };
        // The marker needs its length given, because its third byte is zero and would end a C
        // string. Without --autoload its text is empty and it is expected to be absent.
        const Tag tags[] = {{"VER:", 0x200, c.ver}, {"PRJ:", 0x240, c.prj}, {"QR85", 0x280, c.chip},
                            {"\xA5\xA5", 0x100, c.marker ? std::string("\xA5\xA5\x00\x85", 4) : ""}};
        for (const Tag& t : tags) {
            // Counting over the whole image, not just at the offset, also catches a tag name that
            // turns up by chance in the fill.
            EXPECT_EQ(Count(image, t.name), t.bytes.empty() ? 0u : 1u) << t.name;
            if (t.bytes.empty()) continue;
            EXPECT_EQ(image.substr(t.offset, t.bytes.size()), t.bytes);
            std::fill_n(placed.begin() + t.offset, t.bytes.size(), true);
        }
        EXPECT_EQ(Markers(image), c.marker ? std::vector<size_t>{0x100} : std::vector<size_t>{});
        for (size_t k = 0; k < image.size(); k++) {
            if (placed[k]) continue;
            uint8_t b = static_cast<uint8_t>(image[k]);
            // Bytes of the default pattern are 0x80 or above, so they cannot spell the ASCII tags.
            // Leaving out 0xA5 rules out a false marker, and leaving out 0xFF keeps the pattern
            // apart from erased flash.
            if (c.fill >= 0) ASSERT_EQ(b, c.fill) << k;
            else ASSERT_TRUE(b >= 0x80 && b != 0xA5 && b != 0xFF) << k;
        }
    }

    // The pattern is not flat and differs from bank to bank.
    ASSERT_EQ(Run({"mkrom", "p.rom", "--size", "128K"}).status, 0);
    std::string p = ReadFile(dir_ / "p.rom");
    // Offset 0x1000 is past the tags, so what is compared here and below is pattern alone.
    EXPECT_NE(p.substr(0x1000, 0x1000), std::string(0x1000, p[0x1000]));
    // 128K makes four banks of 32768 bytes, compared pair by pair, six comparisons in total. A
    // swapped or repeated bank would therefore show in an image.
    for (int a = 0; a < 4; a++) {
        for (int b = a + 1; b < 4; b++) EXPECT_NE(p.substr(a * 32768 + 0x1000, 4096), p.substr(b * 32768 + 0x1000, 4096));
    }

    // Refused: nothing is written.
    for (const std::vector<std::string>& bad : {
             // Two cases lie one step past a limit tested above: 0x285 is a byte too small for the
             // chip tag, and a version of 60 characters takes 65 bytes and would run into the
             // project tag at 0x240. The others are values out of range, options that contradict
             // each other or lack a value, and a wrong number of files.
             std::vector<std::string>{"mkrom", "bad.rom", "--size", "0x285"},
             {"mkrom", "bad.rom", "--ver", std::string(60, 'V')},
             {"mkrom", "bad.rom", "--chip", "8"},
             {"mkrom", "bad.rom", "--chip", "0x100"},
             {"mkrom", "bad.rom", "--ver", "x", "--no-ver"},
             {"mkrom", "bad.rom", "--fill", "256"},
             {"mkrom", "bad.rom", "--size"},
             {"mkrom", "bad.rom", "--bogus"},
             {"mkrom", "bad.rom", "second.rom"},
             {"mkrom"},
         }) {
        SCOPED_TRACE(bad.back());
        Result r = Run(bad);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "bad.rom"));
    }
}

TEST_F(NotebookTool, SampleImageEqualsFreshMkromAndMatchesDefaultNotebook)
{
    const fs::path source = SOURCE_DIR;
    std::string sample = ReadFile(source / "samples/sample.rom");
    ASSERT_EQ(sample.size(), 65536u);
    sim::Machine defaults;
    EXPECT_EQ(sample.substr(0x200, 12), "VER:1.00.06$");
    // The 5 stands for the four characters of "PRJ:" and the closing "$".
    EXPECT_EQ(sample.substr(0x240, defaults.secondEc.project.size() + 5), "PRJ:" + defaults.secondEc.project + "$");
    // Ties the sample to the default machine: a new default chip code without a new sample fails
    // here.
    EXPECT_EQ(sample.substr(0x280, 6), "QR85" + ChipChars(defaults.mainEc.chipCode));
    EXPECT_EQ(Markers(sample), std::vector<size_t>{0x100});

    // The script and the command in the README both give it byte for byte.
    std::string script = "sh " + Quote((source / "samples/make_sample.sh").string()) + " " + Quote(NOTEBOOK_BIN) + " " +
                         Quote((dir_ / "script.rom").string()) + " >/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0);
    // Compared inside EXPECT_TRUE, so a difference does not print two binary images of 64 KiB.
    EXPECT_TRUE(ReadFile(dir_ / "script.rom") == sample);

    std::istringstream readme(ReadFile(source / "samples/README.md"));
    std::string line, documented;
    const std::string kCommand = "build/notebook mkrom samples/sample.rom ";
    while (std::getline(readme, line)) {
        // Keeps just the options after the file name, because the test writes to a file of its
        // own. If several lines match, the last one counts.
        if (line.rfind(kCommand, 0) == 0) documented = line.substr(kCommand.size());
    }
    // Without this check a reworded README would quietly turn the test into one of mkrom's
    // defaults.
    ASSERT_FALSE(documented.empty());
    // The documented options are added unquoted, so the shell splits them as it would for a reader
    // who typed the line.
    std::string cmd = Quote(NOTEBOOK_BIN) + " mkrom " + Quote((dir_ / "readme.rom").string()) + " " + documented +
                      " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(ReadFile(dir_ / "readme.rom") == sample);
}

}  // namespace

namespace {

// A FILE for mkrom or screenshot that is one of the notebook's own files is
// refused (2) and left as it was, and the next run still boots.
TEST_F(NotebookTool, WritesNoneOfTheNotebooksOwnFiles)
{
    sim::Machine m;
    sim::ScreenImage screen;
    for (int r = 0; r < 25; r++) {
        screen.rows.push_back(std::string(80, ' '));
        screen.attrs.push_back(std::string(160, '0'));
    }
    m.screen = screen;
    m.trace = "run.trace";
    // Matches the 65536 bytes mkrom writes by default, so the image moved into place below is a
    // flash of the right size.
    m.flashSize = 65536;
    sim::SaveMachineFile((dir_ / "notebook.json").string(), m);
    ASSERT_EQ(Run({"mkrom", "image.rom"}).status, 0);
    fs::rename(dir_ / "image.rom", dir_ / "notebook.flash");
    std::ofstream(dir_ / "run.trace") << "0 exit 0\n";
    ASSERT_EQ(Run({"get", "flash_size"}).status, 0);  // the flash file's lock is made
    fs::create_symlink("notebook.json", dir_ / "link.json");
    // The names reach the notebook's files in different ways: directly, through "./", through a
    // symbolic link and as the flash file's lock. The last is a lock name for which no file
    // exists, so the name itself has to be enough for a refusal.
    const std::vector<std::string> own = {"notebook.json", "./notebook.flash", "run.trace", "link.json",
                                          ".notebook.flash.notebook-lock", ".other.notebook-lock"};
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(dir_)) {
        std::string name = e.path().filename().string();
        // .out and .err are left out because each Run writes them again. The symbolic link counts
        // as a regular file here, since the test follows it, so the bytes behind it are compared
        // too.
        if (e.is_regular_file() && name != ".out" && name != ".err") before[name] = ReadFile(e.path());
    }
    for (const std::string& target : own) {
        for (const char* command : {"mkrom", "screenshot"}) {
            SCOPED_TRACE(std::string(command) + " " + target);
            Result r = Run({command, target});
            // The status is 2, as for a wrong command line, and not the 1 that a failed save
            // gives.
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find(std::string(command) + ": " + target + " is "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("give another FILE (nothing was written)"), std::string::npos) << r.err;
        }
    }
    for (const auto& [name, text] : before) EXPECT_EQ(ReadFile(dir_ / name), text) << name;
    // The refused lock name must not have been created either.
    EXPECT_FALSE(fs::exists(dir_ / ".other.notebook-lock"));
    EXPECT_EQ(Run({"show"}).status, 0);
    // A FILE of its own is written, whole.
    EXPECT_EQ(Run({"screenshot", "screen.png"}).status, 0);
    EXPECT_EQ(Run({"mkrom", "other.rom"}).status, 0);
}

TEST_F(NotebookTool, SetRefusesATraceOrFlashFileWhereTheReadBackSaves)
{
    for (const char* field : {"trace", "flash_file"}) {
        // The spelling in lower case has to be refused like the first. Quote matters for the third
        // name, as the shell would otherwise replace "$$" with a process number.
        for (const char* name : {"ECRom.bin", "ecrom.bin", "ECROM.$$$"}) {
            SCOPED_TRACE(std::string(field) + " " + name);
            Result r = Run({"set", field, name});
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("where a read-back (/r) saves the flash; nothing changed"), std::string::npos) << r.err;
        }
    }
    // Another folder's ECRom.bin is no read-back's of this one.
    fs::create_directory(dir_ / "logs");
    EXPECT_EQ(Run({"set", "trace", "logs/ECRom.bin"}).status, 0);
}

}  // namespace
