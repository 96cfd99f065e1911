// SPDX-License-Identifier: Apache-2.0
// Names in messages: every byte or sequence that some reader takes for a line end is escaped,
// so that a message is one line for every reader; other bytes stay as they are.
#include "console.h"

#include <gtest/gtest.h>

namespace stackalign {
namespace {

TEST(Quoted, EscapesEveryLineBreakAndKeepsOtherBytes) {
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain.jpg", "'plain.jpg'"},
        {"a\nb\rc\x7f", "'a\\x0ab\\x0dc\\x7f'"},
        {"next\xc2\x85line.jpg", "'next\\xc2\\x85line.jpg'"},
        {"line\xe2\x80\xa8separator", "'line\\xe2\\x80\\xa8separator'"},
        {"para\xe2\x80\xa9graph", "'para\\xe2\\x80\\xa9graph'"},
        {"fr\xc3\xa4me \xe2\x80\xa7 dot", "'fr\xc3\xa4me \xe2\x80\xa7 dot'"},  // no line breaks
        {"cut \xe2\x80", "'cut \xe2\x80'"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.name), c.shown) << c.name;
}

}  // namespace
}  // namespace stackalign
