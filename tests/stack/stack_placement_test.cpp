// SPDX-License-Identifier: Apache-2.0
// Frames placed by all the confirmed pairs at once, as the stack's pairs give them: a skip pair
// weighs kSkipShiftWeight times a neighbour pair in the shifts.
#include "pair_transforms.h"
#include "stack_placement.h"

#include <gtest/gtest.h>

namespace stackalign {
namespace {

StackPair confirmedPair(int earlier, int later, PairKind kind, double shiftX) {
    StackPair pair;
    pair.earlier = earlier;
    pair.later = later;
    pair.kind = kind;
    pair.estimated = true;
    pair.outcome.pair = pairTransform(1.0, shiftX, 0.0);
    pair.outcome.fit = PairOutcome::Fit::Confirmed;
    return pair;
}

// Four neighbour pairs of 2 pixels each, and a skip pair over them that puts frame 4 half a
// pixel further: least squares with the four neighbour pairs in a row (together a weight of
// 1/4) against the skip pair's weight w put frame 4 at 8 + 0.5 w / (w + 1/4).
TEST(StackPlacement, ASkipPairWeighsSixteenNeighbourPairsInTheShifts) {
    constexpr int kFrames = 5;
    constexpr double kStep = 2.0, kSkipDisagreement = 0.5;
    LoadedStack stack;
    stack.imageCount = kFrames;
    stack.workingScale = 1.0f;
    stack.fullSizes.assign(kFrames, cv::Size(800, 600));
    std::vector<StackPair> pairs;
    for (int k = 1; k < kFrames; ++k) pairs.push_back(confirmedPair(k - 1, k, PairKind::Neighbour, kStep));
    pairs.push_back(confirmedPair(0, kSkipGap, PairKind::Skip, kSkipGap * kStep + kSkipDisagreement));

    const PlacedStack placed = placeFrames(pairs, stack);
    ASSERT_EQ(placed.solution.transforms.size(), static_cast<std::size_t>(kFrames));
    constexpr double kWeight = 16.0, kChainWeight = 1.0 / 4;
    const double expected = kSkipGap * kStep + kSkipDisagreement * kWeight / (kWeight + kChainWeight);
    const Transform& last = placed.solution.transforms[kSkipGap];
    EXPECT_NEAR(last.at<float>(0, 2), expected, 1e-3) << "equal weights would give " << kSkipGap * kStep + 0.4;
    EXPECT_NEAR(last.at<float>(0, 0), 1.0, 1e-6);
    EXPECT_NEAR(last.at<float>(1, 2), 0.0, 1e-6);
    for (int p = 0; p < kFrames; ++p) EXPECT_TRUE(placed.solution.kept.at(p)) << "pair " << p;
}

}  // namespace
}  // namespace stackalign
