// SPDX-License-Identifier: Apache-2.0
// The working scale: by the rows of image 0 for frames of ordinary proportions, further down
// for frames far wider than tall so that the working image stays of bounded size; a later frame
// that frame 0's working scale would leave larger than that worked on reduced within it.
#include "working_images.h"

#include <gtest/gtest.h>

namespace stackalign {
namespace {

struct ScaleCase {
    cv::Size frame;
    int divisor;  // the working scale is 1 / divisor
};

class WorkingScale : public testing::TestWithParam<ScaleCase> {};

TEST_P(WorkingScale, IsOneOverTheDivisor) {
    const ScaleCase& c = GetParam();
    EXPECT_EQ(workingScaleFor(c.frame), static_cast<float>(1.0 / c.divisor)) << c.frame;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WorkingScale,
    testing::Values(
        // By the rows alone: below 2000 rows at full size, then 1 / (rows / 1000).
        ScaleCase{{1600, 1000}, 1}, ScaleCase{{2998, 1999}, 1}, ScaleCase{{3000, 2000}, 2}, ScaleCase{{4500, 2999}, 2},
        ScaleCase{{4500, 3000}, 3}, ScaleCase{{6000, 4000}, 4}, ScaleCase{{8256, 5504}, 5}, ScaleCase{{4000, 6000}, 6},
        ScaleCase{{1, 1}, 1}, ScaleCase{{5997, 1999}, 1},  // three times as wide as tall: still by rows
        ScaleCase{{33000, 100}, 1}, ScaleCase{{100000, 100}, 1},
        // Far wider than tall: at most 12 million working pixels.
        ScaleCase{{16000, 800}, 2}, ScaleCase{{20000, 1000}, 2}, ScaleCase{{40000, 1500}, 3},
        ScaleCase{{24001, 2000}, 3}, ScaleCase{{250000, 1000}, 5}));

// Working images are as wide and high as the nearest whole numbers to the frame's sides
// times the scale.
TEST(WorkingScale, KeepsEveryWorkingImageWithinTwelveMillionPixels) {
    for (const cv::Size frame : {cv::Size(16000, 800), cv::Size(40000, 1500), cv::Size(100000, 2500),
                                 cv::Size(7000, 1999), cv::Size(250000, 1000)}) {
        const double scale = workingScaleFor(frame);
        const double pixels = cvRound(frame.width * scale) * static_cast<double>(cvRound(frame.height * scale));
        EXPECT_LE(pixels, 12e6) << frame;
        EXPECT_GT(pixels, 12e6 / 4) << frame << ": reduced no further than needed";
    }
}

// Frame 0, and every frame of its size, is worked on whole.
TEST(WorkedFrame, OfFrameZerosSizeIsNeverReduced) {
    for (const cv::Size frame : {cv::Size(1, 1), cv::Size(640, 480), cv::Size(2998, 1999), cv::Size(6000, 4000),
                                 cv::Size(16000, 800), cv::Size(24001, 2000), cv::Size(40000, 1500),
                                 cv::Size(100000, 2500), cv::Size(250000, 1000), cv::Size(15811, 15811)})
        EXPECT_EQ(workedFrameSize(frame, workingScaleFor(frame)), frame) << frame;
}

struct WorkedCase {
    cv::Size frame;
    float workingScale;  // frame 0's
    cv::Size worked;
};

class WorkedFrame : public testing::TestWithParam<WorkedCase> {};

TEST_P(WorkedFrame, IsReducedOnlyBeyondTwelveMillionWorkingPixels) {
    const WorkedCase& c = GetParam();
    EXPECT_EQ(workedFrameSize(c.frame, c.workingScale), c.worked) << c.frame << " at " << c.workingScale;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WorkedFrame,
    testing::Values(WorkedCase{{33000, 100}, 1.0f, {33000, 100}},        // wide, within the bound
                    WorkedCase{{4000, 3000}, 1.0f, {4000, 3000}},        // 12 million: still whole
                    WorkedCase{{4001, 3000}, 1.0f, {4000, 2999}},        // beyond: reduced within it
                    WorkedCase{{6000, 4000}, 1.0f, {4242, 2828}},        // its proportions kept
                    WorkedCase{{15000, 15000}, 1.0f, {3464, 3464}},
                    WorkedCase{{12000, 16000}, 0.25f, {12000, 16000}},   // at frame 0's quarter scale
                    WorkedCase{{15000, 15000}, 0.25f, {13856, 13856}},
                    WorkedCase{{250000000, 1}, 1.0f, {54772255, 1}}));   // never below a pixel

}  // namespace
}  // namespace stackalign
