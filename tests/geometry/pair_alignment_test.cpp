// SPDX-License-Identifier: Apache-2.0
// The final model of a pair: the key-point estimate where the images confirm it, otherwise a
// model found without assuming a small motion; for frames that also turned, the scale and shift
// closest to the turn; nothing for images that do not show one scene.
#include "direct_refinement.h"
#include "generated_pairs.h"
#include "pair_alignment.h"
#include "pair_transforms.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace stackalign {
namespace {

// Steps of 2.5% and shifts of several per cent of the width, flicker, focal planes jumping.
const synth::FocusStack& largeMotionStack() {
    static const synth::FocusStack stack = [] {
        synth::FocusStackSettings s;
        s.width = 800;
        s.height = 600;
        s.frames = 4;
        s.magnificationPerFrame = 0.025;
        s.shiftJitter = 16.0;
        s.flicker = 0.15;
        s.focusJumps = true;
        s.seed = 21;
        return synth::generateFocusStack(s);
    }();
    return stack;
}

TEST(AlignPair, LargeMotionsLandOnTheTruth) {
    const synth::FocusStack& stack = largeMotionStack();
    for (int k = 1; k < 4; ++k) {
        const testsupport::GeneratedPair pair = testsupport::pairOf(stack, k);
        const testsupport::Evidence e = testsupport::evidenceOf(stack.frames[k - 1], stack.frames[k]);
        const PairOutcome outcome = alignPair(pair.images, e.evidence);
        ASSERT_EQ(outcome.fit, PairOutcome::Fit::Confirmed) << k;
        EXPECT_LT(cornerDistance(outcome.pair, pair.truth, {800, 600}), 0.05) << k;
    }
}

TEST(AlignPair, WithoutAnyMatchTheImagesAloneAlignThePair) {
    const testsupport::GeneratedPair pair = testsupport::pairOf(largeMotionStack(), 2);
    const KeyPointList none;
    const PairOutcome outcome = alignPair(pair.images, PairEvidence{cv::Mat(), {}, &none, &none});
    ASSERT_EQ(outcome.fit, PairOutcome::Fit::Confirmed);
    EXPECT_LT(cornerDistance(outcome.pair, pair.truth, {800, 600}), 0.05);
}

TEST(AlignPair, AConfirmedEstimateStandsAsItsRefinement) {
    synth::FocusStackSettings s;
    s.width = 640;
    s.height = 480;
    s.frames = 2;
    s.magnificationPerFrame = 0.003;
    const synth::FocusStack stack = synth::generateFocusStack(s);
    const testsupport::GeneratedPair pair = testsupport::pairOf(stack, 1);
    const testsupport::Evidence e = testsupport::evidenceOf(stack.frames[0], stack.frames[1]);
    ASSERT_FALSE(e.evidence.estimate.empty());
    const PairOutcome outcome = alignPair(pair.images, e.evidence);
    ASSERT_EQ(outcome.fit, PairOutcome::Fit::Confirmed);
    const cv::Mat refined = refineScaleShift(pair.images.earlier, pair.images.later, e.evidence.estimate);
    EXPECT_EQ(cv::norm(outcome.pair, refined, cv::NORM_INF), 0.0);
}

// A key-point estimate a little beyond the refinement's near reach: its refinement still finds
// the optimum, and with the match consensus close to it, that optimum is the pair.
TEST(AlignPair, AnEstimateJustBeyondTheNearReachStillLandsOnTheTruth) {
    const synth::FocusStack& stack = largeMotionStack();
    const testsupport::GeneratedPair pair = testsupport::pairOf(stack, 1);
    testsupport::Evidence e = testsupport::evidenceOf(stack.frames[0], stack.frames[1]);
    e.evidence.estimate = pairTransform(pair.truth.at<float>(0, 0), pair.truth.at<float>(0, 2) - 4.0,
                                        pair.truth.at<float>(1, 2) + 2.0);
    const PairOutcome outcome = alignPair(pair.images, e.evidence);
    ASSERT_EQ(outcome.fit, PairOutcome::Fit::Confirmed);
    EXPECT_LT(cornerDistance(outcome.pair, pair.truth, {800, 600}), 0.05);
}

// A large step that also turns (frame 2 turned about its centre, up to 4 degrees either way, near
// the largest turn the match consensus takes): with the key points' evidence and with none (the
// search over scales is the only start then, and the refinement adds the turn).
TEST(AlignPair, TheSimilarityModelLandsOnTurnedLargeMotions) {
    const synth::FocusStack& stack = largeMotionStack();
    for (const double degrees : {1.0, -0.5, 4.0, -4.0}) {
        cv::Matx23d turn;
        const cv::Mat turned = testsupport::turnedFrame(stack.frames[2], degrees, turn);
        const cv::Mat truth = testsupport::afterTurn(testsupport::truePair(stack.truths[1], stack.truths[2]), turn);
        const PairImages images = testsupport::pairImagesOf(stack.frames[1], turned);
        const testsupport::Evidence e = testsupport::evidenceOf(stack.frames[1], turned);
        const KeyPointList none;
        for (const PairEvidence& evidence : {e.evidence, PairEvidence{cv::Mat(), {}, &none, &none}}) {
            const PairOutcome outcome = alignPair(images, evidence, MotionModel::Similarity);
            ASSERT_EQ(outcome.fit, PairOutcome::Fit::Confirmed) << degrees;
            EXPECT_LT(cornerDistance(outcome.pair, truth, {800, 600}), 0.05) << degrees;
        }
    }
}

TEST(AlignPair, ImagesOfNoCommonSceneGiveNoModel) {
    const synth::FocusStack& stack = largeMotionStack();
    synth::FocusStackSettings other;
    other.width = 800;
    other.height = 600;
    other.frames = 1;
    other.seed = 77;
    const cv::Mat unrelated = synth::renderFocusFrame(other, 0);
    const cv::Mat blank(600, 800, CV_8UC3, cv::Scalar(70, 70, 70));
    struct Case {
        const char* what;
        cv::Mat earlier, later;
    };
    for (const Case& c : {Case{"unrelated", stack.frames[0], unrelated}, Case{"blank later", stack.frames[0], blank},
                          Case{"blank earlier", blank, stack.frames[0]}}) {
        const testsupport::Evidence e = testsupport::evidenceOf(c.earlier, c.later);
        PairEvidence evidence = e.evidence;
        if (evidence.estimate.empty()) evidence.estimate = pairTransform(1.002, 3.0, -2.0);  // a wrong guess
        const PairOutcome outcome = alignPair(testsupport::pairImagesOf(c.earlier, c.later), evidence);
        EXPECT_EQ(outcome.fit, PairOutcome::Fit::None) << c.what;
        EXPECT_EQ(cv::norm(outcome.pair, identityTransform(), cv::NORM_INF), 0.0) << c.what;
    }
}

// The later frame of a generated pair turned by `degrees` and scaled by `scale` about its
// centre, and the scale and shift that lie closest to the pair's true motion (exact at the
// centre).
struct TurnedPair {
    cv::Mat earlier, later;
    cv::Mat closest;
    double leftAtCorners = 0.0;  // what the closest scale and shift leaves there
};

TurnedPair turnedPair(cv::Size frameSize, double degrees, double scale) {
    synth::FocusStackSettings s;
    s.width = frameSize.width;
    s.height = frameSize.height;
    s.frames = 2;
    s.seed = 31;
    const synth::FocusStack stack = synth::generateFocusStack(s);
    const cv::Size size(s.width, s.height);
    const cv::Point2f centre((size.width - 1) * 0.5f, (size.height - 1) * 0.5f);
    const cv::Mat turn = cv::getRotationMatrix2D(centre, degrees, scale);  // frame 1 onto the turned frame
    TurnedPair t;
    t.earlier = stack.frames[0];
    cv::warpAffine(stack.frames[1], t.later, turn, size, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    // The turned frame's centre stays; frame 1's true pair puts it where the closest model must.
    const cv::Matx23f pair(testsupport::truePair(stack.truths[0], stack.truths[1]));
    const double s1 = pair(0, 0) / scale * std::cos(degrees * CV_PI / 180.0);
    const cv::Point2d onEarlier(pair(0, 0) * centre.x + pair(0, 2), pair(1, 1) * centre.y + pair(1, 2));
    t.closest = pairTransform(s1, onEarlier.x - s1 * centre.x, onEarlier.y - s1 * centre.y);
    t.leftAtCorners = pair(0, 0) / scale * std::abs(std::sin(degrees * CV_PI / 180.0)) * std::hypot(centre.x, centre.y);
    return t;
}

struct TurnCase {
    const char* what;
    cv::Size frameSize;
    double degrees, scale;
    PairOutcome::Fit fit;
};

class TurnedPairs : public testing::TestWithParam<TurnCase> {};

// A turn that leaves a few pixels at the corners is confirmed; one that leaves more, with a
// large step, is not, and is kept as the closest scale and shift all the same, never as the
// identity. Either way the pair says what the turn leaves at the corners.
TEST_P(TurnedPairs, GetTheClosestScaleAndShiftAndWhatTheTurnLeaves) {
    const TurnCase& c = GetParam();
    const TurnedPair t = turnedPair(c.frameSize, c.degrees, c.scale);
    const testsupport::Evidence e = testsupport::evidenceOf(t.earlier, t.later);
    const PairOutcome outcome = alignPair(testsupport::pairImagesOf(t.earlier, t.later), e.evidence);
    EXPECT_EQ(outcome.fit, c.fit);
    const double centreError = cornerDistance(outcome.pair, t.closest, {1, 1});
    // A rough fit comes from the similarity that the images confirm, exact at the centre; a
    // confirmed scale and shift is the intensities' own optimum, which the turn pulls aside a little.
    EXPECT_LT(centreError, c.fit == PairOutcome::Fit::Rough ? 0.05 : 0.5);
    EXPECT_NEAR(outcome.leftAtCorners, t.leftAtCorners, 0.1 * t.leftAtCorners + 0.3);
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnedPairs,
                         testing::Values(TurnCase{"Turn03Step1", {1200, 900}, 0.3, 1.01, PairOutcome::Fit::Confirmed},
                                         TurnCase{"Turn1Step4", {1200, 900}, 1.0, 1.04, PairOutcome::Fit::Confirmed},
                                         TurnCase{"Turn1Step4Larger", {2000, 1500}, 1.0, 1.04, PairOutcome::Fit::Rough},
                                         TurnCase{"TurnBack1Shrink4Larger", {2000, 1500}, -1.0, 0.96,
                                                  PairOutcome::Fit::Rough},
                                         TurnCase{"Turn3Step4Larger", {2000, 1500}, 3.0, 1.04, PairOutcome::Fit::Rough}),
                         [](const testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
