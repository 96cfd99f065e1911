// SPDX-License-Identifier: Apache-2.0
// Names in messages: every byte or sequence that some reader takes for a line end or the start of
// a control sequence is escaped, so that a message is one line for every reader and sends the
// terminal nothing it obeys; other bytes stay as they are.
#include "console.h"

#include <gtest/gtest.h>

namespace stackalign {
namespace {

TEST(Quoted, EscapesEveryLineBreakAndControlCharacterAndKeepsOtherBytes) {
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
        {"cut \xe2\x80", "'cut \xe2\\x80'"},  // a cut character: its lead kept, 0x80 raw
        // C1 controls: U+009B in UTF-8 starts a control sequence in xterm, as the raw byte 0x9b
        // does in terminals that take 8-bit controls; U+0080 and U+009F bound the range.
        {"csi\xc2\x9b""2J.jpg", "'csi\\xc2\\x9b2J.jpg'"},
        {"\xc2\x80\xc2\x9f", "'\\xc2\\x80\\xc2\\x9f'"},
        {"raw\x9b""2J \x80\x9f.jpg", "'raw\\x9b2J \\x80\\x9f.jpg'"},
        // Not C1: U+00A0 and U+00BF, raw bytes above 0x9f, and 0x80 ... 0x9f as the continuation
        // bytes of other characters (U+0151, U+20AC, U+1F600).
        {"\xc2\xa0\xc2\xbf \xa0\xff", "'\xc2\xa0\xc2\xbf \xa0\xff'"},
        {"\xc5\x91 \xe2\x82\xac \xf0\x9f\x98\x80", "'\xc5\x91 \xe2\x82\xac \xf0\x9f\x98\x80'"},
        // A lead byte without its continuation leaves the byte after it to be judged on its own.
        {"\xc2\x1b[0m", "'\xc2\\x1b[0m'"},
        {"\xe2\x9b", "'\xe2\\x9b'"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.name), c.shown) << c.name;
}

}  // namespace
}  // namespace stackalign
