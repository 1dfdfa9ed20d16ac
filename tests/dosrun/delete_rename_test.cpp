// INT 21h AH=41h and 56h on host files: deleting and renaming as DOS does,
// which never renames over a name that is there and never deletes a
// read-only file, a folder or a device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "dosrun/files.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using dosrun::DosError;

// Runs Delete and Rename of a FileTable against real files and checks both the DosError returned
// and what is left on disk. The fixture makes a scratch folder the working directory, since the
// names passed in are relative, and goes back afterwards. The rows of a case table share that
// folder and run in order, so a row can rest on what an earlier one deleted or left alone.
class DeleteAndRename : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = fs::current_path();
        // A failure here skips the test body, which would otherwise delete and rename in the
        // caller's folder.
        ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
    }
    void TearDown() override { fs::current_path(saved_); }

    testing_support::ScratchDir dir_;
    dosrun::FileTable files_{[](const char*, size_t) {}, [](const char*, size_t) {}};
    fs::path saved_;
};

TEST_F(DeleteAndRename, DeleteRemovesAFileByItsDosName)
{
    dir_.WriteText("ECRom.bin", "old");
    fs::create_directory(dir_.PathOf("Folder"));
    struct Case {
        const char* name;
        DosError error;
    };
    // The second row asks again for the file the first row deleted, so their order matters.
    for (const Case& c : {Case{"ecrom.BIN", DosError::kNone}, Case{"ECROM.BIN", DosError::kFileNotFound},
                          Case{"FOLDER", DosError::kAccessDenied}, Case{"NUL", DosError::kAccessDenied},
                          Case{"NOWHERE\\X.BIN", DosError::kPathNotFound}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(files_.Delete(c.name), c.error);
    }
    EXPECT_FALSE(dir_.Exists("ECRom.bin"));
    EXPECT_TRUE(fs::is_directory(dir_.PathOf("Folder")));
}

TEST_F(DeleteAndRename, ReadOnlyFilesAreNotDeleted)
{
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    dir_.WriteText("RO.BIN", "kept");
    // This leaves mode 0400. Unlinking needs write access to the folder, not to the file, so the
    // host would allow it and the refusal has to come from Delete.
    fs::permissions(dir_.PathOf("RO.BIN"), fs::perms::owner_read);
    EXPECT_EQ(files_.Delete("RO.BIN"), DosError::kAccessDenied);
    EXPECT_EQ(dir_.ReadText("RO.BIN"), "kept");
}

TEST_F(DeleteAndRename, RenameNeverReplacesAName)
{
    dir_.WriteText("ECROM.$$$", "new");
    dir_.WriteText("Other.bin", "other");
    struct Case {
        const char* from;
        const char* to;
        DosError error;
    };
    // The four refused rows must leave ECROM.$$$ in place, or the last row finds nothing to
    // rename. OTHER.BIN collides with Other.bin although the case differs.
    for (const Case& c : {Case{"ECROM.$$$", "OTHER.BIN", DosError::kAccessDenied},
                          Case{"ECROM.$$$", "CON", DosError::kAccessDenied},
                          Case{"MISSING.$$$", "ECRom.bin", DosError::kFileNotFound},
                          Case{"ECROM.$$$", "NOWHERE\\ECRom.bin", DosError::kPathNotFound},
                          Case{"ecrom.$$$", "ECRom.bin", DosError::kNone}}) {
        SCOPED_TRACE(std::string(c.from) + " " + c.to);
        EXPECT_EQ(files_.Rename(c.from, c.to), c.error);
    }
    EXPECT_EQ(dir_.ReadText("ECRom.bin"), "new") << "the new file takes the case the program wrote";
    EXPECT_FALSE(dir_.Exists("ECROM.$$$"));
    EXPECT_EQ(dir_.ReadText("Other.bin"), "other");
}

}  // namespace
