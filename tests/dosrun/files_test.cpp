// DOS names on the host: cutting to 8.3, which host names DOS sees, devices.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "dosrun/files.h"
#include "tests/support/scratch_dir.h"

namespace {

TEST(DosNames, CutTo83AndWhatDosSees)
{
    struct Case {
        const char* name;
        const char* cut;
        bool seen;
    };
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

}  // namespace
