// SPDX-License-Identifier: Apache-2.0
// Placing every frame from all the measured pairs at once: a plain chain as its product, pairs
// further apart averaging the chain's errors, a contradicting pair set aside, frames that no
// pair reaches hung on their fallback, and all of it onto a reference other than frame 0.
#include "geometry/chaining.h"
#include "geometry/pair_transforms.h"
#include "geometry/stack_solve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace stackalign {
namespace {

const cv::Size kSize(800, 600);

// Frame k's true map onto frame 0: a similarity drifting in scale, turn and shift.
cv::Matx33d truthOf(int k) {
    const double s = std::pow(1.004, k), angle = 0.001 * k;
    return {s * std::cos(angle), -s * std::sin(angle), 1.5 * k, s * std::sin(angle), s * std::cos(angle), -0.7 * k,
            0, 0, 1};
}

cv::Mat matOf(const cv::Matx33d& m) {
    return cv::Mat(cv::Matx23f(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2)));
}

// The true map of `later` onto `earlier`, its shift moved by `error` pixels.
cv::Mat pairOf(int earlier, int later, cv::Point2d error = {}) {
    cv::Matx33d m = truthOf(earlier).inv() * truthOf(later);
    m(0, 2) += error.x;
    m(1, 2) += error.y;
    return matOf(m);
}

std::vector<cv::Mat> identities(int frames) { return std::vector<cv::Mat>(frames, identityTransform()); }

double errorOf(const StackSolution& solution, int k) {
    return cornerDistance(solution.transforms.at(k), matOf(truthOf(k)), kSize);
}

TEST(SolveStack, PlacesAPlainChainAsTheProductOfItsPairs) {
    const int frames = 6;
    std::vector<PairMeasurement> pairs;
    Transform chained = identityTransform();
    std::vector<Transform> chain{chained};
    for (int k = 1; k < frames; ++k) {
        pairs.push_back({k - 1, k, pairOf(k - 1, k, {0.3 * (k % 2 ? 1 : -1), 0.1})});
        chained = composeTransform(pairs.back().pair, chained, 1.0f);
        chain.push_back(chained);
    }
    const StackSolution solution = solveStack(frames, pairs, identities(frames), std::vector<cv::Size>(frames, kSize));
    ASSERT_EQ(solution.transforms.size(), chain.size());
    for (int k = 0; k < frames; ++k) {
        EXPECT_LT(cornerDistance(solution.transforms[k], chain[k], kSize), 1e-3) << "frame " << k;
        EXPECT_TRUE(solution.placed[k]);
    }
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        EXPECT_TRUE(solution.kept[p]);
        EXPECT_LT(solution.pairResidual[p], 1e-3);
    }
}

// Every pair errs by the same amount: along a chain of neighbours it adds up with every frame;
// with pairs two and four frames apart erring no more, the far frames come out far closer.
TEST(SolveStack, PairsFurtherApartKeepTheChainsErrorFromAddingUp) {
    const int frames = 21;
    const cv::Point2d error(0.05, -0.04);
    std::vector<PairMeasurement> neighbours, all;
    for (int k = 1; k < frames; ++k) {
        neighbours.push_back({k - 1, k, pairOf(k - 1, k, error)});
        for (int gap : {1, 2, 4})
            if (k >= gap) all.push_back({k - gap, k, pairOf(k - gap, k, error)});
    }
    const std::vector<cv::Size> sizes(frames, kSize);
    const StackSolution chain = solveStack(frames, neighbours, identities(frames), sizes);
    const StackSolution solved = solveStack(frames, all, identities(frames), sizes);
    EXPECT_GT(errorOf(chain, frames - 1), 1.0);
    EXPECT_LT(errorOf(solved, frames - 1), 0.5 * errorOf(chain, frames - 1));
    for (bool kept : solved.kept) EXPECT_TRUE(kept);
}

// Every pair's shift errs by the same amount: weighed more in the shifts, the pairs four frames
// apart keep that error from adding up further than with equal weights. Given a scale error of
// their own as well, they leave the scales as equal weights place them.
TEST(SolveStack, AShiftWeightWeighsAPairInTheShiftsAlone) {
    const int frames = 21;
    const std::vector<cv::Size> sizes(frames, kSize);
    const auto solve = [&](double skipShiftWeight, double skipScaleError) {
        std::vector<PairMeasurement> pairs;
        for (int k = 1; k < frames; ++k)
            for (int gap : {1, 4}) {
                if (k < gap) continue;
                cv::Mat pair = pairOf(k - gap, k, {0.05, -0.04});
                if (gap > 1) pair(cv::Rect(0, 0, 2, 2)) *= 1.0 + skipScaleError;
                pairs.push_back({k - gap, k, pair, gap > 1 ? skipShiftWeight : 1.0});
            }
        return solveStack(frames, pairs, identities(frames), sizes);
    };
    EXPECT_LT(errorOf(solve(16.0, 0.0), frames - 1), 0.85 * errorOf(solve(1.0, 0.0), frames - 1));

    const StackSolution plain = solve(1.0, 1e-4), weighted = solve(16.0, 1e-4);
    for (int k = 0; k < frames; ++k)
        for (const cv::Point linear : {cv::Point(0, 0), cv::Point(0, 1)})
            EXPECT_EQ(weighted.transforms[k].at<float>(linear), plain.transforms[k].at<float>(linear)) << "frame " << k;
}

