// SPDX-License-Identifier: Apache-2.0
// The final model of a pair: the key-point estimate where the images confirm it, otherwise a
// model found without assuming a small motion; nothing for images that do not show one scene.
#include "chaining.h"
#include "direct_refinement.h"
#include "generated_pairs.h"
#include "pair_alignment.h"

#include <gtest/gtest.h>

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
        ASSERT_TRUE(outcome.aligned) << k;
        EXPECT_LT(cornerDistance(outcome.pair, pair.truth, {800, 600}), 0.05) << k;
    }
}

TEST(AlignPair, WithoutAnyMatchTheImagesAloneAlignThePair) {
    const testsupport::GeneratedPair pair = testsupport::pairOf(largeMotionStack(), 2);
    const KeyPointList none;
    const PairOutcome outcome = alignPair(pair.images, PairEvidence{cv::Mat(), {}, &none, &none});
    ASSERT_TRUE(outcome.aligned);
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
    ASSERT_TRUE(outcome.aligned);
    const cv::Mat refined = refineScaleShift(pair.images.earlier, pair.images.later, e.evidence.estimate);
    EXPECT_EQ(cv::norm(outcome.pair, refined, cv::NORM_INF), 0.0);
}

// A large step that also turns (frame 2 turned about its centre): with the key points' evidence
// and with none (the search over scales is the only start then, and the refinement adds the turn).
TEST(AlignPair, TheSimilarityModelLandsOnTurnedLargeMotions) {
    const synth::FocusStack& stack = largeMotionStack();
    for (const double degrees : {1.0, -0.5}) {
        cv::Matx23d turn;
        const cv::Mat turned = testsupport::turnedFrame(stack.frames[2], degrees, turn);
        const cv::Mat truth = testsupport::afterTurn(testsupport::truePair(stack.truths[1], stack.truths[2]), turn);
        const PairImages images = testsupport::pairImagesOf(stack.frames[1], turned);
        const testsupport::Evidence e = testsupport::evidenceOf(stack.frames[1], turned);
        const KeyPointList none;
        for (const PairEvidence& evidence : {e.evidence, PairEvidence{cv::Mat(), {}, &none, &none}}) {
            const PairOutcome outcome = alignPair(images, evidence, MotionModel::Similarity);
            ASSERT_TRUE(outcome.aligned) << degrees;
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
        EXPECT_FALSE(outcome.aligned) << c.what;
        EXPECT_EQ(cv::norm(outcome.pair, identityTransform(), cv::NORM_INF), 0.0) << c.what;
    }
}

}  // namespace
}  // namespace stackalign
