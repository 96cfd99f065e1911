// SPDX-License-Identifier: Apache-2.0
// The LSH search on hand-made descriptors whose differences from the query are placed on known
// key bits: which rows are candidates, the nearest among them, ties, empty sides, and the same
// results on several threads at once.
#include "correspondence/lsh_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace stackalign {
namespace {

constexpr int kBytes = 32;
constexpr int kBits = 8 * kBytes;
constexpr std::uint64_t kSeed = 99;

DescriptorMatrix randomDescriptors(int rows, std::uint64_t seed) {
    DescriptorMatrix descriptors(rows, kBytes, CV_8U);
    cv::RNG rng(seed);
    rng.fill(descriptors, cv::RNG::UNIFORM, 0, 256);
    return descriptors;
}

// Flips bit b of a row as the index numbers it: bit b % 64 of packed word b / 64.
void flipBit(cv::Mat row, int b) {
    std::uint64_t words[kLshDescriptorWords];
    std::memcpy(words, row.ptr(), kBytes);
    words[b / 64] ^= std::uint64_t{1} << (b % 64);
    std::memcpy(row.ptr(), words, kBytes);
}

// A train row made from the query by flipping `keyFlips` key bits of every table (`reachFlips`
// instead in table `reachTable`, when given) and `freeFlips` of the bits that no key uses,
// starting at the free bit `freeFrom`.
struct RowRecipe {
    int keyFlips = 0;
    int freeFlips = 0;
    int reachTable = -1;
    int reachFlips = 0;
    int freeFrom = 0;
};

int flipsOf(const RowRecipe& recipe) {
    const int keyTables = recipe.reachTable < 0 ? kLshTableCount : kLshTableCount - 1;
    const int reach = recipe.reachTable < 0 ? 0 : recipe.reachFlips;
    return recipe.keyFlips * keyTables + reach + recipe.freeFlips;
}

std::vector<int> freeBits(const std::vector<std::uint16_t>& keyBits) {
    std::vector<int> free;
    for (int b = 0; b < kBits; ++b) {
        if (std::find(keyBits.begin(), keyBits.end(), b) == keyBits.end()) free.push_back(b);
    }
    return free;
}

cv::Mat rowFrom(const cv::Mat& query, const RowRecipe& recipe) {
    const std::vector<std::uint16_t> keyBits = lshKeyBits(kSeed);
    const std::vector<int> free = freeBits(keyBits);
    cv::Mat row = query.clone();
    for (int t = 0; t < kLshTableCount; ++t) {
        const int flips = t == recipe.reachTable ? recipe.reachFlips : recipe.keyFlips;
        for (int j = 0; j < flips; ++j) flipBit(row, keyBits[t * kLshKeyBits + j]);
    }
    for (int j = 0; j < recipe.freeFlips; ++j) flipBit(row, free.at(recipe.freeFrom + j));
    return row;
}

struct SearchCase {
    std::string name;
    std::vector<RowRecipe> train;
    int nearestRow;  // -1: no candidate
};

class NearestCandidate : public ::testing::TestWithParam<SearchCase> {};

TEST_P(NearestCandidate, IsTheNearestRowInReachOfAProbe) {
    const SearchCase& c = GetParam();
    const DescriptorMatrix query = randomDescriptors(1, 5);
    DescriptorMatrix train(0, kBytes, CV_8U);
    for (const RowRecipe& recipe : c.train) train.push_back(rowFrom(query, recipe));

    const std::vector<LshNeighbour> nearest = nearestNeighbours(buildLshIndex(train, kSeed), query);
    ASSERT_EQ(nearest.size(), 1u);
    EXPECT_EQ(nearest[0].trainRow, c.nearestRow);
    const int distance = c.nearestRow >= 0 ? flipsOf(c.train[c.nearestRow]) : 0;
    EXPECT_EQ(nearest[0].distance, distance);
}

INSTANTIATE_TEST_SUITE_P(
    HandMade, NearestCandidate,
    ::testing::Values(
        SearchCase{"ExactCopyAtDistanceZero", {{0, 9}, {0, 0}, {1, 0}}, 1},
        SearchCase{"NearestOfSeveralCandidates", {{0, 10}, {2, 5}, {0, 3}, {1, 0}}, 2},
        SearchCase{"TieGoesToTheLowestRow", {{0, 9}, {0, 5, -1, 0, 0}, {0, 5, -1, 0, 20}}, 1},
        SearchCase{"TwoKeyBitsPerTableStillProbed", {{2, 0}}, 0},
        SearchCase{"NearerRowBeyondEveryProbeLoses", {{3, 0}, {2, 40}}, 1},
        SearchCase{"OneTableWithinReachSuffices", {{3, 0, 7, 2}}, 0},
        SearchCase{"NoRowWithinReach", {{3, 0}, {4, 10}, {3, 0, 7, 3}}, -1}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

// A plain reference: a row is a candidate when its key in some table, read bit by bit, differs
// from the query's in at most kLshProbeLevel bits; the nearest candidate wins, then the lowest.
LshNeighbour referenceNearest(const DescriptorMatrix& train, const cv::Mat& queryRow) {
    const std::vector<std::uint16_t> keyBits = lshKeyBits(kSeed);
    auto bitOf = [](const cv::Mat& row, int b) {
        std::uint64_t words[kLshDescriptorWords];
        std::memcpy(words, row.ptr(), kBytes);
        return (words[b / 64] >> (b % 64)) & 1u;
    };
    LshNeighbour best;
    for (int r = 0; r < train.rows; ++r) {
        bool candidate = false;
        for (int t = 0; t < kLshTableCount; ++t) {
            int differing = 0;
            for (int j = 0; j < kLshKeyBits; ++j) {
                const int b = keyBits[t * kLshKeyBits + j];
                differing += bitOf(train.row(r), b) != bitOf(queryRow, b);
            }
            candidate = candidate || differing <= kLshProbeLevel;
        }
        if (!candidate) continue;
        const int distance = static_cast<int>(cv::norm(train.row(r), queryRow, cv::NORM_HAMMING));
        if (best.trainRow < 0 || distance < best.distance) best = {r, distance};
    }
    return best;
}

// Unrelated random rows: against two train rows many queries find no candidate, against 150
// nearly all find several.
TEST(LshIndex, AgreesWithAPlainSearchOnRandomRows) {
    const DescriptorMatrix query = randomDescriptors(120, 2);
    int withoutCandidate = 0;
    for (const int trainRows : {2, 150}) {
        const DescriptorMatrix train = randomDescriptors(trainRows, 1);
        const std::vector<LshNeighbour> nearest = nearestNeighbours(buildLshIndex(train, kSeed), query);
        ASSERT_EQ(nearest.size(), 120u);
        for (int q = 0; q < query.rows; ++q) {
            const LshNeighbour expected = referenceNearest(train, query.row(q));
            EXPECT_EQ(nearest[q].trainRow, expected.trainRow) << trainRows << " " << q;
            EXPECT_EQ(nearest[q].distance, expected.distance) << trainRows << " " << q;
            withoutCandidate += expected.trainRow < 0;
        }
    }
    EXPECT_GT(withoutCandidate, 0);
    EXPECT_LT(withoutCandidate, query.rows);
}

TEST(LshIndex, KeyBitsAreFixedBySeedAndNoTwoTablesShareOne) {
    const std::vector<std::uint16_t> bits = lshKeyBits(kSeed);
    EXPECT_EQ(lshKeyBits(kSeed), bits);
    EXPECT_NE(lshKeyBits(kSeed + 1), bits);
    ASSERT_EQ(bits.size(), static_cast<std::size_t>(kLshTableCount * kLshKeyBits));
    const std::set<std::uint16_t> distinct(bits.begin(), bits.end());
    EXPECT_EQ(distinct.size(), bits.size());
    EXPECT_LT(*distinct.rbegin(), kBits);
}

TEST(LshIndex, EmptySides) {
    const DescriptorMatrix rows = randomDescriptors(3, 4);
    const std::vector<LshNeighbour> noTrain = nearestNeighbours(buildLshIndex(DescriptorMatrix(), kSeed), rows);
    ASSERT_EQ(noTrain.size(), 3u);
    for (const LshNeighbour& n : noTrain) EXPECT_EQ(n.trainRow, -1);
    EXPECT_TRUE(nearestNeighbours(buildLshIndex(rows, kSeed), DescriptorMatrix(0, kBytes, CV_8U)).empty());
}

TEST(LshIndex, RefusesRowsOfAnotherWidth) {
    EXPECT_THROW(buildLshIndex(DescriptorMatrix(4, 16, CV_8U, cv::Scalar(1)), kSeed), cv::Exception);
}

// Four searches at once, each with its own index, give what one search alone gives.
TEST(LshIndex, SameResultsOnSeveralThreadsAtOnce) {
    const DescriptorMatrix train = randomDescriptors(1000, 8);
    DescriptorMatrix query = randomDescriptors(1000, 9);
    train.rowRange(0, 400).copyTo(query.rowRange(300, 700));
    auto search = [&] { return nearestNeighbours(buildLshIndex(train, kSeed), query); };
    const std::vector<LshNeighbour> alone = search();

    std::vector<std::vector<LshNeighbour>> together(4);
    std::vector<std::thread> threads;
    for (auto& result : together) threads.emplace_back([&result, &search] { result = search(); });
    for (std::thread& thread : threads) thread.join();
    for (const auto& result : together) {
        ASSERT_EQ(result.size(), alone.size());
        for (std::size_t q = 0; q < alone.size(); ++q) {
            EXPECT_EQ(result[q].trainRow, alone[q].trainRow) << q;
            EXPECT_EQ(result[q].distance, alone[q].distance) << q;
        }
    }
    EXPECT_EQ(alone[300].trainRow, 0);
    EXPECT_EQ(alone[699].trainRow, 399);
}

}  // namespace
}  // namespace stackalign