// One pair 30 px off among consistent ones, noisy by a few hundredths: it is not kept and moves
// no frame by more than the noise.
TEST(SolveStack, SetsAsideAPairTheOthersContradict) {
    const int frames = 10;
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<PairMeasurement> pairs;
    for (int k = 1; k < frames; ++k)
        for (int gap : {1, 2})
            if (k >= gap) pairs.push_back({k - gap, k, pairOf(k - gap, k, {noise(random), noise(random)})});
    const std::size_t wrong = 7;
    pairs[wrong].pair = pairOf(pairs[wrong].earlier, pairs[wrong].later, {30.0, 0.0});
    const StackSolution solution = solveStack(frames, pairs, identities(frames), std::vector<cv::Size>(frames, kSize));
    for (std::size_t p = 0; p < pairs.size(); ++p) EXPECT_EQ(solution.kept[p], p != wrong) << "pair " << p;
    EXPECT_GT(solution.pairResidual[wrong], 25.0);
    for (int k = 0; k < frames; ++k) {
        EXPECT_LT(errorOf(solution, k), 0.2) << "frame " << k;
        EXPECT_LT(solution.frameResidual[k], 0.2) << "frame " << k;
    }
}

// Frame 3 fits nothing: a pair that skips it places frame 4 and those after it; frame 3 itself
// hangs on its fallback after frame 2 and is not placed. Frames 6 and 7 fit each other but
// nothing before them: frame 6 hangs on its fallback after frame 5, frame 7 on frame 6.
TEST(SolveStack, HangsFramesThatNoPairReachesOnTheirFallback) {
    const int frames = 8;
    std::vector<PairMeasurement> pairs{{0, 1, pairOf(0, 1)}, {1, 2, pairOf(1, 2)}, {2, 4, pairOf(2, 4)},
                                       {4, 5, pairOf(4, 5)}, {6, 7, pairOf(6, 7)}};
    std::vector<cv::Mat> fallback = identities(frames);
    fallback[6] = pairOf(5, 6, {10.0, 0.0});
    const StackSolution solution = solveStack(frames, pairs, fallback, std::vector<cv::Size>(frames, kSize));
    for (int k : {0, 1, 2, 4, 5}) {
        EXPECT_TRUE(solution.placed[k]) << "frame " << k;
        EXPECT_LT(errorOf(solution, k), 1e-3) << "frame " << k;
    }
    EXPECT_FALSE(solution.placed[3]);
    EXPECT_EQ(solution.anchor, (std::vector<int>{0, 0, 0, 3, 0, 0, 6, 6}));
    EXPECT_LT(cornerDistance(solution.transforms[3], solution.transforms[2], kSize), 1e-4);  // unmoved against 2
    for (int k : {6, 7}) {
        EXPECT_FALSE(solution.placed[k]) << "frame " << k;
        // the fallback's 10 px, carried through frame 5's scale
        EXPECT_NEAR(errorOf(solution, k), 10.0 * std::pow(1.004, 5), 1e-2) << "frame " << k;
    }
}

// Frame k's true map onto frame r.
cv::Mat truthOnto(int r, int k) { return matOf(truthOf(r).inv() * truthOf(k)); }

cv::Matx33d homogeneous(const cv::Mat& transform) {
    const cv::Matx23d m(transform);
    return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0, 0, 1};
}

