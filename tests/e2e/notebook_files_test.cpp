// The notebook's own files under the built programs: bad machine files are
// refused untouched, saves replace both files whole or neither, and a run
// holds its machine file against every other.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>

#include "tests/e2e/run_support.h"

namespace {

using e2e::MakeRom;
using e2e::RunEnv;
using e2e::RunResult;
using e2e::Scratch;
using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kZornavex = ZORNAVEX_BIN;
// Holds the host build, the DOS build and the dosrun that starts it, so that FailedSaves can put
// one case through either build by handing RunOnWith a Build value.
const e2e::Program kBothZornavex = {ZORNAVEX_BIN, ZORNAVEX_COM, DOSRUN_BIN};
const std::string kTalmor = TALMOR_BIN;
const std::string kNotebook = NOTEBOOK_BIN;
const std::string kDosrun = DOSRUN_BIN;
const std::string kTalmorCom = TALMOR_COM;
// The flash file's lock file, made once beside it and left there.
const std::string kLock = ".notebook.flash.notebook-lock";

// How each program is started: the host programs, and a DOS program under
// dosrun, which boots and saves the notebook as they do.
struct Started {
    // The executable that is really started. For a DOS program this is dosrun, and the DOS file
    // comes first in before, so the command line reads dosrun, the .COM file, then the arguments
    // of the test.
    std::string program;
    std::vector<std::string> before;  // arguments ahead of the program's own
};

bool Contains(const std::string& hay, const std::string& needle)
{
    return hay.find(needle) != std::string::npos;
}

// Every entry of the folder with what it is and holds, to see that nothing changed.
std::map<std::string, std::string> Folder(const Scratch& dir)
{
    // A sorted map makes two snapshots comparable with == whatever order the directory iterator
    // yields, and gives the name list in the replace test its fixed order.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir.Path())) {
        std::string name = e.path().filename().string();
        // These three names stay out of the snapshot, so the text streams of a run do not count as
        // a change to the notebook's folder.
        if (name == "stdout.txt" || name == "stderr.txt" || name == "stdin.txt") continue;
        // The link check has to come first, because is_regular_file and is_directory follow links
        // and would record the target instead. A fifo ends up as "other" and is never opened,
        // since opening one for reading could block the test.
        if (e.is_symlink()) out[name] = "link to " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) out[name] = dir.ReadText(name);
        else if (e.is_directory()) out[name] = "folder";
        else out[name] = "other";
    }
    return out;
}

// The folder readable and writable by the unprivileged user, as a user's own folder is.
void OwnFolder(const Scratch& dir)
{
    // Mode 0777 lets the unprivileged user create and rename entries here although the folder
    // itself keeps its owner; only the files inside change hands below.
    fs::permissions(dir.Path(), fs::perms::all);
    for (const auto& e : fs::directory_iterator(dir.Path())) {
        if (!e.is_regular_file()) continue;
        // A gid of -1 leaves the group as it is. Giving a file to another user needs root; a
        // failure is reported here but does not stop the remaining files from being handed over.
        EXPECT_EQ(chown(e.path().c_str(), e2e::UnprivilegedUid(), static_cast<gid_t>(-1)), 0);
    }
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    // Byte i is i * 13 + seed modulo 256, so seed 7 gives 7, 20, 33 and, at i = 20, 267 wrapped to
    // 11. As 13 is odd, all 256 values occur before the pattern repeats, and two different seeds
    // differ at every position.
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 13 + seed);
    return v;
}

// ---- bad machine files: 78, one line naming the file or the field, nothing written ----

struct BadCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters and digits without spaces or dashes.
    const char* name;
    json machine;                                 // null: leave notebook.json to prepare
    std::function<void(const Scratch&)> prepare;  // the rest of the folder
    // Looked for as a substring of stderr, so a case may give just the part of the line that
    // matters to it.
    const char* message;
    // Needed where file permissions are what is tested, because root reads a file whatever its
    // mode says. It stands last with a default so that the other cases can leave it out.
    bool bUnprivileged = false;
};

