// SPDX-License-Identifier: Apache-2.0
// Scale-and-shift estimation: the least-squares fit on worked numbers, the robust loop on
// synthetic correspondences with outliers, and the cases that must give the identity; the
// similarity estimate of turning correspondences.
#include "geometry/pair_transforms.h"
#include "geometry/scale_shift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace stackalign {
namespace {

// The tests build correspondences from a known model, pass them to the estimators and compare what
// comes back with that model. A model maps a point q of the second (later) list onto its partner p
// in the first (earlier) list as p = s * q + t, so expected shifts have the opposite sign to a
// shift applied to the later points. The first tests call the fit and the sampling loop on plain
// point lists; the later ones go through matches and key point lists and expect a 2 x 3 pair
// transform. Where a test reads the found flag, it first sets it to the opposite of what it
// expects, so a call that leaves the flag alone fails. Test data come from generators with fixed
// seeds, which makes the points repeatable.
struct Model {
    float s;
    float tx;
    float ty;
};

cv::Point2f mapped(const Model& model, cv::Point2f q) {
    return {model.s * q.x + model.tx, model.s * q.y + model.ty};
}

// The result must be a 3 x 1 single-precision column holding s, tx and ty in that order. The shape
// and type are asserted before any element is read, since at<float> on another layout would read
// wrong memory. A failed assertion leaves this helper but not the test that called it.
void expectModel(const ScaleShift& result, const Model& expected, float tolerance) {
    ASSERT_EQ(result.rows, 3);
    ASSERT_EQ(result.cols, 1);
    ASSERT_EQ(result.type(), CV_32F);
    EXPECT_NEAR(result.at<float>(0), expected.s, tolerance);
    EXPECT_NEAR(result.at<float>(1), expected.tx, tolerance);
    EXPECT_NEAR(result.at<float>(2), expected.ty, tolerance);
}

// A tolerance of zero demands exactly 1, 0, 0, so a fit that merely comes close to the identity
// does not pass.
void expectIdentity(const ScaleShift& result) { expectModel(result, {1.0f, 0.0f, 0.0f}, 0.0f); }

// Largest distance between where two models put the corners of a width x height frame.
float cornerError(const ScaleShift& result, const Model& truth, float width, float height) {
    const Model found{result.at<float>(0), result.at<float>(1), result.at<float>(2)};
    float worst = 0.0f;
    // Four corners are enough: the difference of two scale-and-shift models is linear in the
    // position plus a constant, so its length over the frame is largest at a corner. This turns
    // errors in s and in the shift into one figure in pixels; a scale error of 0.0001 alone moves
    // the far corner of a 1000 x 1000 frame by about 0.14.
    for (cv::Point2f corner : {cv::Point2f(0, 0), cv::Point2f(width, 0), cv::Point2f(0, height),
                               cv::Point2f(width, height)}) {
        const cv::Point2f d = mapped(found, corner) - mapped(truth, corner);
        worst = std::max(worst, std::hypot(d.x, d.y));
    }
    return worst;
}

// The generator is taken by reference and advances, so later draws in the same test continue its
// sequence instead of repeating these coordinates.
PointList randomPoints(int n, std::mt19937& rng, float extent) {
    std::uniform_real_distribution<float> coordinate(0.0f, extent);
    PointList points;
    for (int k = 0; k < n; ++k) {
        points.emplace_back(coordinate(rng), coordinate(rng));
    }
    return points;
}

// Correspondences that follow truth exactly: p_k = truth(q_k).
void exactCorrespondences(const PointList& second, const Model& truth, PointList& first) {
    first.clear();
    for (cv::Point2f q : second) {
        first.push_back(mapped(truth, q));
    }
}

struct ThresholdCase {
    int rows;
    int threshold;
};

class InlierThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(InlierThreshold, IsRowsOverTwoThousandPlusOne) {
    EXPECT_EQ(inlierThresholdFor(GetParam().rows), GetParam().threshold);
}

// The cases sit on both sides of a step of the integer division: 1999 / 2000 + 1 = 1, 2000 / 2000
// + 1 = 2 and 4000 / 2000 + 1 = 3. Even a single row gives a threshold of 1, not 0.
INSTANTIATE_TEST_SUITE_P(Heights, InlierThreshold,
                         ::testing::Values(ThresholdCase{1, 1}, ThresholdCase{1999, 1},
                                           ThresholdCase{2000, 2}, ThresholdCase{4000, 3}));

const PointList kWorkedFirst{{1.0f, 2.0f}, {3.0f, 4.0f}};
const PointList kWorkedSecond{{2.0f, 3.0f}, {4.0f, 5.0f}};

TEST(FitScaleShift, WorkedMatricesAreExact) {
    // The arguments are sums over the later points (2, 3) and (4, 5): squares 4 + 9 + 16 + 25 =
    // 54, x 6, y 8, and the count 2. The normal matrix is [54 6 8; 6 2 0; 8 0 2]. The result is
    // its inverse times D = 2 * 54 - 6 * 6 - 8 * 8 = 8, which leaves the division for later and
    // keeps these entries whole.
    const cv::Mat inverse = makeScaledInverse(54.0f, 6.0f, 8.0f, 2);
    const cv::Mat expectedInverse = (cv::Mat_<float>(3, 3) << 2, -6, -8, -6, 22, 24, -8, 24, 36);
    ASSERT_EQ(inverse.type(), CV_32F);
    EXPECT_EQ(cv::norm(inverse, expectedInverse, cv::NORM_INF), 0.0);

    // The entries are the sum of p . q, (2 + 6) + (12 + 20) = 40, and the sums of the earlier x
    // and y, 4 and 6. Multiplying by the first row of the scaled inverse gives 2 * 40 - 6 * 4 - 8
    // * 6 = 8, and 8 / D = 1 is the scale; the other rows give -8 / 8 = -1 for both shifts.
    const cv::Mat rightHandSide = makeRightHandSide(kWorkedSecond, kWorkedFirst);
    const cv::Mat expectedRightHandSide = (cv::Mat_<float>(3, 1) << 40, 4, 6);
    ASSERT_EQ(rightHandSide.type(), CV_32F);
    EXPECT_EQ(cv::norm(rightHandSide, expectedRightHandSide, cv::NORM_INF), 0.0);
}

struct FitCase {
    PointList first;
    PointList second;
    Model expected;
    float tolerance;
};

class Fit : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fit, SolvesTheLeastSquaresProblem) {
    expectModel(fitScaleShift(GetParam().first, GetParam().second), GetParam().expected,
                GetParam().tolerance);
}

