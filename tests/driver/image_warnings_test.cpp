// SPDX-License-Identifier: Apache-2.0
// The warnings about what reading an input found, as the console shows them.
#include "image_warnings.h"

#include <gtest/gtest.h>

namespace stackalign {
namespace {

// The decoder's text names the file too: it is escaped as the quoted name is, so that the
// warning stays one line for every reader.
TEST(DescribeDamage, EscapesTheDecodersTextAsNamesAre) {
    const std::string name = "fr\nam\x7f" "\xe2\x80\xa8" "e.tif";
    const std::string shown = "fr\\x0aam\\x7f\\xe2\\x80\\xa8e.tif";
    InputImage input;
    input.messages = {name + ": Read error at scanline 3\r"};
    EXPECT_EQ(describeDamage(name, input), "'" + shown + "' is damaged (" + shown +
                                               ": Read error at scanline 3\\x0d); it is aligned as far as it could be decoded");
}

}  // namespace
}  // namespace stackalign
