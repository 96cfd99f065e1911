// SPDX-License-Identifier: Apache-2.0
// Rough estimates of large pair motions: the consensus of all similar matches, and the search
// over scales on the images alone.
#include "coarse_motion.h"
#include "generated_pairs.h"
#include "pair_transforms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace stackalign {
namespace {

struct Planted {
    KeyPointList earlier, later;
    MatchList matches;
};

// count correspondences p = s q + t spread over 1000 x 800 pixels, then `outliers` matches
// between unrelated points; the same numbers on every run. With a turn, p = A q + t for
// A = s ((cos, -sin), (sin, cos)) of `degrees`.
Planted planted(double s, double tx, double ty, int count, int outliers, double degrees = 0.0) {
    const double c = degrees == 0.0 ? s : s * std::cos(degrees * CV_PI / 180.0);
    const double n = degrees == 0.0 ? 0.0 : s * std::sin(degrees * CV_PI / 180.0);
    Planted p;
    std::uint64_t state = 12345;
    auto uniform = [&state](double low, double high) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return low + (high - low) * static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    for (int i = 0; i < count + outliers; ++i) {
        const cv::Point2f q(static_cast<float>(uniform(0, 1000)), static_cast<float>(uniform(0, 800)));
        const cv::Point2f pt = i < count ? cv::Point2f(static_cast<float>(c * q.x - n * q.y + tx),
                                                       static_cast<float>(n * q.x + c * q.y + ty))
                                         : cv::Point2f(static_cast<float>(uniform(0, 1000)), static_cast<float>(uniform(0, 800)));
        p.earlier.emplace_back(pt, 7.0f);
        p.later.emplace_back(q, 7.0f);
        p.matches.emplace_back(i, i, 10.0f);
    }
    return p;
}

TEST(MatchConsensus, RecoversLargeMotionsAmongManyOutliers) {
    const struct {
        double s, tx, ty;
    } motions[] = {{1.025, -40.0, 30.5}, {0.975, 52.0, -48.0}, {1.0, 0.0, 0.0}, {1.03, 0.0, 0.0}};
    for (const auto& m : motions) {
        const Planted p = planted(m.s, m.tx, m.ty, 100, 150);
        const std::optional<cv::Mat> found = matchConsensus(p.matches, p.earlier, p.later);
        ASSERT_TRUE(found) << m.s << " " << m.tx;
        EXPECT_LT(cornerDistance(*found, pairTransform(m.s, m.tx, m.ty), {1000, 800}), 0.05) << m.s << " " << m.tx;
    }
}

TEST(MatchConsensus, GivesNothingWithoutEnoughAgreementOrForImplausibleScales) {
    const Planted few = planted(1.01, 5.0, 5.0, 7, 0);
    EXPECT_FALSE(matchConsensus(few.matches, few.earlier, few.later));
    const Planted scattered = planted(1.0, 0.0, 0.0, 0, 200);
    EXPECT_FALSE(matchConsensus(scattered.matches, scattered.earlier, scattered.later));
    const Planted zoomed = planted(1.25, 0.0, 0.0, 100, 0);
    EXPECT_FALSE(matchConsensus(zoomed.matches, zoomed.earlier, zoomed.later));
}

TEST(MatchConsensus, RecoversTurnsWithTheSimilarityModel) {
    const struct {
        double s, tx, ty, degrees;
    } motions[] = {{1.025, -40.0, 30.5, 1.0}, {0.975, 52.0, -48.0, -2.0}, {1.0, 3.0, 0.0, 0.2}};
    for (const auto& m : motions) {
        const Planted p = planted(m.s, m.tx, m.ty, 100, 150, m.degrees);
        const double angle = m.degrees * CV_PI / 180.0;
        const cv::Mat truth = similarityTransform(m.s * std::cos(angle), m.s * std::sin(angle), m.tx, m.ty);
        const std::optional<cv::Mat> found = matchConsensus(p.matches, p.earlier, p.later, MotionModel::Similarity);
        ASSERT_TRUE(found) << m.degrees;
        EXPECT_LT(cornerDistance(*found, truth, {1000, 800}), 0.05) << m.degrees;
    }
    const Planted spun = planted(1.0, 0.0, 0.0, 100, 0, 10.0);
    EXPECT_FALSE(matchConsensus(spun.matches, spun.earlier, spun.later, MotionModel::Similarity))
        << "turns of several degrees are beyond a focus stack";
}

// With the shift model the consensus is a shift, of scale 1 exactly: found among outliers where
// the matches only shift, and a shift still where they also scale.
TEST(MatchConsensus, IsAShiftWithTheShiftModel) {
    const Planted p = planted(1.0, -40.0, 30.5, 100, 150);
    const std::optional<cv::Mat> found = matchConsensus(p.matches, p.earlier, p.later, MotionModel::Shift);
    ASSERT_TRUE(found);
    EXPECT_EQ(cv::norm(found->colRange(0, 2), cv::Mat::eye(2, 2, CV_32F), cv::NORM_INF), 0.0);
    EXPECT_LT(cornerDistance(*found, pairTransform(1.0, -40.0, 30.5), {1000, 800}), 0.05);
    const Planted scaled = planted(1.01, 5.0, 5.0, 100, 0);
    const std::optional<cv::Mat> shift = matchConsensus(scaled.matches, scaled.earlier, scaled.later, MotionModel::Shift);
    ASSERT_TRUE(shift);
    EXPECT_EQ(shift->at<float>(0, 0), 1.0f);
    EXPECT_EQ(shift->at<float>(1, 1), 1.0f);
}

TEST(SearchScaleShift, FindsALargeMotionRoughlyFromTheImagesAlone) {
    for (const double magnification : {0.03, -0.025}) {
        synth::FocusStackSettings s;
        s.width = 800;
        s.height = 600;
        s.frames = 2;
        s.magnificationPerFrame = magnification;
        s.shiftJitter = 25.0;
        s.flicker = 0.15;
        const synth::FocusStack stack = synth::generateFocusStack(s);
        const testsupport::GeneratedPair pair = testsupport::pairOf(stack, 1);
        const std::optional<cv::Mat> found = searchScaleShift(pair.images.earlierBands, pair.images.laterBands);
        ASSERT_TRUE(found) << magnification;
        EXPECT_LT(cornerDistance(*found, pair.truth, {800, 600}), 4.0) << magnification;
    }
}

// Strips so wide that even the search's half-size copies are wider than the library's warp
// takes at once: the search works on them like on any frame, as roughly as its steps of scale
// allow at the ends of so long a strip.
TEST(SearchScaleShift, WorksOnStripsWiderThanTheLibrarysWarp) {
    synth::FocusStackSettings s;
    s.width = 66000;
    s.height = 100;
    s.frames = 2;
    s.magnificationPerFrame = 0.0002;
    s.shiftJitter = 3.0;
    s.seed = 4;
    const testsupport::GeneratedPair pair = testsupport::pairOf(synth::generateFocusStack(s), 1);
    const std::optional<cv::Mat> found = searchScaleShift(pair.images.earlierBands, pair.images.laterBands);
    ASSERT_TRUE(found);
    EXPECT_LT(cornerDistance(*found, pair.truth, {s.width, s.height}), 20.0);
}

TEST(SearchScaleShift, GivesNothingForBlankOrTinyImages) {
    const cv::Mat blank(480, 640, CV_8UC3, cv::Scalar(120, 120, 120));
    const PairImages flat = testsupport::pairImagesOf(blank, blank);
    EXPECT_FALSE(searchScaleShift(flat.earlierBands, flat.laterBands));
    cv::Mat tiny(40, 40, CV_8UC3);
    cv::randu(tiny, 0, 255);
    const PairImages small = testsupport::pairImagesOf(tiny, tiny);
    EXPECT_FALSE(searchScaleShift(small.earlierBands, small.laterBands));
}

}  // namespace
}  // namespace stackalign