PointList distinctPoints(int n) {
    // A fresh generator with the same seed on each call makes equal calls return equal lists. The
    // fit cases rely on this: two separate calls for 50 points stand for the same points in both
    // images.
    std::mt19937 rng(3);
    return randomPoints(n, rng, 500.0f);
}

PointList shifted(const PointList& points, cv::Point2f shift) {
    PointList result;
    for (cv::Point2f p : points) {
        result.push_back(p + shift);
    }
    return result;
}

// The two small cases have sums that single precision holds exactly, so they are compared with
// zero tolerance; the larger ones allow for rounding. In the second case the earlier points are
// twice the later ones, hence s = 2 without a shift. In the last, the later points are moved by
// (3, -2), so mapping them back takes (-3, 2).
INSTANTIATE_TEST_SUITE_P(
    Cases, Fit,
    ::testing::Values(FitCase{kWorkedFirst, kWorkedSecond, {1.0f, -1.0f, -1.0f}, 0.0f},
                      FitCase{kWorkedFirst, {{0.5f, 1.0f}, {1.5f, 2.0f}}, {2.0f, 0.0f, 0.0f}, 0.0f},
                      FitCase{distinctPoints(50), distinctPoints(50), {1.0f, 0.0f, 0.0f}, 1e-3f},
                      FitCase{distinctPoints(100), shifted(distinctPoints(100), {3.0f, -2.0f}),
                              {1.0f, -3.0f, 2.0f}, 1e-3f}));

