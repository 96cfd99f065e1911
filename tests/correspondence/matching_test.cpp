// SPDX-License-Identifier: Apache-2.0
// Matching of hand-made binary descriptor matrices: exact copies, index sides, empty sides
// and query rows that no hash bucket connects to any train row; and the true matches that
// survive the filter on generated pairs.
#include "correspondence/matching.h"

#include "correspondence/match_filter.h"
#include "description.h"
#include "detection.h"
#include "generated_pairs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

namespace stackalign {
namespace {

constexpr int kDescriptorBytes = 32;

DescriptorMatrix randomDescriptors(int rows, uint64 seed) {
    DescriptorMatrix descriptors(rows, kDescriptorBytes, CV_8U);
    cv::RNG rng(seed);
    rng.fill(descriptors, cv::RNG::UNIFORM, 0, 256);
    return descriptors;
}

TEST(MatchDescriptors, OwnCopyGivesEveryRowItselfAtDistanceZero) {
    const DescriptorMatrix descriptors = randomDescriptors(60, 7);
    const MatchList matches = matchDescriptors(descriptors, descriptors.clone());
    ASSERT_EQ(matches.size(), 60u);
    std::set<int> queries;
    for (const cv::DMatch& match : matches) {
        EXPECT_EQ(match.trainIdx, match.queryIdx);
        EXPECT_EQ(match.distance, 0.0f);
        queries.insert(match.queryIdx);
    }
    EXPECT_EQ(queries.size(), 60u);
}

struct SideCase {
    int earlierRows;
    int laterRows;
};

class MatchSides : public ::testing::TestWithParam<SideCase> {};

// The later matrix holds a copy of every earlier row (or the earlier matrix one of every later
// row) at a known, shuffled position; the copies must be found with the right index on each side.
TEST_P(MatchSides, QueryIndexesEarlierAndTrainIndexesLater) {
    const SideCase sides = GetParam();
    DescriptorMatrix earlier = randomDescriptors(sides.earlierRows, 11);
    DescriptorMatrix later = randomDescriptors(sides.laterRows, 12);
    const int shared = std::min(sides.earlierRows, sides.laterRows);
    // Earlier row r reappears as later row (3 * r + 1) mod laterRows; 3 is coprime to the counts.
    auto laterRowOf = [&](int r) { return (3 * r + 1) % sides.laterRows; };
    for (int r = 0; r < shared; ++r) {
        earlier.row(r).copyTo(later.row(laterRowOf(r)));
    }

    const MatchList matches = matchDescriptors(earlier, later);
    std::set<int> queries;
    int exact = 0;
    for (const cv::DMatch& match : matches) {
        ASSERT_GE(match.queryIdx, 0);
        ASSERT_LT(match.queryIdx, sides.earlierRows);
        ASSERT_GE(match.trainIdx, 0);
        ASSERT_LT(match.trainIdx, sides.laterRows);
        EXPECT_TRUE(queries.insert(match.queryIdx).second) << "query row matched twice";
        if (match.queryIdx < shared) {
            EXPECT_EQ(match.trainIdx, laterRowOf(match.queryIdx));
            EXPECT_EQ(match.distance, 0.0f);
            ++exact;
        }
    }
    EXPECT_EQ(exact, shared);
}

INSTANTIATE_TEST_SUITE_P(RowCounts, MatchSides,
                         ::testing::Values(SideCase{20, 70}, SideCase{70, 20}, SideCase{1, 5},
                                           SideCase{5, 1}));

class EmptySide : public ::testing::TestWithParam<SideCase> {};

TEST_P(EmptySide, GivesNoMatches) {
    const SideCase sides = GetParam();
    const DescriptorMatrix earlier = sides.earlierRows == 0
                                         ? DescriptorMatrix(0, kDescriptorBytes, CV_8U)
                                         : randomDescriptors(sides.earlierRows, 21);
    const DescriptorMatrix later = sides.laterRows == 0 ? DescriptorMatrix()
                                                        : randomDescriptors(sides.laterRows, 22);
    EXPECT_TRUE(matchDescriptors(earlier, later).empty());
}

INSTANTIATE_TEST_SUITE_P(RowCounts, EmptySide,
                         ::testing::Values(SideCase{0, 10}, SideCase{10, 0}, SideCase{0, 0}));

// The bitwise complement of the only train row differs from it in every hashed bit, beyond the
// reach of the multi-probe search: that query row gets no record, the exact copy gets one.
TEST(MatchDescriptors, QueryRowWithoutCandidateGetsNoRecord) {
    const DescriptorMatrix train = randomDescriptors(1, 31);
    DescriptorMatrix query(2, kDescriptorBytes, CV_8U);
    train.copyTo(query.row(0));
    cv::bitwise_not(train, query.row(1));

    const MatchList matches = matchDescriptors(query, train);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].queryIdx, 0);
    EXPECT_EQ(matches[0].trainIdx, 0);
}