// GoogleTest finds this overload through the namespace of BadCase and prints the case name on
// failure instead of the raw bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

// Carries no state of its own: the folder is made anew inside the test body for every program, so
// one program's leavings cannot reach the next.
class BadMachineFiles : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadMachineFiles, EndWith78AndWriteNothing)
{
    const BadCase& c = GetParam();
    // Runs the same bad folder past two host programs and one DOS program under dosrun, which must
    // all refuse it with the same status and message.
    for (const Started& p : {Started{kZornavex, {}}, Started{kTalmor, {}}, Started{kDosrun, {kTalmorCom}}}) {
        SCOPED_TRACE(p.program);
        Scratch dir;
        dir.Write("rom.bin", MakeRom({}));
        // A default json() is null and writes nothing, while json::object() is not null and writes
        // "{}". Cases that need text no json value could dump, such as a repeated key or a
        // trailing NUL, pass null and write the file in prepare.
        if (!c.machine.is_null()) dir.WriteText("notebook.json", c.machine.dump());
        if (c.prepare) c.prepare(dir);
        // Taken after prepare, so that the files, fifos and folders of the case count as the state
        // that must survive.
        std::map<std::string, std::string> before = Folder(dir);
        RunEnv env;
        env.bUnprivileged = c.bUnprivileged;
        std::vector<std::string> args = p.before;
        // With an acceptable machine file these arguments make zornavex program the ROM into the
        // flash, so a refusal that came too late would show up as a changed folder.
        args.insert(args.end(), {"rom.bin", "/p"});
        RunResult run = e2e::RunProgramWith(dir, p.program, args, json(), env);
        EXPECT_EQ(run.status, 78) << run.err;
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
        // Exactly one newline means one complete line: a second message, or a line without its
        // end, fails here.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // Nothing but the flash file's lock file, empty, made once and left in place.
        std::map<std::string, std::string> after = Folder(dir);
        // The lock file is forgiven only if this run made it. Had the case placed one beforehand,
        // it would stay in both snapshots and be compared like the other entries.
        if (after.count(kLock) && !before.count(kLock)) {
            EXPECT_EQ(after[kLock], "");
            after.erase(kLock);
        }
        EXPECT_EQ(after, before);
    }
}

void WriteFlash(const Scratch& dir, size_t n)
{
    // The bytes do not matter to the cases using this, only that the length matches flash_size or
    // misses it.
    dir.Write("notebook.flash", Pattern(n, 1));
}