TEST(FitScaleShift, ShiftedPointsAreMappedBack) {
    const PointList first = distinctPoints(100);
    const PointList second = shifted(first, {3.0f, -2.0f});
    const ScaleShift model = fitScaleShift(first, second);
    const Model found{model.at<float>(0), model.at<float>(1), model.at<float>(2)};
    for (std::size_t k = 0; k < first.size(); ++k) {
        // This checks where the points land and not the parameters, as small errors in scale and
        // shift can offset each other or add up at a point.
        const cv::Point2f d = mapped(found, second[k]) - first[k];
        EXPECT_LT(std::hypot(d.x, d.y), 0.01f) << "point " << k;
    }
}

TEST(RansacScaleShift, RecoversModelDespiteThirtyPercentOutliers) {
    const Model truth{1.02f, 3.5f, -2.25f};
    std::mt19937 rng(17);
    PointList second = randomPoints(200, rng, 1000.0f);
    PointList first;
    exactCorrespondences(second, truth, first);
    std::vector<int> order(200);
    std::iota(order.begin(), order.end(), 0);
    // Shuffling all the indices and taking the first 60 picks 60 different correspondences, so
    // exactly 30 percent are replaced. Drawing indices independently could hit one twice and leave
    // fewer outliers.
    std::shuffle(order.begin(), order.end(), rng);
    std::uniform_real_distribution<float> coordinate(0.0f, 1000.0f);
    for (int k = 0; k < 60; ++k) {
        first[order[k]] = {coordinate(rng), coordinate(rng)};
    }

    bool found = false;
    const ScaleShift result = ransacScaleShift(first, second, 1, &found);
    EXPECT_TRUE(found);
    EXPECT_LT(cornerError(result, truth, 1000.0f, 1000.0f), 0.05f);
}

// A pixel is the consensus's threshold at this size: correspondences 1.25 pixels off lie beyond
// it from the exact model, and a sample of two exact correspondences gives the exact model back.
// (A sample of an exact and an off one can win now and then: its model may err by about half the
// offset everywhere and so keep every exact correspondence too.) With a threshold that takes the
// off ones in, no draw gives it back.
TEST(RansacScaleShift, CorrespondencesBeyondThePixelOfTheThresholdAreLeftOutOfTheRefit) {
    const Model truth{1.004f, 2.5f, -1.75f};
    constexpr int kExact = 20, kOff = 3, kSeeds = 20;
    constexpr float kOffBy = 1.25f;
    int exact = 0;
    for (unsigned seed = 1; seed <= kSeeds; ++seed) {
        std::mt19937 rng(seed);
        PointList second = randomPoints(kExact + kOff, rng, 640.0f);
        PointList first;
        exactCorrespondences(second, truth, first);
        for (int k = kExact; k < kExact + kOff; ++k) first[k].x += kOffBy;
        bool found = false;
        const ScaleShift result = ransacScaleShift(first, second, inlierThresholdFor(480), &found, seed);
        EXPECT_TRUE(found) << "seed " << seed;
        exact += cornerError(result, truth, 640.0f, 480.0f) < 0.01f;
    }
    EXPECT_GE(exact, kSeeds * 8 / 10) << exact;
}

// Noisy correspondences, so that the refit depends on which samples are drawn.
void noisyCorrespondences(unsigned seed, PointList& first, PointList& second) {
    std::mt19937 rng(seed);
    second = randomPoints(150, rng, 1000.0f);
    exactCorrespondences(second, Model{0.99f, 4.0f, -3.0f}, first);
    std::normal_distribution<float> noise(0.0f, 0.6f);
    // The noise goes onto the earlier points alone, with a standard deviation of 0.6 pixels along
    // each axis, so no single model fits all the pairs exactly.
    for (cv::Point2f& p : first) p += cv::Point2f(noise(rng), noise(rng));
}

