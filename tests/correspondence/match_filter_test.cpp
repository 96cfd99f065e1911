// SPDX-License-Identifier: Apache-2.0
// Match filtering on hand-made key point lists: the distance limit, the position radius,
// the match order and the budget.
#include "correspondence/match_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>

namespace stackalign {
namespace {

// Builds small match lists by hand, passes them to filterMatches, which edits the list in place,
// and checks what is left and in which order. The value-parameterized suites each vary one rule
// while the other rule is held harmless: zero displacement where distance is tested, distance 10
// where displacement is tested. The larger lists pair key point k with key point k of the same
// grid, so only distance and the budget can remove a match there. matchLess is tested by itself
// and then serves as the reference order for the budget tests. This radius is wide enough for the
// off-diagonal grid matches used with it.
constexpr int kWideRadius = 100;

cv::KeyPoint keyPointAt(float x, float y) { return cv::KeyPoint(x, y, 31.0f); }

// n key points at distinct places, the same in both images, so that match (k, k) has no
// displacement.
KeyPointList gridKeyPoints(int n) {
    // Forty points to a row, 7 pixels apart, starting at (3, 3): k = 41 gives column 1, row 1, so
    // (10, 10). Tests that need a known non-zero displacement rely on this spacing.
    KeyPointList points;
    for (int k = 0; k < n; ++k) {
        points.push_back(keyPointAt(static_cast<float>(k % 40) * 7.0f + 3.0f,
                                    static_cast<float>(k / 40) * 7.0f + 3.0f));
    }
    return points;
}

bool sameMatch(const cv::DMatch& a, const cv::DMatch& b) {
    // Exact float comparison is fine here because the filter should pass distances through
    // untouched, not recompute them.
    return a.queryIdx == b.queryIdx && a.trainIdx == b.trainIdx && a.imgIdx == b.imgIdx &&
           a.distance == b.distance;
}

struct RadiusCase {
    int columns;
    int radius;
};

class PositionRadius : public ::testing::TestWithParam<RadiusCase> {};

TEST_P(PositionRadius, IsColumnsOverThreeHundred) {
    EXPECT_EQ(positionRadiusFor(GetParam().columns), GetParam().radius);
}

// The widths sit on both sides of a step, since the quotient is rounded down: 599 gives 1, 600
// gives 2, and 1920 / 300 = 6.4 gives 6. Widths below 300 give radius 0.
INSTANTIATE_TEST_SUITE_P(Widths, PositionRadius,
                         ::testing::Values(RadiusCase{0, 0}, RadiusCase{299, 0},
                                           RadiusCase{300, 1}, RadiusCase{599, 1},
                                           RadiusCase{600, 2}, RadiusCase{1500, 5},
                                           RadiusCase{1920, 6}));

struct DistanceCase {
    float distance;
    bool kept;
};

class DistanceLimit : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(DistanceLimit, KeepsUpToFortyBits) {
    const KeyPointList points = gridKeyPoints(1);
    // The only match joins a point to itself, so its displacement is 0 and the distance alone
    // decides.
    MatchList matches{cv::DMatch(0, 0, GetParam().distance)};
    filterMatches(matches, points, points, kWideRadius);
    EXPECT_EQ(matches.size(), GetParam().kept ? 1u : 0u);
}

// The limit is inclusive: 40 stays, 41 goes.
INSTANTIATE_TEST_SUITE_P(Distances, DistanceLimit,
                         ::testing::Values(DistanceCase{0.0f, true}, DistanceCase{39.0f, true},
                                           DistanceCase{40.0f, true}, DistanceCase{41.0f, false},
                                           DistanceCase{256.0f, false}));

struct DisplacementCase {
    int radius;
    float dx;
    float dy;
    bool kept;
};

class Displacement : public ::testing::TestWithParam<DisplacementCase> {};

TEST_P(Displacement, KeepsSquaredDistanceUpToRadiusSquared) {
    const DisplacementCase c = GetParam();
    const KeyPointList earlier{keyPointAt(50.0f, 60.0f)};
    const KeyPointList later{keyPointAt(50.0f + c.dx, 60.0f + c.dy)};
    MatchList matches{cv::DMatch(0, 0, 10.0f)};
    filterMatches(matches, earlier, later, c.radius);
    EXPECT_EQ(matches.size(), c.kept ? 1u : 0u);
}

// The bound is inclusive and Euclidean, not per axis. With radius 5, (3, 4) gives 9 + 16 = 25 and
// stays, while (3, 4.01) gives about 25.08 and goes. With radius 1, (0.75, 0.75) gives 1.125 and
// goes although each axis is below 1. Radius 0, from a width of 299, keeps only key points that
// have not moved at all.
INSTANTIATE_TEST_SUITE_P(
    Radii, Displacement,
    ::testing::Values(DisplacementCase{5, 3.0f, 4.0f, true}, DisplacementCase{5, -3.0f, -4.0f, true},
                      DisplacementCase{5, 3.0f, 4.01f, false}, DisplacementCase{5, 0.0f, 5.0f, true},
                      DisplacementCase{5, 5.01f, 0.0f, false}, DisplacementCase{1, 1.0f, 0.0f, true},
                      DisplacementCase{1, 0.75f, 0.75f, false},
                      DisplacementCase{positionRadiusFor(299), 0.0f, 0.0f, true},
                      DisplacementCase{positionRadiusFor(299), 0.01f, 0.0f, false},
                      DisplacementCase{positionRadiusFor(299), 0.0f, -1.0f, false}));

// The displacement is measured between key point queryIdx of the earlier image and key point
// trainIdx of the later one, not the other way round.
TEST(FilterMatches, ReadsQueryFromEarlierAndTrainFromLater) {
    const KeyPointList earlier{keyPointAt(0.0f, 0.0f), keyPointAt(100.0f, 100.0f)};
    const KeyPointList later{keyPointAt(100.0f, 100.0f), keyPointAt(0.0f, 0.0f)};
    // The first two matches join equal positions; the third joins (0, 0) to (100, 100), about 141
    // pixels apart, and falls to the radius of 2.
    MatchList matches{cv::DMatch(0, 1, 5.0f), cv::DMatch(1, 0, 6.0f), cv::DMatch(0, 0, 7.0f)};
    filterMatches(matches, earlier, later, 2);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_TRUE(sameMatch(matches[0], cv::DMatch(0, 1, 5.0f)));
    EXPECT_TRUE(sameMatch(matches[1], cv::DMatch(1, 0, 6.0f)));
}

struct OrderCase {
    cv::DMatch a;
    cv::DMatch b;
    bool less;
};

class MatchOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(MatchOrder, ByDistanceThenQueryThenTrain) {
    EXPECT_EQ(matchLess(GetParam().a, GetParam().b), GetParam().less);
}

// Pairs appear in both directions, and the last compares equal matches, which must give false:
// std::sort needs a strict ordering. In the third pair the query index 1 < 2 decides even though
// the train indexes 9 and 0 point the other way.
INSTANTIATE_TEST_SUITE_P(
    Pairs, MatchOrder,
    ::testing::Values(OrderCase{cv::DMatch(9, 9, 3.0f), cv::DMatch(0, 0, 4.0f), true},
                      OrderCase{cv::DMatch(0, 0, 4.0f), cv::DMatch(9, 9, 3.0f), false},
                      OrderCase{cv::DMatch(1, 9, 4.0f), cv::DMatch(2, 0, 4.0f), true},
                      OrderCase{cv::DMatch(2, 0, 4.0f), cv::DMatch(1, 9, 4.0f), false},
                      OrderCase{cv::DMatch(2, 3, 4.0f), cv::DMatch(2, 4, 4.0f), true},
                      OrderCase{cv::DMatch(2, 4, 4.0f), cv::DMatch(2, 3, 4.0f), false},
                      OrderCase{cv::DMatch(2, 3, 4.0f), cv::DMatch(2, 3, 4.0f), false}));

TEST(FilterMatches, SortsSurvivorsBestFirstWithoutChangingThem) {
    const KeyPointList points = gridKeyPoints(8);
    // Only the match at distance 50 is removed. The ties at 12 and 40 test the index tie-breaks,
    // and (4, 6) and (6, 4) lie 14 pixels apart, well inside the wide radius.
    MatchList matches{cv::DMatch(5, 5, 12.0f), cv::DMatch(3, 3, 50.0f), cv::DMatch(1, 1, 12.0f),
                      cv::DMatch(7, 7, 0.0f),  cv::DMatch(2, 2, 40.0f), cv::DMatch(4, 6, 12.0f),
                      cv::DMatch(6, 4, 12.0f), cv::DMatch(0, 0, 40.0f)};
    filterMatches(matches, points, points, kWideRadius);
    const MatchList expected{cv::DMatch(7, 7, 0.0f),  cv::DMatch(1, 1, 12.0f),
                             cv::DMatch(4, 6, 12.0f), cv::DMatch(5, 5, 12.0f),
                             cv::DMatch(6, 4, 12.0f), cv::DMatch(0, 0, 40.0f),
                             cv::DMatch(2, 2, 40.0f)};
    ASSERT_EQ(matches.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_TRUE(sameMatch(matches[k], expected[k])) << "position " << k;
    }
}

// count survivors with distances 0..40 spread over queryIdx, in shuffled order; the one last in
// the match order is the largest queryIdx among those of the largest distance.
MatchList shuffledSurvivors(int count) {
    MatchList matches;
    for (int k = 0; k < count; ++k) {
        // The remainder stays within 0..40, so no match here exceeds the distance limit, and equal
        // indexes give no displacement on the grid.
        matches.emplace_back(k, k, static_cast<float>(k % 41));
    }
    // The fixed seed makes runs repeatable; the tests do not depend on the particular permutation.
    std::shuffle(matches.begin(), matches.end(), std::mt19937(5));
    return matches;
}

TEST(FilterMatches, CapDropsTheLastOfThousandAndOne) {
    const KeyPointList points = gridKeyPoints(1001);
    MatchList matches = shuffledSurvivors(1001);
    // Sorted on a copy, because the filter must still receive the shuffled list.
    MatchList ordered = matches;
    std::sort(ordered.begin(), ordered.end(), matchLess);
    const cv::DMatch last = ordered.back();
    ASSERT_EQ(last.distance, 40.0f);
    ASSERT_EQ(last.queryIdx, 983);  // 983 = 23 * 41 + 40, the largest index of distance 40

    filterMatches(matches, points, points, kWideRadius);
    ASSERT_EQ(matches.size(), kMatchBudget);
    for (const cv::DMatch& match : matches) {
        // Query indexes are unique in this list, so the index alone identifies the dropped match.
        EXPECT_NE(match.queryIdx, last.queryIdx);
    }
    EXPECT_TRUE(std::is_sorted(matches.begin(), matches.end(), matchLess));
}

TEST(FilterMatches, ExactlyThousandAreAllKept) {
    const KeyPointList points = gridKeyPoints(1000);
    MatchList matches = shuffledSurvivors(1000);
    filterMatches(matches, points, points, kWideRadius);
    ASSERT_EQ(matches.size(), 1000u);
    std::vector<int> queries;
    for (const cv::DMatch& match : matches) {
        queries.push_back(match.queryIdx);
    }
    std::sort(queries.begin(), queries.end());
    std::vector<int> all(1000);
    std::iota(all.begin(), all.end(), 0);
    // Comparing with 0..999 shows that no match was lost or duplicated, which the size alone would
    // not.
    EXPECT_EQ(queries, all);
}

// The budget counts survivors of both passes: removed matches leave room for later ones.
TEST(FilterMatches, CapAppliesAfterBothPasses) {
    const KeyPointList points = gridKeyPoints(1100);
    MatchList matches = shuffledSurvivors(1000);
    for (int k = 1000; k < 1100; ++k) {
        // At distance 41 these hundred are over the limit, so 1100 matches go in and exactly the
        // budget of 1000 remains.
        matches.emplace_back(k, k, 41.0f);
    }
    filterMatches(matches, points, points, kWideRadius);
    EXPECT_EQ(matches.size(), 1000u);
}

TEST(FilterMatches, EveryMatchRemovedLeavesAnEmptyList) {
    const KeyPointList points = gridKeyPoints(3);
    // Each match falls to a different rule: the first to its distance of 41, the second to radius
    // 0, as points 1 and 2 are 7 pixels apart.
    MatchList matches{cv::DMatch(0, 0, 41.0f), cv::DMatch(1, 2, 1.0f)};
    filterMatches(matches, points, points, 0);
    EXPECT_TRUE(matches.empty());
    // The second call covers a list that is empty on entry.
    filterMatches(matches, points, points, 0);
    EXPECT_TRUE(matches.empty());
}

TEST(FilterMatches, IndexOutsideItsKeyPointListThrows) {
    const KeyPointList points = gridKeyPoints(2);
    // With two key points the valid indexes are 0 and 1, so 2 is the first one outside. Distance 1
    // is within the limit, so the match cannot be dropped on distance before its key points are
    // looked up.
    MatchList pastEarlier{cv::DMatch(2, 0, 1.0f)};
    EXPECT_THROW(filterMatches(pastEarlier, points, points, 1), std::out_of_range);
    MatchList pastLater{cv::DMatch(0, 2, 1.0f)};
    EXPECT_THROW(filterMatches(pastLater, points, points, 1), std::out_of_range);
}

}  // namespace
}  // namespace stackalign
