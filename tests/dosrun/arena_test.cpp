// DOS's memory chain as dosrun keeps it, on a plain buffer.
#include <gtest/gtest.h>

#include <vector>

#include "dosrun/arena.h"

namespace {

using dosrun::Arena;
using dosrun::MemError;

class ArenaTest : public ::testing::Test {
protected:
    std::vector<uint8_t> mem = std::vector<uint8_t>(0xA0000);
    Arena arena{mem.data(), 0x1000, 0xA000};  // 0x8FFF paragraphs after the first MCB
};

TEST_F(ArenaTest, FirstFitSplitsAndFreedNeighboursJoinAgain)
{
    uint16_t a = 0, b = 0, c = 0, largest = 0;
    ASSERT_EQ(arena.Allocate(0x100, 0x50, &a, &largest), MemError::kNone);
    ASSERT_EQ(arena.Allocate(0x100, 0x50, &b, &largest), MemError::kNone);
    ASSERT_EQ(arena.Allocate(0x100, 0x50, &c, &largest), MemError::kNone);
    EXPECT_EQ(a, 0x1001);
    EXPECT_EQ(b, 0x1102);
    EXPECT_EQ(c, 0x1203);
    EXPECT_EQ(mem[0x10000], 'M');
    EXPECT_EQ(mem[0x13030], 'Z');  // the free rest after c

    // a and b freed: one block of 0x201 paragraphs, found before the rest.
    ASSERT_EQ(arena.Free(a), MemError::kNone);
    ASSERT_EQ(arena.Free(b), MemError::kNone);
    uint16_t d = 0;
    ASSERT_EQ(arena.Allocate(0x201, 0x50, &d, &largest), MemError::kNone);
    EXPECT_EQ(d, a);
    EXPECT_EQ(arena.SizeOf(d), std::optional<uint16_t>(0x201));
    ASSERT_EQ(arena.Allocate(0xFFFF, 0x50, &d, &largest), MemError::kNoMemory);
    EXPECT_EQ(largest, 0xA000 - 0x1304);
}

TEST_F(ArenaTest, OnlyBlocksTheProgramAllocatesCountAgainstTheHeapLimit)
{
    uint16_t own = 0, a = 0, largest = 0;
    arena.SetHeapLimit(0x2000 * 16);
    ASSERT_EQ(arena.AllocateUncounted(0x4000, 0x50, &own, &largest), MemError::kNone);
    ASSERT_EQ(arena.Resize(own, 0x5000, &largest), MemError::kNone);
    ASSERT_EQ(arena.Allocate(0x1800, 0x50, &a, &largest), MemError::kNone);
    EXPECT_EQ(arena.HeapBytesInUse(), 0x1800u * 16);
    EXPECT_EQ(arena.Allocate(0x1000, 0x50, &own, &largest), MemError::kNoMemory);
    EXPECT_EQ(largest, 0x800);
    EXPECT_EQ(arena.Resize(a, 0x2001, &largest), MemError::kNoMemory);
    EXPECT_EQ(largest, 0x2000);
    ASSERT_EQ(arena.Free(a), MemError::kNone);
    EXPECT_EQ(arena.HeapBytesInUse(), 0u);
    EXPECT_EQ(arena.Allocate(0x2000, 0x50, &a, &largest), MemError::kNone);
}

TEST_F(ArenaTest, BadBlocksAndABrokenChainAreTold)
{
    uint16_t a = 0, largest = 0;
    ASSERT_EQ(arena.Allocate(0x10, 0x50, &a, &largest), MemError::kNone);
    EXPECT_EQ(arena.Free(a + 1), MemError::kBadBlock);
    EXPECT_EQ(arena.Resize(a + 0x11, 4, &largest), MemError::kBadBlock);  // the free rest is no block of the program
    mem[(a + 0x10) * 16] = 0;  // the MCB after a is overwritten
    EXPECT_EQ(arena.Allocate(0x10, 0x50, &a, &largest), MemError::kChainBroken);
    EXPECT_EQ(arena.Free(a), MemError::kNone);  // found before the break
}

}  // namespace
