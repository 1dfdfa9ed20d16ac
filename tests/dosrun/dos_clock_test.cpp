// The DOS build's seconds clock under dosrun: the DOS time of day starts
// again at 0 at midnight, and a bound counted in seconds must still end.
#include <gtest/gtest.h>

#include "sim/clock.h"
#include "tests/e2e/run_support.h"

namespace {

TEST(DosClock, SecondsGoOnAcrossMidnight)
{
    // A fresh notebook boots in the evening, so two hours take it past midnight.
    int64_t bootOfDay = sim::Clock{}.Seconds() % 86400;
    ASSERT_GT(bootOfDay, 86400 - 2 * 3600) << "the notebook no longer boots within two hours of midnight";

    e2e::Scratch dir;
    e2e::RunResult run = e2e::RunProgram(dir, DOSRUN_BIN, {DOS_BUILD_DIR "/CLOCKTEST.COM"}, nlohmann::json{{"realtime", false}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "CLOCK OK, 7200 SECONDS\n") << "the host's standard output has Linux line ends";
}

}  // namespace
