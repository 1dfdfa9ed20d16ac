// The notebook runs what it was flashed with: after a flash whose image the
// second EC verified, the machine file's project and version are the new
// firmware's, so the version reader shows the image's version. On both builds.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <tuple>

#include "tests/e2e/run_support.h"

namespace {

using e2e::Build;
using e2e::RunResult;
using e2e::Scratch;
using json = nlohmann::json;

const e2e::Program kZornavex = {ZORNAVEX_BIN, ZORNAVEX_COM, DOSRUN_BIN};
const e2e::Program kTalmor = {TALMOR_BIN, TALMOR_COM, DOSRUN_BIN};

struct Case {
    const char* name;
    e2e::RomLayout rom;
    json machine;                   // on top of the default notebook
    std::vector<std::string> args;  // after the ROM file
    int status;
    std::string project, version;   // the machine file's afterwards
};

class Firmware : public ::testing::TestWithParam<std::tuple<Case, Build>> {};

TEST_P(Firmware, AfterTheRunTheVersionReaderShowsWhatTheSecondEcRuns)
{
    const auto& [c, build] = GetParam();
    Scratch dir;
    dir.Write("rom.bin", e2e::MakeRom(c.rom));
    json machine = {{"chip_code", 0x8A}};
    machine.update(c.machine);
    std::vector<std::string> args = {"rom.bin"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    RunResult flash = e2e::RunOn(build, dir, kZornavex, args, machine);
    EXPECT_EQ(flash.status, c.status) << flash.err;
    EXPECT_EQ(flash.machine["project"], c.project);
    EXPECT_EQ(flash.machine["version"], c.version);
    EXPECT_EQ(flash.machine["chip_code"], 0x8A);  // hardware: no flash changes it

    RunResult talmor = e2e::RunOn(build, dir, kTalmor, {}, nullptr);
    EXPECT_EQ(talmor.status, 0) << talmor.err;
    std::string out = talmor.out;
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    std::string shown = "Project:" + c.project + "\nEC Version: 1." + c.version;
    EXPECT_EQ(out.substr(0, shown.size()), shown) << talmor.out;
}

// A tag TALMOR cannot show as written: show says why version stayed.
TEST(FirmwareShown, ShowSaysWhyAVersionTagOfAnotherFormLeftVersionAsItWas)
{
    Scratch dir;
    dir.Write("rom.bin", e2e::MakeRom({.ver = "2.00.01"}));
    RunResult flash = e2e::RunOn(Build::kHost, dir, kZornavex, {"rom.bin", "/p"}, json::object());
    ASSERT_EQ(flash.status, 0) << flash.err;
    std::string cmd = "cd '" + dir.Path() + "' && NOTEBOOK=notebook.json '" + NOTEBOOK_BIN + "' show --plain >show.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string show = dir.ReadText("show.txt");
    EXPECT_NE(show.find("tags: version \"2.00.01\""), std::string::npos) << show;
    EXPECT_NE(show.find("the version tag does not start with \"1.\", which TALMOR prints before the reply, so a "
                        "flash of it leaves version as it was"),
              std::string::npos)
        << show;
    EXPECT_NE(show.find("  version              \"00.05\" (TALMOR shows \"1.00.05\")\n"), std::string::npos) << show;
}

std::vector<std::tuple<Case, Build>> Cases()
{
    const e2e::RomLayout kNew = {.ver = "1.00.07", .prj = "ZX40A", .chip = "8:"};
    const json kPrompt = {{"keys", ""}};
    const std::vector<Case> cases = {
        {"VerifiedImage", kNew, kPrompt, {"/p"}, 0, "ZX40A", "00.07"},
        {"VerifiedAfterABadAttempt", kNew, {{"faults", {{"bad_attempts", 1}}}}, {"/p"}, 0, "ZX40A", "00.07"},
        {"VerifiedWithTheSignatureLast", kNew, kPrompt, {"/p", "/m"}, 0, "ZX40A", "00.07"},
        {"Verified128KImage", {.size = 131072, .ver = "1.01.00", .prj = "ZX40A", .chip = "8:"}, kPrompt, {"/p", "/f2"},
         0, "ZX40A", "01.00"},
        // Another project, accepted at its question: the second EC runs that project now.
        {"AnotherProject", {.ver = "1.20.01", .prj = "QX11B", .chip = "8:"}, {{"keys", "y"}}, {"/p"}, 0, "QX11B",
         "20.01"},
        // A tag the version reader cannot show as written leaves version alone.
        {"VersionTagOfAnotherForm", {.ver = "2.00.01", .prj = "ZX40A", .chip = "8:"}, kPrompt, {"/p"}, 0, "ZX40A",
         "00.05"},
        // Nothing verified: the old firmware still answers.
        {"NeverVerified", kNew, {{"faults", {{"bad_attempts", 11}}}}, {}, 6, "ZX40A", "00.05"},
        {"EraseOnly", kNew, kPrompt, {"/p", "/e"}, 0, "ZX40A", "00.05"},
        {"ReadBackOnly", kNew, kPrompt, {"/p", "/r"}, 0, "ZX40A", "00.05"},
    };
    std::vector<std::tuple<Case, Build>> out;
    for (const Case& c : cases) {
        out.emplace_back(c, Build::kHost);
        out.emplace_back(c, Build::kDos);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Flash, Firmware, ::testing::ValuesIn(Cases()), [](const auto& info) {
    return std::string(std::get<0>(info.param).name) + "On" + e2e::BuildName(std::get<1>(info.param));
});

}  // namespace
