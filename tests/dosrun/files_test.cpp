// DOS names on the host: cutting to 8.3, which host names DOS sees and
// under which aliases, devices.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "dosrun/files.h"
#include "tests/support/scratch_dir.h"

namespace {

// Checks how DOS names and host names map onto each other, first as plain text through CutTo83 and
// IsDosName, then against files in a scratch folder through ResolveDosName and DosEntries. The
// resolving tests change the working directory, because the host paths they expect start with
// "./", and change it back at the end. The aliases that DosEntries lists for long names are of the
// same form that ResolveDosName must accept as path parts.
TEST(DosNames, CutTo83AndWhatDosSees)
{
    struct Case {
        const char* name;
        const char* cut;
        bool seen;
    };
    // The base is cut to 8 characters and the extension to 3, with the case kept:
    // "long_name.binary" gives "long_nam.bin". A name that the cut leaves alone is not always one
    // DOS sees: "a.b.c" and "trail." come back unchanged, yet IsDosName is false for both.
    for (const Case& c : {Case{"rom.bin", "rom.bin", true}, Case{"ECRom.bin", "ECRom.bin", true},
                          Case{"long_name.binary", "long_nam.bin", false}, Case{"NOEXT", "NOEXT", true},
                          Case{"ninechars", "ninechar", false}, Case{"a.b.c", "a.b.c", false},
                          Case{"with space", "with spa", false}, Case{".hidden", ".hid", false},
                          Case{"trail.", "trail.", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dosrun::CutTo83(c.name), c.cut);
        EXPECT_EQ(dosrun::IsDosName(c.name), c.seen);
    }
}

TEST(DosNames, ResolveMatchesWithoutCaseAndFindsDevicesAnywhere)
{
    testing_support::ScratchDir dir;
    std::filesystem::create_directory(dir.PathOf("Tools"));
    dir.WriteText("Tools/Flash.Rom", "x");
    // Two host names that differ only in case are one DOS name. B.BIN must win even when the
    // program spells it "b.bin".
    dir.WriteText("b.bin", "y");
    dir.WriteText("B.BIN", "z");
    std::string saved = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    struct Case {
        const char* dos;
        dosrun::DosError error;
        const char* path;
        bool exists;
        const char* device;
    };
    // A missing last part is no error: the path comes back in the program's spelling with exists
    // false, so that a file can be created there. A missing folder is kPathNotFound. A device is
    // known by its base name in whatever folder and with whatever extension, and then there is no
    // path.
    for (const Case& c : {Case{"c:\\TOOLS\\FLASH.ROM", dosrun::DosError::kNone, "./Tools/Flash.Rom", true, ""},
                          Case{"tools/new.txt", dosrun::DosError::kNone, "./Tools/new.txt", false, ""},
                          Case{"b.bin", dosrun::DosError::kNone, "./B.BIN", true, ""},  // always the same of two
                          Case{"none\\x", dosrun::DosError::kPathNotFound, "", false, ""},
                          Case{"Tools\\lpt1.dat", dosrun::DosError::kNone, "", false, "LPT1"},
                          Case{"con", dosrun::DosError::kNone, "", false, "CON"},
                          Case{"tools\\", dosrun::DosError::kFileNotFound, "", false, ""}}) {
        SCOPED_TRACE(c.dos);
        dosrun::HostName n = dosrun::ResolveDosName(c.dos);
        EXPECT_EQ(n.error, c.error);
        EXPECT_EQ(n.path, c.path);
        EXPECT_EQ(n.exists, c.exists);
        EXPECT_EQ(n.device, c.device);
    }
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

TEST(DosNames, LongNamesGetTheAliasDosToolsGiveThem)
{
    testing_support::ScratchDir dir;
    for (const char* name : {"ZX40A-sample-v2.rom", "ZX40A-sample-v3.rom", "ZX40A-~2.ROM", "rom.bin", "long name.txt",
                             "a.b.c", ".hidden", "x+y[1];=.bin", "trail.", "...", "notebook.json", "caf\xc3\xa9-menu.txt"}) {
        dir.WriteText(name, "x");
    }
    std::filesystem::create_directory(dir.PathOf("Tools folder"));
    // Ten names with one basis: the tenth tail leaves room for five characters.
    for (char c = '0'; c <= '9'; c++) dir.WriteText(std::string("flashlog-") + c + ".txt", "x");
    // The rows stand in byte order of the host names, the order in which DosEntries has to return
    // them. An alias drops spaces and inner dots, turns other unfit bytes into underscores and
    // keeps six characters before "~1". The two UTF-8 bytes of the accented letter therefore give
    // two underscores in CAF__-~1.TXT.
    std::vector<std::pair<std::string, std::string>> want = {
        {"HIDDEN~1", ".hidden"},
        {"TOOLSF~1", "Tools folder"},
        {"ZX40A-~1.ROM", "ZX40A-sample-v2.rom"},
        {"ZX40A-~3.ROM", "ZX40A-sample-v3.rom"},  // ~2 is a file's own name
        {"ZX40A-~2.ROM", "ZX40A-~2.ROM"},
        {"AB~1.C", "a.b.c"},
        {"CAF__-~1.TXT", "caf\xc3\xa9-menu.txt"},
    };
    for (int i = 0; i < 10; i++) {
        std::string tail = "~" + std::to_string(i + 1);
        // The tail takes its room from the base: "~1" leaves six characters, FLASHL~1, and "~10"
        // leaves five, FLASH~10.
        want.push_back({std::string("FLASHLOG").substr(0, 8 - tail.size()) + tail + ".TXT",
                        std::string("flashlog-") + static_cast<char>('0' + i) + ".txt"});
    }
    for (const std::pair<std::string, std::string>& p : std::vector<std::pair<std::string, std::string>>{
             {"LONGNA~1.TXT", "long name.txt"},
             {"NOTEBO~1.JSO", "notebook.json"},
             {"ROM.BIN", "rom.bin"},
             {"TRAIL~1", "trail."},
             {"X_Y_1_~1.BIN", "x+y[1];=.bin"}}) {
        want.push_back(p);
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const dosrun::DosEntry& e : dosrun::DosEntries(dir.Path())) {
        got.push_back({e.dosName, e.hostName});
        EXPECT_EQ(e.isDir, e.hostName == "Tools folder") << e.hostName;
    }
    EXPECT_EQ(got, want);  // "..." has no base: not seen
}

TEST(DosNames, ResolveReachesLongNamesByAliasAndClockAsADevice)
{
    testing_support::ScratchDir dir;
    std::filesystem::create_directory(dir.PathOf("Tools folder"));
    dir.WriteText("Tools folder/ZX40A-sample-v2.rom", "x");
    // This file exists on the host, yet the name has to resolve to the device with exists false.
    dir.WriteText("CLOCK$", "a file DOS cannot reach");
    std::string saved = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    struct Case {
        const char* dos;
        const char* path;
        bool exists;
        const char* device;
    };
    // An alias works for a folder and for a file, in either case. The folder holds one long name,
    // which takes ~1, so ZX40A-~2.ROM matches nothing and stands for a new file of exactly that
    // name.
    for (const Case& c : {Case{"toolsf~1\\zx40a-~1.rom", "./Tools folder/ZX40A-sample-v2.rom", true, ""},
                          Case{"TOOLSF~1\\ZX40A-~2.ROM", "./Tools folder/ZX40A-~2.ROM", false, ""},
                          Case{"TOOLSF~1\\New.Rom", "./Tools folder/New.Rom", false, ""},
                          Case{"clock$", "", false, "CLOCK$"},
                          Case{"TOOLSF~1\\CLOCK$.BIN", "", false, "CLOCK$"}}) {
        SCOPED_TRACE(c.dos);
        dosrun::HostName n = dosrun::ResolveDosName(c.dos);
        EXPECT_EQ(n.error, dosrun::DosError::kNone);
        EXPECT_EQ(n.path, c.path);
        EXPECT_EQ(n.exists, c.exists);
        EXPECT_EQ(n.device, c.device);
    }
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

}  // namespace