// An empty machine file gets a flash_size of 131072, as the first case shows, so cases about other
// fields need not set it. Strings with a NUL inside are built with an explicit length, since a
// plain literal would end at the NUL: "{}\0" with length 3 puts it at byte 2.
INSTANTIATE_TEST_SUITE_P(
    Notebook, BadMachineFiles,
    ::testing::Values(
        BadCase{"FlashShorterThanFlashSize", json::object(), [](const Scratch& d) { WriteFlash(d, 100); },
                "flash file notebook.flash is 100 bytes long, not the 131072 of flash_size"},
        BadCase{"FlashLongerThanFlashSize", {{"flash_size", 65536}}, [](const Scratch& d) { WriteFlash(d, 131072); },
                "flash file notebook.flash is 131072 bytes long, not the 65536 of flash_size"},
        BadCase{"FlashWriteOnly", json::object(),
                [](const Scratch& d) {
                    WriteFlash(d, 131072);
                    OwnFolder(d);
                    // Replaces the whole mode with 0200. The unprivileged user owns the file by
                    // now, so the owner bits apply to it and reading is denied.
                    fs::permissions(d.PathOf("notebook.flash"), fs::perms::owner_write);
                },
                "flash file notebook.flash cannot be read: Permission denied", true},
        BadCase{"FlashIsAFolder", json::object(), [](const Scratch& d) { fs::create_directory(d.PathOf("notebook.flash")); },
                "flash file notebook.flash is not a regular file"},
        BadCase{"FlashIsAFifo", json::object(), [](const Scratch& d) { mkfifo(d.PathOf("notebook.flash").c_str(), 0600); },
                "flash file notebook.flash is not a regular file"},
        BadCase{"MachineFileIsAFifo", json(), [](const Scratch& d) { mkfifo(d.PathOf("notebook.json").c_str(), 0600); },
                "machine file notebook.json is not a regular file"},
        BadCase{"TraceIsTheMachineFile", {{"trace", "notebook.json"}}, nullptr,
                "field \"trace\" names the machine file itself"},
        BadCase{"FlashFileIsTheMachineFile", {{"flash_file", "./notebook.json"}}, nullptr,
                "field \"flash_file\" names the machine file itself"},
        BadCase{"TraceIsTheFlashFile", {{"trace", "f.bin"}, {"flash_file", "f.bin"}}, nullptr,
                "field \"trace\" names the flash file"},
        BadCase{"TraceIsTheRomFile", {{"trace", "rom.bin"}}, nullptr,
                "trace file rom.bin is not a trace, so it is left as it is"},
        BadCase{"TraceIsAFifo", {{"trace", "t.fifo"}}, [](const Scratch& d) { mkfifo(d.PathOf("t.fifo").c_str(), 0600); },
                "trace file t.fifo is not a regular file"},
        BadCase{"TraceIsADevice", {{"trace", "/dev/full"}}, nullptr, "trace file /dev/full is not a regular file"},
        BadCase{"UnknownField", {{"ac_adaptor", false}}, nullptr,
                "machine file notebook.json field \"ac_adaptor\": is not a field this notebook knows"},
        BadCase{"NulAfterTheJson", json(), [](const Scratch& d) { d.WriteText("notebook.json", std::string("{}\0", 3)); },
                "machine file notebook.json holds a NUL byte (at byte 2)"},
        BadCase{"NulInTheFlashFileName", {{"flash_file", std::string("a\0b", 3)}}, nullptr,
                "field \"flash_file\": holds a NUL byte"},
        BadCase{"NumberPastJsonsRange", json(), [](const Scratch& d) { d.WriteText("notebook.json", R"({"x": 1e400})"); },
                "machine file notebook.json is not valid JSON"},
        BadCase{"NegativeNumberPastJsonsRange", json(),
                [](const Scratch& d) { d.WriteText("notebook.json", R"({"x": {"y": -1e999}})"); },
                "machine file notebook.json is not valid JSON"},
        BadCase{"FieldGivenTwice", json(),
                [](const Scratch& d) { d.WriteText("notebook.json", R"({"ac_adapter": true, "ac_adapter": false})"); },
                "machine file notebook.json field \"ac_adapter\": is given twice"},
        BadCase{"FaultGivenTwice", json(),
                [](const Scratch& d) {
                    // Written as raw text because a json object would keep just one of the two
                    // entries. The repeat sits inside a nested object with another key between, so
                    // the check must look below the top level and further back than the previous
                    // key; the message gives the path with a dot.
                    d.WriteText("notebook.json", R"({"faults": {"kbc_stuck": true, "bad_attempts": 2, "kbc_stuck": false}})");
                },
                "machine file notebook.json field \"faults.kbc_stuck\": is given twice"},
        BadCase{"ByteOrderMark", json(), [](const Scratch& d) { d.WriteText("notebook.json", "\xEF\xBB\xBF{}"); },
                "machine file notebook.json begins with a UTF-8 byte order mark"},
        BadCase{"UnknownPowerRequest", {{"power_requests", {"foo"}}}, nullptr,
                "field \"power_requests\": \"foo\" is no power request"},
        BadCase{"ScreenAttributesThatAreNoHex", {{"screen", {{"attrs", {"zz"}}}}}, nullptr,
                "field \"screen.attrs\": row 1 must be two hex digits"},
        BadCase{"EmptyFlashFileName", {{"flash_file", ""}}, nullptr, "field \"flash_file\": is empty"},
        BadCase{"EmptyTraceName", {{"trace", ""}}, nullptr, "field \"trace\": is empty"},
        BadCase{"TraceIsTheReadBack", {{"trace", "ECRom.bin"}}, nullptr,
                "field \"trace\" names ECRom.bin, where a read-back (/r) saves the flash"},
        BadCase{"TraceIsTheReadBackInAnotherCase", {{"trace", "./ecrom.BIN"}}, nullptr,
                "field \"trace\" names ./ecrom.BIN, where a read-back"},
        BadCase{"TraceIsTheReadBacksTemporaryFile", {{"trace", "ECROM.$$$"}}, nullptr,
                "field \"trace\" names ECROM.$$$, where a read-back"},
        BadCase{"TraceIsTheFlashFilesLock", {{"trace", ".notebook.flash.notebook-lock"}}, nullptr,
                "field \"trace\" names a lock file, .notebook.flash.notebook-lock"},
        BadCase{"FlashFileIsALockFile", {{"flash_file", ".other.notebook-lock"}}, nullptr,
                "field \"flash_file\" names a lock file, .other.notebook-lock"},
        BadCase{"FlashFileIsTheReadBack", {{"flash_file", "ECRom.bin"}}, nullptr,
                "field \"flash_file\" names ECRom.bin, where a read-back"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a user's files beside the notebook ---------------------------------------

TEST(NotebookFiles, AUsersFilesBesideTheNotebookAreNeverRemovedOrWritten)
{
    // Names a user may well give, close to those a save or a lock makes.
    const std::vector<std::string> mine = {"notebook.json.20231225.bak", "notebook.flash.20240101.pdf",
                                           "notebook.flash.lock",        "notebook.json.1.old",
                                           "notebook.flash.2.none",      "notebook.json.99999999.XXXXXX"};
    // The same kind of names in another folder, which matter in the second pass, when the flash
    // file is other/report and its save and lock work beside them.
    const std::vector<std::string> elsewhere = {"report.20240101.pdf", "report.lock", "report.1.old"};
    struct Step {
        Started started;
        std::vector<std::string> args;
    };
    // The steps share one folder and run in this order, each starting from what the one before
    // left. reset comes first so that the rest find a machine file.
    const std::vector<Step> steps = {
        {{kNotebook, {}}, {"reset"}},        {{kNotebook, {}}, {"show"}},
        {{kNotebook, {}}, {"get", "flash_size"}}, {{kNotebook, {}}, {"set", "keys", "y"}},
        {{kTalmor, {}}, {}},                 {{kDosrun, {kTalmorCom}}, {}},
        {{kZornavex, {}}, {"rom.bin", "/p"}}, {{kNotebook, {}}, {"set", "flash_size", "65536"}},
    };
    // The empty name stands for the pass that keeps the default flash file; the second pass moves
    // the flash file into the subfolder.
    for (const char* flashFile : {"", "other/report"}) {
        SCOPED_TRACE(std::string("flash_file ") + flashFile);
        Scratch dir;
        dir.Write("rom.bin", MakeRom({}));
        fs::create_directory(dir.PathOf("other"));
        // Each file holds its own name, so contents swapped between two of them would be noticed
        // as well as a changed or missing file.
        for (const std::string& name : mine) dir.WriteText(name, "mine: " + name);
        for (const std::string& name : elsewhere) dir.WriteText("other/" + name, "mine: " + name);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.started.program + (step.args.empty() ? "" : " " + step.args[0]));
            // In the second pass flash_file is set directly after reset, before another step can
            // run with the default name. The continue skips the file checks below, but the next
            // step makes them on the same files, which are written once per pass.
            if (*flashFile && step.args == std::vector<std::string>{"reset"}) {
                RunResult reset = e2e::RunProgramWith(dir, kNotebook, {"reset"}, json(), RunEnv{});
                ASSERT_EQ(reset.status, 0) << reset.err;
                ASSERT_EQ(e2e::RunProgramWith(dir, kNotebook, {"set", "flash_file", flashFile}, json(), RunEnv{}).status, 0);
                continue;
            }
            std::vector<std::string> args = step.started.before;
            args.insert(args.end(), step.args.begin(), step.args.end());
            RunResult run = e2e::RunProgramWith(dir, step.started.program, args, json(), RunEnv{});
            EXPECT_EQ(run.status, 0) << run.err;
            // Checked after every step rather than at the end, so a failure is traced to the
            // program and argument named by SCOPED_TRACE.
            for (const std::string& name : mine) EXPECT_EQ(dir.ReadText(name), "mine: " + name);
            for (const std::string& name : elsewhere) EXPECT_EQ(dir.ReadText("other/" + name), "mine: " + name);
        }
    }
}

// ---- saves -------------------------------------------------------------------

TEST(NotebookFiles, SaveReplacesTheFlashFileInsteadOfWritingIntoIt)
{
    Scratch dir;
    auto rom = MakeRom({});
    dir.Write("rom.bin", rom);
    std::vector<uint8_t> old = Pattern(131072, 7);
    dir.Write("notebook.flash", old);
    // A second name of the old file would change too if the save wrote in place.
    fs::create_hard_link(dir.PathOf("notebook.flash"), dir.PathOf("old.flash"));
    RunResult run = e2e::RunProgram(dir, kZornavex, {"rom.bin", "/p"}, json::object());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::equal(rom.begin(), rom.end(), run.flash.begin()));
    // The second name still leads to the old file. A save that puts a new file under
    // notebook.flash leaves these bytes alone, while writing in place would have changed them here
    // too.
    EXPECT_EQ(dir.Read("old.flash"), old);
    std::map<std::string, std::string> left = Folder(dir);
    std::vector<std::string> names;
    // The names come out in byte order, with the dot of the lock file ahead of the letters, so the
    // expected list has to be written in that order.
    for (const auto& [name, _] : left) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{kLock, "notebook.flash", "notebook.json", "old.flash", "rom.bin"}))
        << "nothing of the save is left beside it, but the flash file's lock file";
}

