// SPDX-License-Identifier: Apache-2.0
// How much blurrier one frame of a pair is than the other: a generated frame against copies of
// it blurred by known Gaussians, brighter or darker, on either side of the pair.
#include "blur_gap.h"
#include "focus_stack_generator.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace stackalign {
namespace {

cv::Mat greyFrame(int width, int height, int k) {
    synth::FocusStackSettings s;
    s.width = width;
    s.height = height;
    s.frames = 3;
    s.grey = true;
    return synth::renderFocusFrame(s, k);
}

cv::Mat blurredCopy(const cv::Mat& frame, double sigma, double gain) {
    cv::Mat out;
    cv::GaussianBlur(frame, out, cv::Size(), sigma);
    out.convertTo(out, -1, gain);
    return out;
}

TEST(BlurGap, FindsTheBlurrierFrameAndHowMuchBlurrierOnEitherSide) {
    const cv::Mat sharp = greyFrame(960, 720, 1);
    const struct {
        double sigma, gain;
    } cases[] = {{4.0, 1.0}, {10.0, 1.0}, {20.0, 1.0}, {10.0, 0.7}, {20.0, 1.2}};
    for (const auto& c : cases) {
        const cv::Mat blurry = blurredCopy(sharp, c.sigma, c.gain);
        for (const bool earlierBlurrier : {false, true}) {
            const std::optional<BlurGap> gap =
                earlierBlurrier ? blurGap(blurry, sharp) : blurGap(sharp, blurry);
            ASSERT_TRUE(gap) << c.sigma << " " << c.gain;
            EXPECT_EQ(gap->earlierBlurrier, earlierBlurrier) << c.sigma << " " << c.gain;
            // The frame's own sharpness (its finest detail a pixel or so wide) counts as blur too.
            EXPECT_NEAR(gap->sigma, c.sigma, 0.1 * c.sigma + 0.5) << c.sigma << " " << c.gain;
        }
    }
}

TEST(BlurGap, NeighboursOfAFocusStackDifferLittleAndABlankFrameTellsNothing) {
    const cv::Mat first = greyFrame(960, 720, 0), second = greyFrame(960, 720, 1);
    const std::optional<BlurGap> gap = blurGap(first, second);
    ASSERT_TRUE(gap);
    EXPECT_LT(gap->sigma, 2.0);
    const cv::Mat blank(first.size(), first.type(), cv::Scalar(128));
    EXPECT_FALSE(blurGap(first, blank));
    EXPECT_FALSE(blurGap(blank, first));
    // Blurred far beyond the coarse structure both would share (a Gaussian of 90 pixels, against
    // 45 pixels of a frame 720 high): nothing to fit at any blur.
    EXPECT_FALSE(blurGap(first, blurredCopy(first, 90.0, 1.0)));
}

}  // namespace
}  // namespace stackalign
