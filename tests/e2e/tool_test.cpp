// The external tool step when the command interpreter cannot be started:
// the run flashes nothing and says so; on both builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/e2e/run_support.h"

namespace {

using json = nlohmann::json;

class ExternalTool : public ::testing::TestWithParam<e2e::Build> {};

INSTANTIATE_TEST_SUITE_P(Zornavex, ExternalTool, ::testing::Values(e2e::Build::kHost, e2e::Build::kDos),
                         [](const auto& info) { return e2e::BuildName(info.param); });

TEST_P(ExternalTool, WithoutAnInterpreterNothingIsFlashedAndTheRunEndsWith8)
{
    e2e::Scratch dir;
    // The default layout: 64 KiB with all three tags.
    dir.Write("rom.bin", e2e::MakeRom({}));
    // The child processes inherit this variable; the path lies in the scratch directory, where
    // this test creates no such file. It is unset after the run so that later tests do not see it.
    setenv("COMSPEC", dir.PathOf("no-such-shell").c_str(), 1);
    e2e::RunResult run = e2e::RunOn(GetParam(), dir, {ZORNAVEX_BIN, ZORNAVEX_COM, DOSRUN_BIN}, {"rom.bin", "/u", "/p"},
                                    json{{"trace", "run.trace"}});
    unsetenv("COMSPEC");

    EXPECT_EQ(run.status, 8) << run.err;
    // RunOn returns the host run's result for both builds, so these are text lines of the host's
    // trace.
    std::vector<std::string> status = run.StatusWrites();
    EXPECT_NE(std::find(status.begin(), status.end(), "Can not run the external tool !"), status.end());
    EXPECT_EQ(run.Count("out", "006C DC"), 0) << "flash mode was entered";
    EXPECT_TRUE(std::all_of(run.flash.begin(), run.flash.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_FALSE(run.machine["flash_mode"].get<bool>());
    EXPECT_TRUE(run.machine["keyboard_interface"].get<bool>());
    EXPECT_TRUE(run.machine["keyboard_scanning"].get<bool>());
    // Bit 1 of the mask, 0x02, belongs to IRQ1, the keyboard; a set bit would keep its interrupts
    // from arriving.
    EXPECT_EQ(run.machine["pic_master_mask"].get<int>() & 0x02, 0) << "IRQ1 left masked";
    EXPECT_EQ(run.machine["cursor_shape"], json::array({0x0B, 0x0C}));
}

}  // namespace
