// SPDX-License-Identifier: Apache-2.0
// Repeating patterns: the lattice of a checkerboard over part of a generated frame (its
// diagonal half-periods), none in ordinary texture; a pair's model against itself displaced by
// the lattice, clear where the model is right, ambiguous a whole repeat off, clearly beaten by a
// displaced model one repeat off; and an ambiguous pair settled by a prediction.
#include "generated_pairs.h"
#include "pair_alignment.h"
#include "pair_transforms.h"
#include "repeating_pattern.h"

#include <gtest/gtest.h>

#include <cmath>

namespace stackalign {
namespace {

synth::FocusStackSettings periodicSettings(int period, double share) {
    synth::FocusStackSettings s;
    s.width = 640;
    s.height = 480;
    s.frames = 8;  // neighbours whose defocus differs as in a stack
    s.drift = {17.0, 0.0};
    s.checkerPeriod = period;
    s.checkerShare = share;
    s.seed = 3;
    return s;
}

const synth::FocusStack& periodicStack() {
    static const synth::FocusStack stack = synth::generateFocusStack(periodicSettings(24, 0.7));
    return stack;
}

TEST(RepeatLattice, OfACheckerboardIsItsTwoDiagonalHalfPeriodsAndOfTextureNothing) {
    struct Case {
        const char* name;
        int width, period;
        double share;
    };
    for (const Case c : {Case{"period 24 over 70%", 640, 24, 0.7}, Case{"period 16 over 30%", 640, 16, 0.3},
                         Case{"period 40 at half size", 1600, 40, 0.5}}) {
        synth::FocusStackSettings s = periodicSettings(c.period, c.share);
        s.width = c.width;
        s.height = c.width * 3 / 4;
        s.grey = true;
        const cv::Mat frame = synth::renderFocusFrame(s, 0);
        const RepeatLattice lattice = repeatLatticeOf(agreementImage(frame, agreementFactorFor(frame.size())));
        ASSERT_EQ(lattice.basis.size(), 2u) << c.name;
        const double half = c.period / 2.0;
        for (const cv::Point2d& repeat : lattice.basis) {
            EXPECT_NEAR(std::abs(repeat.x), half, 0.25) << c.name;
            EXPECT_NEAR(std::abs(repeat.y), half, 0.25) << c.name;
        }
        // The two turn apart: one along each diagonal.
        EXPECT_LT(lattice.basis[0].x * lattice.basis[1].y * lattice.basis[0].y * lattice.basis[1].x, 0.0) << c.name;
        EXPECT_NEAR(lattice.shortest(), half * std::sqrt(2.0), 0.3) << c.name;
    }
    synth::FocusStackSettings plain = periodicSettings(0, 0.0);
    plain.grey = true;
    const cv::Mat texture = synth::renderFocusFrame(plain, 0);
    EXPECT_TRUE(repeatLatticeOf(agreementImage(texture, agreementFactorFor(texture.size()))).basis.empty());
}

// At the true model the nearest repeats agree far worse; a whole repeat or two off, the images
// agree with the displaced models as well as with the model; one repeat off, the model displaced
// back onto the truth is clearly better.
TEST(RepeatAgreement, TellsTheTruthFromModelsWholeRepeatsOff) {
    const testsupport::GeneratedPair pair = testsupport::pairOf(periodicStack(), 4);
    const RepeatLattice lattice = repeatLatticeOf(pair.images.earlierBands);
    ASSERT_EQ(lattice.basis.size(), 2u);
    const cv::Point2d u = lattice.basis[0], v = lattice.basis[1];
    struct Case {
        const char* name;
        cv::Point2d off;
        bool ambiguous, displacedBetter;
    };
    const Case cases[] = {{"the truth", {0, 0}, false, false},
                          {"one repeat off", u, true, true},
                          {"two repeats off", u + v, true, false},
                          {"three repeats off", 2 * u - v, true, false}};
    for (const Case& c : cases) {
        const RepeatAgreement repeats = repeatAgreement(pair.images.earlierBands, pair.images.laterBands,
                                                        displacedPair(pair.truth, c.off), lattice);
        EXPECT_EQ(repeats.ambiguous(), c.ambiguous) << c.name << ": " << repeats.atModel << " against "
                                                    << repeats.bestDisplaced;
        EXPECT_EQ(repeats.displacedBetter(), c.displacedBetter) << c.name;
        if (c.displacedBetter) {
            EXPECT_NEAR(repeats.bestShift.x, -c.off.x, 1e-9) << c.name;
            EXPECT_NEAR(repeats.bestShift.y, -c.off.y, 1e-9) << c.name;
        }
    }
    // Without a lattice there is nothing to be ambiguous about.
    EXPECT_FALSE(repeatAgreement(pair.images.earlierBands, pair.images.laterBands, pair.truth, {}).ambiguous());
}

// A pair kept two repeats off the truth, as the images alone leave it: a prediction near the
// truth moves it onto the truth, one within a third of a repeat of it leaves it as it is, and one
// halfway between two repeats settles nothing.
TEST(SettledByPrediction, MovesAnAmbiguousPairOntoThePredictionsRepeatOrLeavesItUnsettled) {
    const testsupport::GeneratedPair pair = testsupport::pairOf(periodicStack(), 4);
    const RepeatLattice lattice = repeatLatticeOf(pair.images.earlierBands);
    ASSERT_EQ(lattice.basis.size(), 2u);
    const cv::Point2d twoOff = lattice.basis[0] + lattice.basis[1];
    PairOutcome kept{displacedPair(pair.truth, twoOff), PairOutcome::Fit::Confirmed};
    kept.repeat = lattice.shortest();
    const cv::Size size = pair.images.later.size();

    const std::optional<PairOutcome> moved =
        settledByPrediction(pair.images, kept, displacedPair(pair.truth, {1.5, -1.0}), MotionModel::ScaleShift);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->fit, PairOutcome::Fit::Confirmed);
    EXPECT_EQ(moved->repeat, 0.0);
    EXPECT_LT(cornerDistance(moved->pair, pair.truth, size), 0.05);

    const std::optional<PairOutcome> stays =
        settledByPrediction(pair.images, kept, displacedPair(kept.pair, {2.0, 1.0}), MotionModel::ScaleShift);
    ASSERT_TRUE(stays);
    EXPECT_EQ(cv::norm(stays->pair, kept.pair, cv::NORM_INF), 0.0);
    EXPECT_EQ(stays->repeat, 0.0);

    EXPECT_FALSE(settledByPrediction(pair.images, kept, displacedPair(pair.truth, lattice.basis[0] / 2.0),
                                     MotionModel::ScaleShift));
}

}  // namespace
}  // namespace stackalign