// Pairs are estimated on several threads at once: each estimate must draw its own samples, the
// same as when it runs alone, and leave the C library's generator to its caller.
TEST(RansacScaleShift, SeededEstimatesDoNotDependOnOtherThreadsNorDisturbTheCaller) {
    constexpr int kPairs = 8;
    std::vector<PointList> firsts(kPairs), seconds(kPairs);
    std::vector<cv::Mat> alone(kPairs), together(kPairs);
    for (int p = 0; p < kPairs; ++p) {
        // Each pair has its own data seed and its own sampling seed, 4242 + p, which the threaded
        // run below uses again. These reference results are finished before the C library's
        // generator is seeded, so they have no part in that check.
        noisyCorrespondences(100 + p, firsts[p], seconds[p]);
        alone[p] = ransacScaleShift(firsts[p], seconds[p], 1, nullptr, 4242u + p);
    }

    std::srand(7);
    const int expectedFirst = std::rand();
    // Seeding again rewinds the sequence, so the next value must again be expectedFirst unless
    // something draws from or reseeds the generator in between.
    std::srand(7);
    std::vector<std::thread> threads;
    // The index p is captured by value because the loop changes it while the threads run; by
    // reference, a thread could read another pair's index. Each thread writes its own element of
    // together, which was sized beforehand, so no lock is needed.
    for (int p = 0; p < kPairs; ++p)
        threads.emplace_back([&, p] { together[p] = ransacScaleShift(firsts[p], seconds[p], 1, nullptr, 4242u + p); });
    // All threads must be joined before together is read, and before the vector is destroyed,
    // because destroying a joinable std::thread ends the program.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(std::rand(), expectedFirst) << "the caller's sequence goes on where it was";
    for (int p = 0; p < kPairs; ++p) EXPECT_EQ(cv::norm(alone[p], together[p], cv::NORM_INF), 0.0) << "pair " << p;
}

TEST(RansacScaleShift, FourCorrespondencesAreEnoughToSample) {
    const Model truth{0.99f, -4.0f, 6.0f};
    // Four is the smallest count that yields a model here; the identity cases below show that
    // three exact correspondences do not.
    const PointList second{{10, 20}, {300, 40}, {150, 250}, {400, 380}};
    PointList first;
    exactCorrespondences(second, truth, first);
    bool found = false;
    const ScaleShift result = ransacScaleShift(first, second, 1, &found);
    EXPECT_TRUE(found);
    expectModel(result, truth, 1e-3f);
}

struct IdentityCase {
    int count;
    int threshold;
};

class IdentityWithoutModel : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityWithoutModel, EvenForPerfectCorrespondences) {
    // The true model differs from the identity, so an exact identity can come only from giving up
    // and not from a fit to these points.
    const Model truth{1.01f, 2.0f, -3.0f};
    std::mt19937 rng(23);
    const PointList second = randomPoints(GetParam().count, rng, 800.0f);
    PointList first;
    exactCorrespondences(second, truth, first);
    bool found = true;
    expectIdentity(ransacScaleShift(first, second, GetParam().threshold, &found));
    EXPECT_FALSE(found);
}

// The first four cases have too few correspondences, the empty list among them. The last two have
// plenty, all exact, but a threshold of 10 or 25, and must give up as well.
INSTANTIATE_TEST_SUITE_P(TooFewOrThresholdTooHigh, IdentityWithoutModel,
                         ::testing::Values(IdentityCase{0, 1}, IdentityCase{1, 1},
                                           IdentityCase{2, 1}, IdentityCase{3, 1},
                                           IdentityCase{50, 10}, IdentityCase{50, 25}));

// Whole-number points that all share one key point of the later image make every sample fit
// divide by zero; no such fit may become the result.
TEST(RansacScaleShift, CoincidentLaterPointsGiveTheIdentity) {
    const PointList first{{1, 1}, {40, 7}, {90, 300}, {250, 60}, {12, 500}, {600, 600}};
    // With both sample points at (20, 30), the divisor is D = 2 * 2600 - 40 * 40 - 60 * 60 = 5200
    // - 1600 - 3600 = 0. Whole numbers of this size make that zero exact instead of a small
    // rounding remainder.
    const PointList second(first.size(), cv::Point2f(20.0f, 30.0f));
    bool found = true;
    const ScaleShift result = ransacScaleShift(first, second, 1, &found);
    EXPECT_FALSE(found);
    expectIdentity(result);
}

