// SPDX-License-Identifier: Apache-2.0
// Small files whose headers claim an enormous frame, in every format the image reader decodes:
// the size is read from the header, before anything is decoded, as the decoder will read it;
// a header that the decoder cannot read is unreadable.
#include "forged_headers.h"
#include "image_header.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

namespace stackalign {
namespace {

using testsupport::ForgedCase;
using testsupport::TempDir;
using testsupport::writeBytes;

class ForgedHeader : public testing::TestWithParam<ForgedCase> {};

TEST_P(ForgedHeader, StatesTheClaimedSize) {
    const ForgedCase& c = GetParam();
    TempDir dir;
    writeBytes(dir / c.name, c.make());
    const ImageHeader header = readImageHeader((dir / c.name).string());
    EXPECT_EQ(header.width, c.width);
    EXPECT_EQ(header.height, c.height);
    EXPECT_EQ(header.tileWidth, c.tileSide);
    EXPECT_EQ(header.tileHeight, c.tileSide);
    EXPECT_EQ(header.unreadable, c.unreadable);
}

INSTANTIATE_TEST_SUITE_P(Formats, ForgedHeader, testing::ValuesIn(testsupport::forgedHeaders()),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
