// SPDX-License-Identifier: Apache-2.0
// Pairs one of whose frames is far out of focus and moved far: fitted at the blur that leaves
// detail to both, as a rough fit whose bound holds the truth; frames of another scene so blurred,
// and pairs without such a blur, get no such fit.
#include "across_blur.h"
#include "generated_pairs.h"
#include "pair_alignment.h"
#include "pair_transforms.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <ostream>

namespace stackalign {
namespace {

constexpr int kWidth = 960, kHeight = 720;

synth::FocusStackSettings slippedStack(int slipped, double blur, cv::Point2d shift, double magnification = 0.004) {
    synth::FocusStackSettings s;
    s.width = kWidth;
    s.height = kHeight;
    s.frames = 2;
    s.magnificationPerFrame = magnification;
    s.seed = 41;
    s.slippedFrames = {slipped};
    s.slipBlur = blur;
    s.slipShift = shift;
    return s;
}

cv::Mat grey(const cv::Mat& frame) {
    cv::Mat out;
    cv::cvtColor(frame, out, cv::COLOR_BGR2GRAY);
    return out;
}

struct BlurCase {
    const char* what;
    int slipped;  // the frame of the pair that slipped out of focus
    double blur;
    cv::Point2d shift;
    MotionModel motion;
    double magnification = 0.004;
};

void PrintTo(const BlurCase& c, std::ostream* os) { *os << c.what; }

class PairsAcrossBlur : public testing::TestWithParam<BlurCase> {};

// The images confirm no model at full detail; at the blur, the rough fit lands within a pixel or
// two of the truth, and its bound, a fraction of the blur, holds the truth. With the shift model,
// of frames that only shift, the fit is a shift.
TEST_P(PairsAcrossBlur, GetARoughFitWhoseBoundHoldsTheTruth) {
    const BlurCase& c = GetParam();
    const synth::FocusStack stack = synth::generateFocusStack(slippedStack(c.slipped, c.blur, c.shift, c.magnification));
    const cv::Mat earlier = grey(stack.frames[0]), later = grey(stack.frames[1]);
    const cv::Mat truth = testsupport::truePair(stack.truths[0], stack.truths[1]);
    const testsupport::Evidence e = testsupport::evidenceOf(earlier, later);
    const PairOutcome outcome = alignPair(testsupport::pairImagesOf(earlier, later), e.evidence, c.motion);
    ASSERT_EQ(outcome.fit, PairOutcome::Fit::Rough);
    const double error = cornerDistance(outcome.pair, truth, {kWidth, kHeight});
    EXPECT_LT(error, 1.5);
    EXPECT_GE(outcome.blurBound, error);
    EXPECT_LT(outcome.blurBound, c.blur);
    if (c.motion == MotionModel::Shift) {
        EXPECT_EQ(cv::norm(outcome.pair.colRange(0, 2), cv::Mat::eye(2, 2, CV_32F), cv::NORM_INF), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Slips, PairsAcrossBlur,
    testing::Values(BlurCase{"EarlierBlurredTwenty", 0, 20.0, {60.0, 20.0}, MotionModel::ScaleShift},
                    BlurCase{"LaterBlurredTwenty", 1, 20.0, {-50.0, 30.0}, MotionModel::ScaleShift},
                    BlurCase{"LaterBlurredForty", 1, 40.0, {60.0, -20.0}, MotionModel::ScaleShift},
                    BlurCase{"EarlierBlurredTwentySimilarity", 0, 20.0, {60.0, 20.0}, MotionModel::Similarity},
                    BlurCase{"LaterBlurredTwentyShift", 1, 20.0, {-50.0, 30.0}, MotionModel::Shift, 0.0}),
    [](const testing::TestParamInfo<BlurCase>& info) { return std::string(info.param.what); });

// A frame of another scene as blurred is no fit at any blur, and two frames of one scene without
// such a blur between them are not fitted there.
TEST(FitAcrossBlur, NeitherFramesOfAnotherSceneNorPairsWithoutHeavyBlur) {
    const synth::FocusStack stack = synth::generateFocusStack(slippedStack(1, 20.0, {60.0, 20.0}));
    synth::FocusStackSettings other = slippedStack(0, 20.0, {0.0, 0.0});
    other.seed = 77;
    const cv::Mat unrelated = grey(synth::renderFocusFrame(other, 0));
    const cv::Mat earlier = grey(stack.frames[0]), blurred = grey(stack.frames[1]);
    const double factor = agreementFactorFor({kWidth, kHeight});
    EXPECT_FALSE(fitAcrossBlur(earlier, unrelated, factor, MotionModel::ScaleShift));
    EXPECT_FALSE(fitAcrossBlur(unrelated, earlier, factor, MotionModel::ScaleShift));
    const testsupport::Evidence e = testsupport::evidenceOf(earlier, unrelated);
    EXPECT_EQ(alignPair(testsupport::pairImagesOf(earlier, unrelated), e.evidence).fit, PairOutcome::Fit::None);

    synth::FocusStackSettings plain = slippedStack(0, 0.0, {0.0, 0.0});
    plain.slippedFrames.clear();
    const synth::FocusStack sharp = synth::generateFocusStack(plain);
    EXPECT_FALSE(fitAcrossBlur(grey(sharp.frames[0]), grey(sharp.frames[1]), factor, MotionModel::ScaleShift));
    // The blurred pair itself is fitted there.
    EXPECT_TRUE(fitAcrossBlur(earlier, blurred, factor, MotionModel::ScaleShift));
}

}  // namespace
}  // namespace stackalign
