// SPDX-License-Identifier: Apache-2.0
// The warning about a pair left ambiguous: the repeat in pixels of the full frame, rounded, and
// the frames aligned to the later frame that may be off with it.
#include "ambiguous_pair_warning.h"

#include <gtest/gtest.h>

#include <string>

namespace stackalign {
namespace {

TEST(AmbiguousPairWarning, GivesTheRepeatInFullPixelsAndTheFramesAlignedToTheLaterFrame) {
    struct Case {
        double repeat;  // working pixels
        float workingScale;
        int behind;
        const char* expected;
    };
    const Case cases[] = {
        {16.97, 1.0f, 0,
         "'b.jpg' fits 'a.jpg' only ambiguously (a pattern repeats every 17 px, and the pairs around do not settle "
         "which repeat is right): it may be off by whole repeats"},
        {11.31, 0.5f, 1,
         "'b.jpg' fits 'a.jpg' only ambiguously (a pattern repeats every 23 px, and the pairs around do not settle "
         "which repeat is right): it may be off by whole repeats, and so may the frame aligned to 'b.jpg'"},
        {28.4, 0.25f, 6,
         "'b.jpg' fits 'a.jpg' only ambiguously (a pattern repeats every 114 px, and the pairs around do not settle "
         "which repeat is right): it may be off by whole repeats, and so may the 6 frames aligned to 'b.jpg'"},
    };
    for (const Case& c : cases) {
        PairOutcome outcome{cv::Mat::eye(2, 3, CV_32F), PairOutcome::Fit::Rough};
        outcome.repeat = c.repeat;
        EXPECT_EQ(ambiguousPairWarning(outcome, c.workingScale, "a.jpg", "b.jpg", c.behind), c.expected);
    }
}

}  // namespace
}  // namespace stackalign
