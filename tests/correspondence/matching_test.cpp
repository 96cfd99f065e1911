// Matching of hand-made binary descriptor matrices: exact copies, index sides, empty sides
// and query rows that no hash bucket connects to any train row.
#include "correspondence/matching.h"

#include <gtest/gtest.h>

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

// The hash tables are drawn from OpenCV's generator; whatever that generator was left at, and on
// whichever thread, a pair gets the same matches. Unrelated random rows make the nearest
// neighbours depend on which buckets the tables probe.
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

}  // namespace
}  // namespace stackalign
