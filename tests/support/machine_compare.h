// One comparison of machine records for every test: member by member, and a
// difference told by the names the machine file gives the fields.
#pragma once

#include <gtest/gtest.h>

#include "sim/machine.h"

namespace testing_support {

// EXPECT_TRUE(SameMachine(got, want)).
::testing::AssertionResult SameMachine(const sim::Machine& got, const sim::Machine& want);

}  // namespace testing_support