TEST(NotebookFiles, LinksAreSavedThroughToTheirTargets)
{
    Scratch dir;
    auto rom = MakeRom({});
    dir.Write("rom.bin", rom);
    fs::create_directory(dir.PathOf("real"));
    dir.WriteText("real/nb.json", json{{"flash_file", "nb.flash"}}.dump());
    dir.Write("real/nb.flash", Pattern(131072, 3));
    // A relative link target is resolved from the folder that holds the link, hence the real/
    // prefix. The name nb.flash in the machine file reaches the same file through the link here or
    // directly beside nb.json.
    fs::create_symlink("real/nb.json", dir.PathOf("notebook.json"));
    fs::create_symlink("real/nb.flash", dir.PathOf("nb.flash"));
    RunResult run = e2e::RunProgram(dir, kZornavex, {"rom.bin", "/p"}, json());
    EXPECT_EQ(run.status, 0) << run.err;
    // Renaming a new file onto the link itself would have left a regular file here and the old
    // contents in real/.
    EXPECT_TRUE(fs::is_symlink(dir.PathOf("notebook.json")));
    EXPECT_TRUE(fs::is_symlink(dir.PathOf("nb.flash")));
    std::vector<uint8_t> flash = dir.Read("real/nb.flash");
    // The size is asserted first because std::equal below reads as many bytes as the ROM has and
    // does not look for the end of the flash.
    ASSERT_EQ(flash.size(), 131072u);
    EXPECT_TRUE(std::equal(rom.begin(), rom.end(), flash.begin()));
    // The programs record their exit status in the machine file, so finding it in the target
    // proves that this file was saved through its link too.
    EXPECT_EQ(json::parse(dir.ReadText("real/nb.json"))["exit_status"], 0);
}