// Whatever OpenCV's generator was left at, and on whichever thread, a pair gets the same
// matches. Unrelated random rows make the nearest neighbours depend on which buckets the
// tables probe.
TEST(MatchDescriptors, SameMatchesWhateverTheGeneratorWasLeftAt) {
    const DescriptorMatrix query = randomDescriptors(300, 5);
    const DescriptorMatrix train = randomDescriptors(400, 6);
    const MatchList first = matchDescriptors(query, train);
    for (const uint64 state : {uint64{7}, uint64{123456789}}) {
        cv::theRNG() = cv::RNG(state);
        MatchList again;
        std::thread([&] { again = matchDescriptors(query, train); }).join();
        const MatchList here = matchDescriptors(query, train);
        for (const MatchList* other : std::initializer_list<const MatchList*>{&again, &here}) {
            ASSERT_EQ(other->size(), first.size());
            for (std::size_t i = 0; i < first.size(); ++i) {
                EXPECT_EQ((*other)[i].queryIdx, first[i].queryIdx);
                EXPECT_EQ((*other)[i].trainIdx, first[i].trainIdx);
            }
        }
    }
}

// The later key point of a match, carried into the earlier frame by the true pair transform,
// lies within this many pixels of the earlier key point.
constexpr double kTrueMatchTolerance = 1.5;

int trueMatchesAfterFilter(const cv::Mat& earlierFrame, const cv::Mat& laterFrame, const cv::Mat& truth) {
    KeyPointList earlier = detectKeyPoints(earlierFrame);
    KeyPointList later = detectKeyPoints(laterFrame);
    MatchList matches = matchDescriptors(computeDescriptors(earlierFrame, earlier), computeDescriptors(laterFrame, later));
    filterMatches(matches, earlier, later, positionRadiusFor(earlierFrame.cols));
    cv::Mat_<double> pair;
    truth.convertTo(pair, CV_64F);
    int count = 0;
    for (const cv::DMatch& match : matches) {
        const cv::Point2f a = earlier.at(match.queryIdx).pt;
        const cv::Point2f b = later.at(match.trainIdx).pt;
        const double x = pair(0, 0) * b.x + pair(0, 1) * b.y + pair(0, 2);
        const double y = pair(1, 0) * b.x + pair(1, 1) * b.y + pair(1, 2);
        count += std::hypot(x - a.x, y - a.y) <= kTrueMatchTolerance;
    }
    return count;
}

// Six neighbouring pairs of two generated stacks at a typical working size. OpenCV's FLANN LSH
// matcher (20 tables, 10-bit keys, multi-probe level 2) kept 3307 true matches here; the search
// must keep at least 99% of that (it kept 3308).
TEST(MatchDescriptors, KeepsAsManyTrueMatchesAsTheFlannMatcherDid) {
    constexpr int kFlannTrueMatches = 3307;
    int count = 0;
    for (const unsigned seed : {1u, 2u}) {
        synth::FocusStackSettings settings;
        settings.width = 1200;
        settings.height = 800;
        settings.frames = 4;
        settings.seed = seed;
        const synth::FocusStack stack = synth::generateFocusStack(settings);
        for (int k = 1; k < settings.frames; ++k) {
            count += trueMatchesAfterFilter(stack.frames[k - 1], stack.frames[k],
                                            testsupport::truePair(stack.truths[k - 1], stack.truths[k]));
        }
    }
    EXPECT_GE(count, static_cast<int>(0.99 * kFlannTrueMatches));
}

}  // namespace
}  // namespace stackalign