// With another frame fixed, every frame lands on it as the frames placed on frame 0 land on
// frame 0: the pairs are the same, only the frame they are drawn in differs. The reference's own
// transform is the identity, exactly, and every frame is placed against it.
TEST(SolveStack, PlacesEveryFrameOnTheReferenceItIsGiven) {
    const int frames = 9;
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<PairMeasurement> pairs;
    for (int k = 1; k < frames; ++k)
        for (int gap : {1, 4})
            if (k >= gap) pairs.push_back({k - gap, k, pairOf(k - gap, k, {noise(random), noise(random)})});
    const std::vector<cv::Size> sizes(frames, kSize);
    const StackSolution onZero = solveStack(frames, pairs, identities(frames), sizes);
    for (int reference : {0, 4, 8}) {
        const StackSolution solution = solveStack(frames, pairs, identities(frames), sizes, reference);
        EXPECT_EQ(cv::norm(solution.transforms.at(reference), identityTransform(), cv::NORM_INF), 0.0) << reference;
        const cv::Matx33d zeroOntoReference = homogeneous(onZero.transforms[reference]).inv();
        for (int k = 0; k < frames; ++k) {
            SCOPED_TRACE("reference " + std::to_string(reference) + ", frame " + std::to_string(k));
            EXPECT_TRUE(solution.placed[k]);
            EXPECT_EQ(solution.anchor[k], reference);
            const cv::Matx33d rebased = zeroOntoReference * homogeneous(onZero.transforms[k]);
            EXPECT_LT(cornerDistance(solution.transforms[k], matOf(rebased), kSize), 2e-3);
            EXPECT_LT(cornerDistance(solution.transforms[k], truthOnto(reference, k), kSize), 0.3);
        }
    }
}

// The stack of HangsFramesThatNoPairReachesOnTheirFallback drawn on frame 5, and on frame 7.
// On frame 5, frame 3 before it hangs on frame 4, unmoved against it; frames 6 and 7 after it
// hang on frame 5 as before. On frame 7, which only frame 6 is linked to, the frames before them
// hang on frame 6 by the inverse of the fallback between 5 and 6, 10 px off, and frame 3 on
// frame 4 again.
TEST(SolveStack, HangsFramesThatNoPairLinksToTheReferenceOnTheReferencesSide) {
    const int frames = 8;
    std::vector<PairMeasurement> pairs{{0, 1, pairOf(0, 1)}, {1, 2, pairOf(1, 2)}, {2, 4, pairOf(2, 4)},
                                       {4, 5, pairOf(4, 5)}, {6, 7, pairOf(6, 7)}};
    std::vector<cv::Mat> fallback = identities(frames);
    fallback[6] = pairOf(5, 6, {10.0, 0.0});
    const std::vector<cv::Size> sizes(frames, kSize);
    const auto errorOnto = [](const StackSolution& solution, int reference, int k) {
        return cornerDistance(solution.transforms.at(k), truthOnto(reference, k), kSize);
    };

    const StackSolution onFive = solveStack(frames, pairs, fallback, sizes, 5);
    EXPECT_EQ(onFive.anchor, (std::vector<int>{5, 5, 5, 3, 5, 5, 6, 6}));
    EXPECT_EQ(onFive.placed, (std::vector<bool>{true, true, true, false, true, true, false, false}));
    for (int k : {0, 1, 2, 4, 5}) EXPECT_LT(errorOnto(onFive, 5, k), 1e-3) << "frame " << k;
    EXPECT_LT(cornerDistance(onFive.transforms[3], onFive.transforms[4], kSize), 1e-4);  // unmoved against 4
    for (int k : {6, 7}) EXPECT_NEAR(errorOnto(onFive, 5, k), 10.0, 1e-2) << "frame " << k;

    const StackSolution onSeven = solveStack(frames, pairs, fallback, sizes, 7);
    EXPECT_EQ(onSeven.anchor, (std::vector<int>{5, 5, 5, 3, 5, 5, 7, 7}));
    EXPECT_EQ(onSeven.placed, (std::vector<bool>{false, false, false, false, false, false, true, true}));
    EXPECT_LT(errorOnto(onSeven, 7, 6), 1e-3);
    EXPECT_EQ(cv::norm(onSeven.transforms[7], identityTransform(), cv::NORM_INF), 0.0);
    // the fallback's 10 px in frame 5, carried onto frame 7 by the scale between them
    for (int k : {0, 1, 2, 4, 5})
        EXPECT_NEAR(errorOnto(onSeven, 7, k), 10.0 / std::pow(1.004, 2), 1e-2) << "frame " << k;
    EXPECT_LT(cornerDistance(onSeven.transforms[3], onSeven.transforms[4], kSize), 1e-4);
}

TEST(SolveStack, ASingleFrameIsFrameZero) {
    const StackSolution solution = solveStack(1, {}, identities(1), {kSize});
    ASSERT_EQ(solution.transforms.size(), 1u);
    EXPECT_EQ(cv::norm(solution.transforms[0], identityTransform(), cv::NORM_INF), 0.0);
    EXPECT_TRUE(solution.placed[0]);
}

}  // namespace
}  // namespace stackalign