struct SaveCase {
    const char* name;
    // May be null. It is called on the folder before the run and also handed to RunOnWith.
    std::function<void(const Scratch&)> prepare;
    RunEnv env;
    std::vector<std::string> args;  // after rom.bin
    const char* message;
};

// The test parameter is a tuple, and GoogleTest prints its SaveCase element through this overload.
void PrintTo(const SaveCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedSaves : public ::testing::TestWithParam<std::tuple<SaveCase, e2e::Build>> {};

TEST_P(FailedSaves, End74NamingTheFileAndLeaveBothOldFilesWhole)
{
    const auto& [c, build] = GetParam();
    Scratch dir;
    dir.Write("rom.bin", MakeRom({}));
    // Swaps the flash file for a folder of the same name while the run is under way. The file
    // exists at the start, so the run gets past its checks and fails only when it saves. Only the
    // case that passes ./tool.sh starts it.
    dir.WriteText("tool.sh", "#!/bin/sh\nrm -f notebook.flash\nmkdir notebook.flash\n");
    fs::permissions(dir.PathOf("tool.sh"), fs::perms::all);
    // Kept as text so that the file can be compared byte for byte afterwards; a save that got
    // through would have added the run's own state to it.
    const std::string machine = json{{"project", "ZX40A"}}.dump();
    dir.WriteText("notebook.json", machine);
    std::vector<uint8_t> old = Pattern(131072, 9);
    dir.Write("notebook.flash", old);
    if (c.prepare) c.prepare(dir);
    std::vector<std::string> args = {"rom.bin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = e2e::RunOnWith(build, dir, kBothZornavex, args, json(), c.env, c.prepare);
    EXPECT_EQ(run.status, 74) << run.err;
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    EXPECT_EQ(dir.ReadText("notebook.json"), machine);
    // In the case where the tool made a folder of this name there are no old bytes left to
    // compare, so the check applies to the cases where the file is still a file.
    if (fs::is_regular_file(dir.PathOf("notebook.flash"))) {
        EXPECT_EQ(dir.Read("notebook.flash"), old);
    }
    // Whatever else is found counts as a leftover of the failed save, such as a temporary file.
    // The lock file may be there but need not be.
    const std::vector<std::string> kept = {"rom.bin", "tool.sh", "notebook.json", "notebook.flash", kLock};
    for (const auto& [name, _] : Folder(dir)) {
        EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end()) << "left behind: " << name;
    }
    // Gives the owner back the write permission that the read-only case may have taken, without
    // which the entries could not be removed.
    fs::permissions(dir.Path(), fs::perms::owner_all);
}

RunEnv FullDisk()
{
    RunEnv env;
    // The limit is on the size of one file, so the write stops with "File too large". The old
    // 131072-byte flash is written by the test itself, outside this limit.
    env.lFileSizeLimit = 100000;  // the machine file fits, a 128 KiB flash does not
    return env;
}

RunEnv Unprivileged()
{
    // Root passes over permission bits, so the cases built on them would save successfully if the
    // run kept root's rights.
    RunEnv env;
    env.bUnprivileged = true;
    return env;
}

// Four cases times two builds give eight tests, named after both parts: the case, "On" and the
// build.
INSTANTIATE_TEST_SUITE_P(
    Notebook, FailedSaves,
    ::testing::Combine(::testing::Values(
        SaveCase{"DiskFull", nullptr, FullDisk(), {"/p"}, "cannot save the flash file notebook.flash: File too large"},
        SaveCase{"FlashFileBecameAFolder", nullptr, RunEnv{}, {"./tool.sh", "/u", "/p"},
                 "cannot save the flash file notebook.flash: Is a directory"},
        SaveCase{"FolderReadOnly",
                 [](const Scratch& d) {
                     OwnFolder(d);
                     // Mode 0755 takes writing from everyone but the owner. When the tests run as
                     // root, the folder is root's and the unprivileged run falls under the other
                     // bits, so it cannot create a file here.
                     fs::permissions(d.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
                     // Without root the tester owns the folder and 0755 would still let the run
                     // write, so the owner loses that right as well, leaving 0500.
                     if (e2e::UnprivilegedUid() != 0 && geteuid() != 0) {
                         fs::permissions(d.Path(), fs::perms::owner_read | fs::perms::owner_exec);
                     }
                 },
                 Unprivileged(), {"/p"}, "Permission denied"},
        SaveCase{"MachineFileReadOnly",
                 [](const Scratch& d) {
                     OwnFolder(d);
                     // The folder stays writable, so a rename over the file would succeed whatever
                     // the file's mode. The save must therefore respect the mode of the old file
                     // itself, and must do so before the flash file is replaced, as both are
                     // expected unchanged.
                     fs::permissions(d.PathOf("notebook.json"), fs::perms::owner_read | fs::perms::group_read);
                 },
                 Unprivileged(), {"/p"}, "cannot save the machine file notebook.json: Permission denied"}),
                       ::testing::Values(e2e::Build::kHost, e2e::Build::kDos)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "On" + e2e::BuildName(std::get<1>(info.param)); });

// ---- one run at a time ---------------------------------------------------------

TEST(NotebookFiles, SecondRunOnAHeldMachineFileTouchesNothingAndEnds75)
{
    // The tool runs while the flasher holds the notebook: everything it starts meets the lock.
    Scratch dir;
    auto rom = MakeRom({});
    dir.Write("rom.bin", rom);
    // The script cannot assert, so it leaves its findings in files: stderr and exit status per
    // program, with $? echoed at once before another command overwrites it. The single quotes keep
    // paths with spaces whole. machine.same and flash.none appear only if their check holds while
    // the tool is still running.
    std::string script = "#!/bin/sh\n"
                         "cp notebook.json before.json\n"
                         "'" + kTalmor + "' >/dev/null 2>talmor.err; echo $? >talmor.status\n"
                         "'" + kZornavex + "' rom.bin /p >/dev/null 2>zornavex.err; echo $? >zornavex.status\n"
                         "'" + kDosrun + "' '" + kTalmorCom + "' >/dev/null 2>dosrun.err; echo $? >dosrun.status\n"
                         "'" + kNotebook + "' set chip_code 1 2>set.err; echo $? >set.status\n"
                         "'" + kNotebook + "' reset 2>reset.err; echo $? >reset.status\n"
                         "cmp -s notebook.json before.json && echo same >machine.same\n"
                         "test -e notebook.flash || echo none >flash.none\n";
    dir.WriteText("tool.sh", script);
    fs::permissions(dir.PathOf("tool.sh"), fs::perms::all);
    // The folder starts without a flash file, so flash.none also shows that the holding run had
    // not saved yet when the tool looked.
    RunResult run = e2e::RunProgram(dir, kZornavex, {"rom.bin", "./tool.sh", "/u", "/p"}, json::object());
    EXPECT_EQ(run.status, 0) << run.err;
    // These are the file name prefixes used in the script; a name changed there has to be changed
    // here too.
    for (const char* program : {"talmor", "zornavex", "dosrun", "set", "reset"}) {
        SCOPED_TRACE(program);
        // echo ends the number with a newline, which is part of the expected text.
        EXPECT_EQ(dir.ReadText(std::string(program) + ".status"), "75\n");
        std::string err = dir.ReadText(std::string(program) + ".err");
        EXPECT_TRUE(Contains(err, "machine file notebook.json is in use by another run")) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_TRUE(dir.Exists("machine.same"));
    EXPECT_TRUE(dir.Exists("flash.none"));
    // The run that held it saved its own state.
    EXPECT_EQ(run.machine["exit_status"], 0);
    // The flash holds the ROM although five other starts were turned away in the middle of the
    // run, so they did not disturb the holder's save.
    EXPECT_TRUE(std::equal(rom.begin(), rom.end(), run.flash.begin()));
}

}  // namespace