// Half the correspondences share one later key point; samples drawn among them fit with D == 0,
// yet the result is the finite model of the other half.
TEST(RansacScaleShift, SharedKeyPointSamplesNeverGiveANonFiniteResult) {
    const Model truth{1.005f, -1.5f, 2.5f};
    std::mt19937 rng(29);
    PointList second = randomPoints(12, rng, 600.0f);
    PointList first;
    exactCorrespondences(second, truth, first);
    const PointList sharedFirst = randomPoints(12, rng, 600.0f);
    for (cv::Point2f p : sharedFirst) {
        // Rounding to whole pixels keeps the sums of a shared-point sample whole, as in the
        // previous test. The true model sends the shared point (100, 200) to (99, 203.5), so these
        // random partners support it only if they happen to lie near there.
        first.push_back({std::round(p.x), std::round(p.y)});
        second.emplace_back(100.0f, 200.0f);
    }
    bool found = false;
    const ScaleShift result = ransacScaleShift(first, second, 1, &found);
    EXPECT_TRUE(cv::checkRange(result));
    EXPECT_TRUE(found);
    expectModel(result, truth, 1e-3f);
}

// Points in general position: no two-point model brings any third correspondence within the
// largest threshold, so every sweep runs without support.
TEST(RansacScaleShift, NoConsensusGivesTheIdentity) {
    const PointList first{{0, 0}, {500, 30}, {120, 410}, {330, 260}, {60, 170}};
    const PointList second{{10, 480}, {250, 20}, {470, 300}, {90, 90}, {380, 420}};
    for (std::size_t i = 0; i + 1 < first.size(); ++i) {
        for (std::size_t j = 0; j < first.size(); ++j) {
            if (j == i) {
                continue;
            }
            // Two correspondences give four equations for three unknowns, so this is a
            // least-squares compromise that need not pass through even its own two points.
            const ScaleShift model = fitScaleShift({first[i], first[j]}, {second[i], second[j]});
            const Model m{model.at<float>(0), model.at<float>(1), model.at<float>(2)};
            for (std::size_t k = 0; k + 1 < first.size(); ++k) {
                if (k == i || k == j) {
                    continue;
                }
                const cv::Point2f d = mapped(m, second[k]) - first[k];
                // The squared distance is compared, so 9 means a miss of at least 3 pixels. The
                // test stops here if the data break this, because an identity result below would
                // then prove nothing about missing consensus.
                ASSERT_GE(d.dot(d), 9.0f) << "precondition: data must have no consensus";
            }
        }
    }
    bool found = true;
    expectIdentity(ransacScaleShift(first, second, 1, &found));
    EXPECT_FALSE(found);
}

TEST(EstimateScaleShift, BuildsPairTransformFromQueryAndTrainKeyPoints) {
    const Model truth{1.01f, 4.0f, -3.0f};
    std::mt19937 rng(31);
    const PointList laterPoints = randomPoints(30, rng, 700.0f);
    // Key point k of the later image corresponds to key point 29 - k of the earlier image.
    KeyPointList later;
    KeyPointList earlier(30);
    MatchList matches;
    for (int k = 0; k < 30; ++k) {
        later.emplace_back(laterPoints[k], 31.0f);
        earlier[29 - k] = cv::KeyPoint(mapped(truth, laterPoints[k]), 31.0f);
        // A match holds the earlier image's index first and the later one's second; k = 0 joins
        // earlier point 29 to later point 0. The reversed order makes pairing by list position
        // fail, so the points have to be looked up through the matches.
        matches.emplace_back(29 - k, k, 5.0f);
    }
    bool found = false;
    const cv::Mat pair = estimateScaleShift(matches, earlier, later, 1, &found);
    EXPECT_TRUE(found);
    ASSERT_EQ(pair.rows, 2);
    ASSERT_EQ(pair.cols, 3);
    ASSERT_EQ(pair.type(), CV_32F);
    EXPECT_NEAR(pair.at<float>(0, 0), truth.s, 1e-4f);
    EXPECT_NEAR(pair.at<float>(1, 1), truth.s, 1e-4f);
    EXPECT_EQ(pair.at<float>(0, 1), 0.0f);
    EXPECT_EQ(pair.at<float>(1, 0), 0.0f);
    // The shifts get a wider tolerance than the scale because the two errors are coupled: with
    // coordinates up to 700, a scale error of 0.0001 can be balanced by a shift of up to 0.07.
    EXPECT_NEAR(pair.at<float>(0, 2), truth.tx, 0.05f);
    EXPECT_NEAR(pair.at<float>(1, 2), truth.ty, 0.05f);
}

