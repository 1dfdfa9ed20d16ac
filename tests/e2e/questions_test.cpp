// The flasher's yes/no questions on a real PC's keyboard: keys typed before a
// question (keys_ahead, in the BIOS buffer at boot) never answer it, and
// after the answer the keyboard interrupt is masked again before the
// keyboard is spoken to, so the BIOS takes none of its replies. Both builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "tests/e2e/run_support.h"

namespace {

using e2e::Build;
using e2e::RunResult;
using e2e::Scratch;
using json = nlohmann::json;

const e2e::Program kZornavex = {ZORNAVEX_BIN, ZORNAVEX_COM, DOSRUN_BIN};

// An image for another chip and another project: two questions.
std::vector<uint8_t> OtherRom()
{
    e2e::RomLayout r;
    r.prj = "OTHER";
    r.chip = "99";
    return e2e::MakeRom(r);
}

struct TypeAheadCase {
    const char* name;
    std::string keysAhead;
    std::string keys;
    int status;
    long answers;  // keys read at the questions, the typed-ahead ones aside
};

class TypeAhead : public ::testing::TestWithParam<std::tuple<TypeAheadCase, Build>> {};

TEST_P(TypeAhead, KeysTypedBeforeAQuestionNeverAnswerIt)
{
    const auto& [c, build] = GetParam();
    Scratch dir;
    auto rom = OtherRom();
    dir.Write("rom.bin", rom);
    json machine = {{"trace", "run.trace"}, {"keys_ahead", c.keysAhead}, {"keys", c.keys}};
    RunResult run = e2e::RunOn(build, dir, kZornavex, {"rom.bin", "/p"}, machine);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.Count("key"), static_cast<long>(c.keysAhead.size()) + c.answers);
    EXPECT_EQ(run.machine.value("keys_ahead", ""), "") << "read away before the first question";
    EXPECT_EQ(run.machine["keys"], "");
    bool flashed = std::equal(rom.begin(), rom.end(), run.flash.begin());
    EXPECT_EQ(flashed, c.status == 0);
    if (c.status != 0) {
        EXPECT_EQ(run.WrittenTo("0068").size(), 0u) << "the second EC is never told to flash";
    }
    if (c.status == 124) {
        EXPECT_NE(run.Row(13).find("The Chip id of ROM file is different with system. Continue(Y/N)? n"), std::string::npos)
            << run.Row(13);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Zornavex, TypeAhead,
    ::testing::Combine(::testing::Values(TypeAheadCase{"AheadOnlyWaits", "yy", "", 124, 0},
                                         TypeAheadCase{"AheadThenNoDeclines", "yy", "n", 4, 1},
                                         TypeAheadCase{"EscAheadThenYesYesFlashes", "\x1b", "yy", 0, 2}),
                       ::testing::Values(Build::kHost, Build::kDos)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "On" + e2e::BuildName(std::get<1>(info.param));
    });

class Questions : public ::testing::TestWithParam<Build> {};

INSTANTIATE_TEST_SUITE_P(Zornavex, Questions, ::testing::Values(Build::kHost, Build::kDos),
                         [](const auto& info) { return e2e::BuildName(info.param); });

TEST_P(Questions, ANoEndsTheRunAtOnceWithTheKeyboardsReplyReadByTheFlasher)
{
    Scratch dir;
    dir.Write("rom.bin", OtherRom());
    RunResult run = e2e::RunOn(GetParam(), dir, kZornavex, {"rom.bin", "/p"}, {{"trace", "run.trace"}, {"keys", "n"}});
    EXPECT_EQ(run.status, 4) << run.err;
    long key = run.First("key");
    ASSERT_GE(key, 0);
    // The clean-up's 0xF4 is answered 1.5 ms later; the flasher, not the BIOS, reads the 0xFA.
    long enable = run.First("out", "0060 F4");
    ASSERT_GT(enable, key);
    long reply = run.First("in", "0060 FA");
    EXPECT_GT(reply, enable);
    EXPECT_LT(run.trace.back().us - run.trace[key].us, 2000000u) << "ends within 2 s of the key";
    EXPECT_EQ(run.machine["pic_master_mask"].get<int>() & 0x02, 0) << "open at the end, as before the run";
}

}  // namespace
