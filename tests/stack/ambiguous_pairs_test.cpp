// SPDX-License-Identifier: Apache-2.0
// What the pairs around an ambiguous neighbour pair predict for it: the nearest confirmed,
// unambiguous pair on either side, or the two nearest on the one side that has them, where they
// agree within a third of its repeat; nothing from ambiguous, unconfirmed or far pairs, nor from
// the pairs after the neighbour pairs; and which pairs a pair further apart spans.
#include "ambiguous_pairs.h"
#include "pair_transforms.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace stackalign {
namespace {

constexpr int kNeighbours = 10;
constexpr double kRepeat = 12.0;  // the ambiguous pair's: it settles within 4 pixels
const cv::Size kSize(640, 480);

// One neighbour pair's state, from its shift along x.
struct Around {
    enum State { Confirmed, Ambiguous, Unconfirmed };
    State state = Confirmed;
    double shift = 0.0;
};

// Ten neighbour pairs shifted by 17 pixels but those changed, pair 4 ambiguous, and a bridge
// after them that must not be read.
std::vector<StackPair> pairsWith(const std::vector<std::pair<int, Around>>& changes) {
    std::vector<StackPair> pairs;
    for (int k = 0; k < kNeighbours; ++k) {
        StackPair pair;
        pair.earlier = k;
        pair.later = k + 1;
        pair.estimated = true;
        pair.outcome = {pairTransform(1.0, 17.0, 0.0), PairOutcome::Fit::Confirmed};
        pairs.push_back(pair);
    }
    pairs[4].outcome.pair = pairTransform(1.0, 5.0, 0.0);
    pairs[4].outcome.repeat = kRepeat;
    for (const auto& [k, around] : changes) {
        pairs[k].outcome.pair = pairTransform(1.0, around.shift, 0.0);
        if (around.state == Around::Ambiguous) pairs[k].outcome.repeat = kRepeat;
        if (around.state == Around::Unconfirmed) pairs[k].outcome.fit = PairOutcome::Fit::Rough;
    }
    StackPair bridge;
    bridge.earlier = 2;
    bridge.later = 4;
    bridge.kind = PairKind::Bridge;
    bridge.estimated = true;
    bridge.outcome = {pairTransform(1.0, 40.0, 0.0), PairOutcome::Fit::Confirmed};
    pairs.push_back(bridge);
    return pairs;
}

TEST(PredictedPair, IsTheMeanOfTheNearestPairsThatAgreeOnEitherSideOrNothing) {
    struct Case {
        const char* name;
        int ambiguous;
        std::vector<std::pair<int, Around>> changes;
        std::optional<double> shift;  // predicted, or nothing
    };
    const Case cases[] = {
        {"one either side", 4, {{3, {Around::Confirmed, 16.0}}, {5, {Around::Confirmed, 19.0}}}, 17.5},
        {"past an ambiguous and an unconfirmed one", 4,
         {{3, {Around::Ambiguous, 30.0}}, {2, {Around::Unconfirmed, 30.0}}, {1, {Around::Confirmed, 18.0}},
          {5, {Around::Confirmed, 16.0}}},
         17.0},
        {"two on the one side there is", 0, {{1, {Around::Confirmed, 18.0}}, {2, {Around::Confirmed, 20.0}}}, 19.0},
        {"the last pair, from before it", kNeighbours - 1,
         {{kNeighbours - 2, {Around::Confirmed, 15.0}}, {kNeighbours - 3, {Around::Confirmed, 16.0}}}, 15.5},
        {"disagreeing by more than twice a third of the repeat", 4,
         {{3, {Around::Confirmed, 13.0}}, {5, {Around::Confirmed, 22.0}}}, std::nullopt},
        {"agreeing just within it", 4, {{3, {Around::Confirmed, 14.1}}, {5, {Around::Confirmed, 21.9}}}, 18.0},
        {"one left within reach", 0,
         {{1, {Around::Confirmed, 17.0}}, {2, {Around::Ambiguous, 5.0}}, {3, {Around::Ambiguous, 5.0}},
          {4, {Around::Ambiguous, 5.0}}},
         std::nullopt},
        {"the nearest ones beyond reach", 4,
         {{0, {Around::Unconfirmed, 0.0}}, {1, {Around::Unconfirmed, 0.0}}, {2, {Around::Unconfirmed, 0.0}},
          {3, {Around::Unconfirmed, 0.0}}, {5, {Around::Ambiguous, 0.0}}, {6, {Around::Ambiguous, 0.0}},
          {7, {Around::Ambiguous, 0.0}}, {8, {Around::Ambiguous, 0.0}}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<StackPair> pairs = pairsWith(c.changes);
        pairs[c.ambiguous].outcome.repeat = kRepeat;
        const std::optional<cv::Mat> predicted = predictedPair(pairs, kNeighbours, c.ambiguous, kSize);
        ASSERT_EQ(predicted.has_value(), c.shift.has_value()) << c.name;
        if (!predicted) continue;
        EXPECT_LT(cornerDistance(*predicted, pairTransform(1.0, *c.shift, 0.0), kSize), 1e-4) << c.name;
    }
}

TEST(SpannedPairs, AreTheNeighbourPairsBetweenAPairsFrames) {
    StackPair skip;
    skip.earlier = 3;
    skip.later = 7;
    skip.kind = PairKind::Skip;
    for (int k = 0; k < kNeighbours; ++k) EXPECT_EQ(spans(skip, k), k >= 3 && k <= 6) << k;
}

}  // namespace
}  // namespace stackalign