// Empty key point lists are valid input as long as no match refers to them.
TEST(EstimateScaleShift, NoMatchesGiveTheIdentityPairTransform) {
    bool found = true;
    const cv::Mat pair = estimateScaleShift({}, {}, {}, 1, &found);
    EXPECT_FALSE(found);
    const cv::Mat identity = (cv::Mat_<float>(2, 3) << 1, 0, 0, 0, 1, 0);
    ASSERT_EQ(pair.type(), CV_32F);
    EXPECT_EQ(cv::norm(pair, identity, cv::NORM_INF), 0.0);
}

TEST(EstimateScaleShift, IndexOutsideItsKeyPointListThrows) {
    const KeyPointList points(4, cv::KeyPoint(1.0f, 1.0f, 31.0f));
    const MatchList pastEarlier{{0, 0, 1.0f}, {1, 1, 1.0f}, {2, 2, 1.0f}, {4, 3, 1.0f}};
    EXPECT_THROW(estimateScaleShift(pastEarlier, points, points, 1), std::out_of_range);
    // Valid indices are 0 to 3, and here the later index 4 is outside. Two matches are too few for
    // a model, yet the call must throw and not return the identity, so a bad index takes
    // precedence over the fallback for few matches.
    const MatchList pastLater{{0, 0, 1.0f}, {1, 4, 1.0f}};
    EXPECT_THROW(estimateScaleShift(pastLater, points, points, 1), std::out_of_range);
}

// A similarity turning by `degrees`, p = A q + t.
struct Turn {
    double scale, degrees, tx, ty;
    cv::Mat pair() const {
        const double angle = degrees * CV_PI / 180.0;
        return similarityTransform(scale * std::cos(angle), scale * std::sin(angle), tx, ty);
    }
    cv::Point2f map(cv::Point2f q) const {
        // Points are mapped with the single-precision matrix that pair() returns, so the test data
        // follow the very transform the estimates are compared with.
        const cv::Matx23f m(pair());
        return {m(0, 0) * q.x + m(0, 1) * q.y + m(0, 2), m(1, 0) * q.x + m(1, 1) * q.y + m(1, 2)};
    }
};

TEST(FitSimilarity, TwoPointsFixItExactlyAndCoincidentPointsLeaveItUndefined) {
    const Turn turn{1.02, 3.0, 5.0, -7.0};
    const PointList second{{10.0f, 20.0f}, {300.0f, 150.0f}};
    // The model is a column of a, b, tx and ty, where a = scale * cos and b = scale * sin. Two
    // points give four equations for these four unknowns, so the fit has no residual beyond
    // rounding.
    const cv::Mat model = fitSimilarity({turn.map(second[0]), turn.map(second[1])}, second);
    const cv::Mat pair = turn.pair();
    EXPECT_NEAR(model.at<float>(0), pair.at<float>(0, 0), 1e-6);
    EXPECT_NEAR(model.at<float>(1), pair.at<float>(1, 0), 1e-6);
    EXPECT_NEAR(model.at<float>(2), 5.0, 1e-4);
    EXPECT_NEAR(model.at<float>(3), -7.0, 1e-4);
    // Coincident later points yield non-finite values instead of an exception, so whoever calls
    // the fit has to check the range before using the model.
    EXPECT_FALSE(cv::checkRange(fitSimilarity({{1, 2}, {3, 4}}, {{5, 5}, {5, 5}})));
}

// 150 key points of the later image over 700 x 700 pixels whose partners lie where `map` puts
// them, and 60 whose partners lie anywhere, matched in an order shuffled by the seed.
struct MatchedKeyPoints {
    KeyPointList earlier, later;
    MatchList matches;
};

