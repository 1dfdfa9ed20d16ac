// A machine file held for one run: the lock, the checks before a boot, and a
// save that replaces both files or neither.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "sim/session.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

class Session : public ::testing::Test {
public:
    std::string PathOf(const std::string& name) const { return scratch_.PathOf(name); }
    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(scratch_.Path())) names.insert(e.path().filename().string());
        return names;
    }

protected:
    testing_support::ScratchDir scratch_;
};

TEST_F(Session, SecondHoldOfAMachineFileIsRefusedUntilTheFirstEnds)
{
    std::string path = PathOf("nb.json");
    scratch_.WriteText(path, "{}");
    {
        sim::MachineSession first(path);
        EXPECT_THROW(sim::MachineSession second(path), sim::MachineBusy);
        EXPECT_THROW(sim::MachineLock tool(path), sim::MachineBusy);
        // Held through a link too: the lock is on the file, not on its name.
        fs::create_symlink("nb.json", PathOf("link.json"));
        EXPECT_THROW(sim::MachineSession viaLink(PathOf("link.json")), sim::MachineBusy);
        first.Save(sim::Machine{}, first.Flash());
    }
    sim::MachineSession again(path);
    EXPECT_EQ(again.Flash(), std::vector<uint8_t>(131072, 0xFF));
}

TEST_F(Session, MissingMachineFileIsMadeWithTheDefaultsToHoldIt)
{
    std::string path = PathOf("nb.json");
    sim::MachineSession session(path);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(sim::MachineToJson(session.Loaded()), sim::MachineToJson(sim::Machine{}));
    EXPECT_EQ(session.FlashPath(), PathOf("nb.flash"));
    EXPECT_EQ(Names(), (std::set<std::string>{"nb.json"}));
}

struct BadBoot {
    const char* name;
    const char* machine;                           // nullptr: no machine file
    std::function<void(const Session&)> prepare;   // what else lies in the folder
    const char* message;                           // part of the error's text
};

class BadBoots : public Session, public ::testing::WithParamInterface<BadBoot> {};

TEST_P(BadBoots, AreBadMachineFilesAndWriteNothing)
{
    const BadBoot& c = GetParam();
    std::string path = PathOf("nb.json");
    if (c.machine) scratch_.WriteText(path, c.machine);
    if (c.prepare) c.prepare(*this);
    std::set<std::string> before = Names();
    try {
        sim::MachineSession session(path);
        ADD_FAILURE() << "booted";
    } catch (const sim::MachineError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(Names(), before);
    if (c.machine && fs::is_regular_file(path)) {
        EXPECT_EQ(scratch_.ReadText(path), c.machine);
    }
}

void PrintTo(const BadBoot& c, std::ostream* os)
{
    *os << c.name;
}

void WriteFlash(const Session& s, const std::string& name, size_t length)
{
    std::ofstream(s.PathOf(name), std::ios::binary) << std::string(length, '\x5A');
}

INSTANTIATE_TEST_SUITE_P(
    Boots, BadBoots,
    ::testing::Values(
        BadBoot{"FlashShort", "{}", [](const Session& s) { WriteFlash(s, "nb.flash", 65536); },
                "nb.flash is 65536 bytes long, not the 131072 of flash_size"},
        BadBoot{"FlashLong", R"({"flash_size": 65536})", [](const Session& s) { WriteFlash(s, "nb.flash", 65537); },
                "is 65537 bytes long"},
        BadBoot{"FlashDirectory", "{}", [](const Session& s) { fs::create_directory(s.PathOf("nb.flash")); },
                "nb.flash is not a regular file"},
        BadBoot{"FlashFifo", "{}", [](const Session& s) { mkfifo(s.PathOf("nb.flash").c_str(), 0600); },
                "nb.flash is not a regular file"},
        BadBoot{"MachineFifo", nullptr, [](const Session& s) { mkfifo(s.PathOf("nb.json").c_str(), 0600); },
                "nb.json is not a regular file"},
        BadBoot{"MachineDirectory", nullptr, [](const Session& s) { fs::create_directory(s.PathOf("nb.json")); },
                "nb.json is not a regular file"},
        BadBoot{"FlashFileIsTheMachineFile", R"({"flash_file": "nb.json"})", nullptr,
                "field \"flash_file\" names the machine file itself"},
        BadBoot{"TraceIsTheMachineFile", R"({"trace": "nb.json"})", nullptr, "field \"trace\" names the machine file itself"},
        BadBoot{"TraceIsTheFlashFile", R"({"trace": "nb.flash"})", nullptr, "field \"trace\" names the flash file"},
        BadBoot{"TraceIsTheFlashFileByLink", R"({"trace": "t", "flash_file": "f"})",
                [](const Session& s) {
                    WriteFlash(s, "f", 131072);
                    fs::create_symlink("f", s.PathOf("t"));
                },
                "field \"trace\" names the flash file"},
        BadBoot{"NumberPastJson", R"({"x": 1e400})", nullptr, "nb.json is not valid JSON"},
        BadBoot{"DefaultFlashIsBad", nullptr, [](const Session& s) { fs::create_directory(s.PathOf("nb.flash")); },
                "nb.flash is not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, SaveReplacesBothFilesOrNeither)
{
    std::string path = PathOf("nb.json");
    scratch_.WriteText(path, R"({"flash_size": 65536})");
    WriteFlash(*this, "nb.flash", 65536);
    sim::MachineSession session(path);
    sim::Machine after = session.Loaded();
    after.exitStatus = 3;
    std::vector<uint8_t> flash(65536, 0x11);

    // The machine file's place is taken: the flash file must not change either.
    fs::rename(path, PathOf("moved.json"));
    fs::create_directory(path);
    try {
        session.Save(after, flash);
        ADD_FAILURE() << "saved";
    } catch (const sim::SaveError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot save the machine file " + path + ": Is a directory");
    }
    EXPECT_EQ(scratch_.ReadText("nb.flash"), std::string(65536, '\x5A'));
    EXPECT_EQ(Names(), (std::set<std::string>{"moved.json", "nb.flash", "nb.json"}));

    fs::remove(path);
    fs::rename(PathOf("moved.json"), path);
    session.Save(after, flash);
    EXPECT_EQ(scratch_.Read("nb.flash"), flash);
    EXPECT_EQ(sim::LoadMachineFile(path).exitStatus, std::optional<int>(3));
    EXPECT_EQ(Names(), (std::set<std::string>{"nb.flash", "nb.json"}));
}

}  // namespace
