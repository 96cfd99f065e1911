// SPDX-License-Identifier: Apache-2.0
// Output names, from the image's index alone.
#include "output_name.h"

#include <gtest/gtest.h>

namespace stackalign {
namespace {

TEST(OutputName, FollowsTheIndexAlone) {
    const std::vector<std::pair<int, std::string>> table{{0, "a0000.tif"},   {9, "a0009.tif"},
                                                         {10, "a0010.tif"},  {99, "a0099.tif"},
                                                         {100, "a00100.tif"}, {1234, "a001234.tif"}};
    for (const auto& [index, name] : table) EXPECT_EQ(makeOutputName(index), name) << index;
}

}  // namespace
}  // namespace stackalign