template <class Map>
MatchedKeyPoints amongOutliers(const Map& map, unsigned seed) {
    std::mt19937 rng(seed);
    const PointList laterPoints = randomPoints(210, rng, 700.0f);
    const PointList elsewhere = randomPoints(60, rng, 700.0f);
    MatchedKeyPoints m;
    for (int k = 0; k < 210; ++k) {
        m.later.emplace_back(laterPoints[k], 31.0f);
        m.earlier.emplace_back(k < 150 ? map(laterPoints[k]) : elsewhere[k - 150], 31.0f);
        m.matches.emplace_back(k, k, 5.0f);
    }
    std::shuffle(m.matches.begin(), m.matches.end(), rng);
    return m;
}

// 150 key points that follow the turn and 60 that follow nothing, matched in a shuffled order.
TEST(EstimateSimilarity, RecoversTheTurnAmongOutliers) {
    for (const Turn& turn : {Turn{1.01, 0.8, 3.0, -2.0}, Turn{0.985, -0.3, -1.5, 0.5}, Turn{1.0, 0.0, 0.7, 0.2}}) {
        const auto [earlier, later, matches] = amongOutliers([&](cv::Point2f q) { return turn.map(q); }, 17);
        bool found = false;
        const cv::Mat pair = estimateSimilarity(matches, earlier, later, 1, &found, 3u);
        EXPECT_TRUE(found) << turn.degrees;
        ASSERT_EQ(pair.type(), CV_32F);
        EXPECT_EQ(pair.at<float>(0, 1), -pair.at<float>(1, 0));
        EXPECT_LT(cornerDistance(pair, turn.pair(), {700, 700}), 0.01) << turn.degrees;
        EXPECT_EQ(cv::norm(estimatePairModel(MotionModel::Similarity, matches, earlier, later, 1, nullptr, 3u), pair,
                           cv::NORM_INF),
                  0.0);
    }
}

// A shift alone: the mean of the differences, the scale 1 exactly. 150 key points that follow
// the shift and 60 that follow nothing, matched in a shuffled order: the estimate is the shift of
// the 150, whatever the outliers, and of scale 1 however they pull.
TEST(EstimateShift, RecoversTheShiftAmongOutliersWithTheScaleAtOne) {
    const ScaleShift two = fitShift({{13.0f, 2.0f}, {5.0f, 8.0f}}, {{10.0f, 1.0f}, {4.0f, 5.0f}});
    EXPECT_EQ(two.at<float>(0), 1.0f);
    EXPECT_EQ(two.at<float>(1), 2.0f);
    EXPECT_EQ(two.at<float>(2), 2.0f);
    for (const cv::Point2f shift : {cv::Point2f(3.0f, -2.0f), cv::Point2f(-0.75f, 0.5f), cv::Point2f(0.0f, 0.0f)}) {
        const auto [earlier, later, matches] = amongOutliers([&](cv::Point2f q) { return q + shift; }, 19);
        bool found = false;
        const cv::Mat pair = estimateShift(matches, earlier, later, 1, &found, 3u);
        EXPECT_TRUE(found) << shift;
        ASSERT_EQ(pair.type(), CV_32F);
        EXPECT_EQ(cv::norm(pair.colRange(0, 2), cv::Mat::eye(2, 2, CV_32F), cv::NORM_INF), 0.0) << shift;
        EXPECT_NEAR(pair.at<float>(0, 2), shift.x, 1e-4) << shift;
        EXPECT_NEAR(pair.at<float>(1, 2), shift.y, 1e-4) << shift;
        EXPECT_EQ(cv::norm(estimatePairModel(MotionModel::Shift, matches, earlier, later, 1, nullptr, 3u), pair,
                           cv::NORM_INF),
                  0.0);
    }
}

TEST(EstimateSimilarity, TooFewMatchesGiveTheIdentityPairTransform) {
    const KeyPointList points{cv::KeyPoint(1, 1, 31), cv::KeyPoint(50, 9, 31), cv::KeyPoint(20, 70, 31)};
    bool found = true;
    const cv::Mat pair = estimateSimilarity({{0, 0, 1.0f}, {1, 1, 1.0f}, {2, 2, 1.0f}}, points, points, 1, &found);
    // The same list serves as both images, so even a successful fit would give the identity; the
    // flag is what shows that three matches were turned down.
    EXPECT_FALSE(found);
    EXPECT_EQ(cv::norm(pair, identityTransform(), cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace stackalign
